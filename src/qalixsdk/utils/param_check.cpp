// Per-neuron parameter vectors from user values.
//
// Layers take time constants and thresholds as one number or one value per neuron and
// need a float32 vector of N values that broadcasts against a [batch, N] step.
#include "qalix/native.h"

#include <torch/csrc/autograd/python_variable.h>

namespace py = pybind11;

namespace {

[[noreturn]] void bad_kind(const std::string& name, py::handle value) {
  qalix::raise(PyExc_TypeError, name + " must be a number, a sequence of numbers or a tensor, got " +
                                    qalix::type_text(value));
}

// A number (bool excluded), a sequence of numbers, a NumPy array or a tensor ->
// float32 vector [n]: a single value is repeated n times, n values are taken as they are.
// Tensors keep their device; everything else is built on the CPU.  The result never
// shares memory with the argument.
at::Tensor cast_to_tensor(py::handle value, py::handle n_obj, const std::string& name) {
  // Any integer (an int or an object with __index__), but not a bool.
  const std::optional<int64_t> index = qalix::index_value(n_obj, "n");
  if (!index) qalix::raise(PyExc_TypeError, "n must be an int, got " + qalix::type_text(n_obj));
  const int64_t n = *index;
  if (n < 0) qalix::raise(PyExc_ValueError, "n must be non-negative, got " + std::to_string(n));
  if (PyBool_Check(value.ptr()) || value.is_none() || PyUnicode_Check(value.ptr()) ||
      PyBytes_Check(value.ptr())) {
    bad_kind(name, value);
  }

  at::Tensor t;
  if (THPVariable_Check(value.ptr())) {
    t = value.cast<at::Tensor>().detach();
    if (t.scalar_type() == at::kBool || t.is_complex()) bad_kind(name, value);
  } else {
    py::object as_tensor = qalix::torch_module().attr("as_tensor");
    try {
      t = as_tensor(value, py::arg("dtype") = qalix::torch_module().attr("float32")).cast<at::Tensor>();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) &&
          !e.matches(PyExc_RuntimeError)) {
        throw;
      }
      qalix::raise_from(e, PyExc_TypeError,
                        name + " must be a number, a sequence of numbers or a tensor, got " +
                            qalix::type_text(value));
    }
  }

  if (t.dim() > 1) {
    qalix::raise(PyExc_ValueError, name + " must be a scalar or one-dimensional, got " +
                                       std::to_string(t.dim()) + " dimensions");
  }
  const int64_t k = t.numel();
  if (t.dim() == 1 && k != n && k != 1) {
    qalix::raise(PyExc_ValueError, name + " must have 1 or " + std::to_string(n) +
                                       " values, got " + std::to_string(k));
  }
  // copy=true: the result never aliases the caller's tensor or array.
  at::Tensor out = t.to(at::kFloat, /*non_blocking=*/false, /*copy=*/true);
  if (k == 1) return out.reshape({1}).expand({n}).contiguous();
  return out.contiguous();
}

}  // namespace

QALIX_MODULE(param_check, m) {
  m.doc() = "Checks and conversions of per-neuron layer parameters.";
  qalix::def(m, "cast_to_tensor(value, n, name)", &cast_to_tensor,
             "Return `value` as a float32 tensor of `n` values.\n\n"
             "A single number (or one-element sequence or tensor) is repeated `n` times; a\n"
             "sequence, array or one-dimensional tensor of `n` values is taken as it is.\n"
             "Tensors keep their device. The result is a new tensor. `name` appears in the\n"
             "messages: TypeError for a value that is not numeric, ValueError for a wrong\n"
             "length or more than one dimension.");
}
