// Firing-rate target penalty: every layer's mean spike value pulled towards its own
// target,
//
//   sum_i (multiplier_i * (rate_i - offset_i))^2,
//
// rate_i being the mean of layer i's spike tensor in float32 (over dimension 1 first).
#include "qalix/native.h"

#include <torch/csrc/autograd/python_variable.h>

namespace py = pybind11;

using qalix::checked;

namespace {

Py_ssize_t length(py::handle obj) {
  const Py_ssize_t n = PyObject_Length(obj.ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}

// float(seq[i]): Python's float conversion, so numeric strings and one-element tensors
// pass and no gradient reaches a tensor entry.
double entry(py::handle seq, Py_ssize_t i) {
  const py::object item = checked(PyObject_GetItem(seq.ptr(), py::int_(i).ptr()));
  return qalix::to_float(item);
}

// The layer's spikes in float32: a tensor's own conversion, else the object's float().
at::Tensor as_float(py::handle s) {
  if (THPVariable_Check(s.ptr())) return THPVariable_Unpack(s.ptr()).to(at::kFloat);
  return s.attr("float")().cast<at::Tensor>();
}

at::Tensor activity_rate_target_mse_loss(py::handle spikes_list, py::handle offsets,
                                         py::handle multipliers) {
  const py::object layers = checked(PySequence_List(spikes_list.ptr()));
  const Py_ssize_t n = PyList_GET_SIZE(layers.ptr());
  const Py_ssize_t n_offsets = length(offsets);
  if (n_offsets != n)
    qalix::raise(PyExc_ValueError, "activity_rate_target_mse_loss: len(offsets)=" +
                                       std::to_string(n_offsets) + " but got " + std::to_string(n) +
                                       " spike tensors. Expected one offset per layer.");
  const Py_ssize_t n_multipliers = length(multipliers);
  if (n_multipliers != n)
    qalix::raise(PyExc_ValueError, "activity_rate_target_mse_loss: len(multipliers)=" +
                                       std::to_string(n_multipliers) + " but got " +
                                       std::to_string(n) +
                                       " spike tensors. Expected one multiplier per layer.");
  at::Tensor penalty;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const at::Tensor rate = as_float(PyList_GET_ITEM(layers.ptr(), i)).mean(1).mean();
    const double offset = entry(offsets, i);
    const double multiplier = entry(multipliers, i);
    const at::Tensor d = (rate - offset) * multiplier;
    const at::Tensor q = d.square();
    penalty = penalty.defined() ? penalty + q : q;
  }
  if (!penalty.defined()) return at::zeros({}, at::TensorOptions().device(at::kCPU));
  return penalty;
}

}  // namespace

QALIX_MODULE(activity_rate, m) {
  m.doc() = "Firing-rate target penalty over the spike tensors of a network's layers.";
  qalix::import_as(m, "torch");
  qalix::from_import(m, "typing", {"Sequence", "Union"});
  m.attr("SpikeLike") = qalix::global("Union")[py::make_tuple(
      qalix::global("torch").attr("Tensor"),
      qalix::global("Sequence")[qalix::global("torch").attr("Tensor")])];

  qalix::def(m, "activity_rate_target_mse_loss(spikes_list, *, offsets, multipliers)",
             &activity_rate_target_mse_loss,
             "Sum over layers of (multipliers[i] * (rate_i - offsets[i]))**2.\n\n"
             "rate_i is the mean spike value of the i-th tensor of `spikes_list` in float32\n"
             "(the mean over dimension 1, then over everything else). `offsets` and\n"
             "`multipliers` hold one number per layer, read with float(). Without layers\n"
             "the result is a CPU zero.");
}
