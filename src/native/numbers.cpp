// Python numbers in C++: float conversions, integers, rounding, float arithmetic with the
// interpreter's errors, and number arithmetic on objects.
#include "qalix/native.h"

#include <cmath>

namespace qalix {

double to_float(py::handle obj) {
  // Exact floats are read directly; anything else goes through PyNumber_Float, which also accepts
  // `__float__`, ints and numeric strings, so "1.5" gives 1.5.
  if (PyFloat_CheckExact(obj.ptr())) return PyFloat_AS_DOUBLE(obj.ptr());
  return PyFloat_AS_DOUBLE(num::to_float(obj).ptr());
}

std::optional<double> real_number(py::handle obj) {
  if (PyFloat_CheckExact(obj.ptr())) return PyFloat_AS_DOUBLE(obj.ptr());
  // PyFloat_AsDouble accepts `__float__` and `__index__` but no strings, and -1.0 is a legitimate
  // value, so only -1.0 with a set error counts as failure.
  const double d = PyFloat_AsDouble(obj.ptr());
  if (d == -1.0 && PyErr_Occurred()) {
    // Only a TypeError means "not a real number"; others, such as the OverflowError of 10**400,
    // propagate.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
  }
  return d;
}

double real_argument(py::handle obj, const std::string& qualname, const char* name) {
  if (const std::optional<double> d = real_number(obj)) return *d;
  // Reached only when real_number gives nullopt; the error names the argument, its qualname and
  // the expected kind.
  detail::argument_type_error(qualname, name, "a real number", obj.ptr());
}

std::optional<int64_t> index_value(py::handle obj, const char* name) {
  // bool is a subclass of int but is refused here, so True never passes as 1.
  if (PyBool_Check(obj.ptr())) return std::nullopt;
  PyObject* index = PyNumber_Index(obj.ptr());
  if (!index) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
  }
  const py::object value = py::reinterpret_steal<py::object>(index);
  int overflow = 0;
  // Values beyond long long set the overflow flag instead of an error, e.g. 2**63 gives overflow =
  // 1 with v == -1.
  const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow)
    raise(PyExc_OverflowError,
          std::string(name) + " does not fit a 64-bit integer: " + qalix::repr(value));
  return v;
}

int64_t round_half_even(double v) {
  if (std::isnan(v)) raise(PyExc_ValueError, "cannot convert float NaN to integer");
  if (std::isinf(v)) raise(PyExc_OverflowError, "cannot convert float infinity to integer");
  // The default rounding mode rounds halves to even, as round() does.
  const double r = std::nearbyint(v);
  // -2^63 is exact as a double and fits, while 2^63 does not fit int64, so the upper bound is
  // exclusive; 9.3e18 raises.
  if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0))
    raise(PyExc_OverflowError, "Python int too large to convert to C long");
  return static_cast<int64_t>(r);
}

double fdiv(double a, double b) {
  // Without this check, C++ division would give inf or NaN instead of the Python error.
  if (b == 0.0) raise(PyExc_ZeroDivisionError, "float division by zero");
  return a / b;
}

double fpow(double a, double b) {
  // -0.0 compares equal to 0.0, so (-0.0) ** -1.0 raises as well.
  if (a == 0.0 && b < 0.0)
    raise(PyExc_ZeroDivisionError, "0.0 cannot be raised to a negative power");
  // Through a volatile exponent: a constant one would let the compiler turn pow(a, 2.0)
  // into a * a.
  volatile double exponent = b;
  return std::pow(a, exponent);
}

namespace num {
py::object add(py::handle a, py::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }
py::object sub(py::handle a, py::handle b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object mul(py::handle a, py::handle b) { return checked(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object div(py::handle a, py::handle b) { return checked(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
py::object floordiv(py::handle a, py::handle b) {
  return checked(PyNumber_FloorDivide(a.ptr(), b.ptr()));
}
py::object mod(py::handle a, py::handle b) { return checked(PyNumber_Remainder(a.ptr(), b.ptr())); }
// Py_None as the third argument makes this two-argument pow, without a modulus.
py::object pow(py::handle a, py::handle b) { return checked(PyNumber_Power(a.ptr(), b.ptr(), Py_None)); }
py::object neg(py::handle a) { return checked(PyNumber_Negative(a.ptr())); }
py::object abs(py::handle a) { return checked(PyNumber_Absolute(a.ptr())); }
py::float_ to_float(py::handle a) {
  return py::reinterpret_borrow<py::float_>(checked(PyNumber_Float(a.ptr())));
}
py::object to_int(py::handle a) { return checked(PyNumber_Long(a.ptr())); }
// op is one of Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT or Py_GE; a negative result means the comparison
// raised.
bool compare(py::handle a, py::handle b, int op) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}
// Uses x != x, which is true for a float NaN, and for other objects it follows their own `__ne__`.
bool is_nan(py::handle x) { return truth(checked(PyObject_RichCompare(x.ptr(), x.ptr(), Py_NE))); }
}  // namespace num

}  // namespace qalix
