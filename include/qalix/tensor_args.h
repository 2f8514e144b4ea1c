// Small helpers for functions that take tensors and numbers straight from Python objects.
#pragma once

#include "qalix/native.h"

#include <ATen/ScalarOps.h>
#include <torch/csrc/autograd/python_variable.h>

namespace qalix {
namespace py = pybind11;

// float(value): numbers, bools and objects with a float conversion (one-element tensors)
// pass; None or a str raise TypeError.
inline double as_double(py::handle value) {
  const double d = PyFloat_AsDouble(value.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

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

}  // namespace qalix
