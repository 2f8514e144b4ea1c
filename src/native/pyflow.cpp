// Python control flow and value idioms (see qalix/pyflow.h).
#include "qalix/pyflow.h"

#include <cmath>

namespace qalix {
namespace detail {

namespace {
// The exception being handled as a Python error object.
py::error_already_set current_error() {
  set_python_error();
  return py::error_already_set();
}
}  // namespace

void finally_unwind(const std::function<void()>& cleanup) {
  py::error_already_set error = current_error();
  try {
    cleanup();
  } catch (...) {
    py::error_already_set later = current_error();
    PyException_SetContext(later.value().ptr(), error.value().inc_ref().ptr());
    throw later;
  }
  throw error;
}

}  // namespace detail

double to_float(py::handle obj) {
  if (PyFloat_CheckExact(obj.ptr())) return PyFloat_AS_DOUBLE(obj.ptr());
  return PyFloat_AS_DOUBLE(checked(PyNumber_Float(obj.ptr())).ptr());
}

double fdiv(double a, double b) {
  if (b == 0.0) raise(PyExc_ZeroDivisionError, "float division by zero");
  return a / b;
}

double fpow(double a, double b) {
  if (a == 0.0 && b < 0.0)
    raise(PyExc_ZeroDivisionError, "0.0 cannot be raised to a negative power");
  // Through a volatile exponent: a constant one would let the compiler turn pow(a, 2.0)
  // into a * a.
  volatile double exponent = b;
  return std::pow(a, exponent);
}

}  // namespace qalix
