// The model's output contract, checked on the first training batch of a trial.
#include "search.h"

namespace hpo {

// ====================================================================== model contract

void reset_model_state(py::handle model) {
  static const Name reset("reset");
  for (py::handle module : model.attr("modules")())
    if (qalix::has_attr(module, reset)) module.attr("reset")();
}

// (x, y) of one loader item: a tuple or list of at least two items.
py::tuple extract_xy(py::handle batch) {
  if (!is_list_or_tuple(batch))
    qalix::raise(PyExc_RuntimeError,
                 "Train/validation loader must yield a tuple/list like (x, y) or (x, y, meta).");
  if (py::len(batch) < 2)
    qalix::raise(PyExc_RuntimeError, "Train/validation loader must yield at least (x, y).");
  py::object x = py::reinterpret_steal<py::object>(PySequence_GetItem(batch.ptr(), 0));
  if (!x) throw py::error_already_set();
  py::object y = py::reinterpret_steal<py::object>(PySequence_GetItem(batch.ptr(), 1));
  if (!y) throw py::error_already_set();
  return py::make_tuple(x, y);
}

[[noreturn]] void contract_error(const std::string& message) {
  qalix::raise(PyExc_AssertionError, message);
}

// Runs the first training batch through the model without gradients and checks that it
// returns (spikes_list, membranes_list) with one spike and one membrane tensor of equal
// shape, 2-D or 3-D, per layer.  `reset` clears the layers' kept state before and after.
bool validate_model_contract(py::handle model, py::handle train_loader, py::handle device,
                             const std::function<void(py::handle)>& reset) {
  py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(train_loader.ptr()));
  if (!it) throw py::error_already_set();
  py::object batch;
  try {
    batch = py::module_::import("builtins").attr("next")(it);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_StopIteration)) throw;
    qalix::raise_while_handling(e, PyExc_RuntimeError,
                                "Training loader is empty; cannot validate model contract.");
  }
  it = py::object();
  py::tuple xy = extract_xy(batch);
  py::object x = xy[0].attr("to")(device, py::arg("non_blocking") = true).attr("float")();

  model.attr("eval")();
  reset(model);
  py::object out;
  {
    at::NoGradGuard no_grad;
    out = model(x);
  }
  reset(model);

  if (!is_list_or_tuple(out) || py::len(out) != 2)
    contract_error("Model must return exactly two objects: (spikes_list, membranes_list).");
  std::vector<py::object> lists = qalix::unpack(out, 2);
  const py::object& spikes = lists[0];
  const py::object& membranes = lists[1];
  if (!is_list_or_tuple(spikes))
    contract_error("First returned object must be a list/tuple of spike tensors.");
  if (!is_list_or_tuple(membranes))
    contract_error("Second returned object must be a list/tuple of membrane tensors.");
  const size_t n = py::len(spikes);
  if (n == 0) contract_error("spikes_list cannot be empty.");
  if (n != py::len(membranes))
    contract_error("spikes_list and membranes_list must have the same number of layers.");
  for (size_t i = 0; i < n; ++i) {
    py::object s = spikes[py::int_(i)];
    py::object m = membranes[py::int_(i)];
    const std::string layer = "Layer " + std::to_string(i + 1) + ": ";
    if (!THPVariable_Check(s.ptr()))
      contract_error("spikes_list[" + std::to_string(i) + "] is not a tensor.");
    if (!THPVariable_Check(m.ptr()))
      contract_error("membranes_list[" + std::to_string(i) + "] is not a tensor.");
    py::object s_shape = s.attr("shape"), m_shape = m.attr("shape");
    if (qalix::num::compare(s_shape, m_shape, Py_NE))
      contract_error(layer + "spike and membrane shapes differ: " + qalix::format(s_shape) +
                     " vs " + qalix::format(m_shape));
    py::object ndim = s.attr("ndim");
    if (!qalix::num::compare(ndim, py::int_(2), Py_EQ) &&
        !qalix::num::compare(ndim, py::int_(3), Py_EQ))
      contract_error(layer + "expected 2D or 3D tensor, got shape " + qalix::format(s_shape));
  }
  return true;
}

}  // namespace hpo
