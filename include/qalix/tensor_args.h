// Small helpers for functions that take tensors and numbers straight from Python objects.
#pragma once

#include "qalix/native.h"

#include <ATen/ScalarOps.h>
#include <torch/csrc/autograd/python_variable.h>

namespace qalix {
namespace py = pybind11;

// The tensor behind `obj`, without a copy; TypeError "<what> must be a Tensor, got <type>".
inline const at::Tensor& as_tensor(py::handle obj, const char* what) {
  if (!THPVariable_Check(obj.ptr()))
    raise(PyExc_TypeError, std::string(what) + " must be a Tensor, got " + type_text(obj));
  return THPVariable_Unpack(obj.ptr());
}

// A double as a wrapped number: it joins the arithmetic in the tensor's compute precision
// (float for half tensors) instead of being rounded to the tensor's dtype first, as a
// Python number does.
inline at::Tensor number(double value) { return at::native::wrapped_scalar_tensor(value); }

// `value` for arithmetic with `t`, with the result number(value) gives.  For float and
// double tensors it is a 0-dim tensor of t's dtype holding value rounded to that dtype, which
// spares the cast of the wrapped number at every operation; other dtypes take number(value).
inline at::Tensor number_like(const at::Tensor& t, double value) {
  switch (t.scalar_type()) {
    case at::kFloat: {
      at::Tensor s = at::empty({}, at::kFloat);
      *s.data_ptr<float>() = static_cast<float>(value);
      return s;
    }
    case at::kDouble: {
      at::Tensor s = at::empty({}, at::kDouble);
      *s.data_ptr<double>() = value;
      return s;
    }
    default:
      return number(value);
  }
}

}  // namespace qalix
