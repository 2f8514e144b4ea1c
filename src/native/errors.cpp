// Python exceptions and exact-type checks.
#include "qalix/native.h"

namespace qalix {

// Sets the Python error and then throws, so the error travels up as error_already_set until
// pybind11 or set_python_error restores it. This never returns.
void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

// pybind11 sets the new exception with `cause` as its __cause__; the throw then captures that new
// exception.
void raise_from(py::error_already_set& cause, PyObject* type, const std::string& message) {
  py::raise_from(cause, type, message.c_str());
  throw py::error_already_set();
}

// Builds the exception by calling `type` with the message, so `type` must accept a single string
// argument.
void raise_from(py::handle cause, PyObject* type, const std::string& message) {
  py::object error = py::reinterpret_borrow<py::object>(type)(message);
  PyException_SetCause(error.ptr(), Py_NewRef(cause.ptr()));  // also sets __suppress_context__
  PyErr_SetObject(type, error.ptr());
  throw py::error_already_set();
}

// Same as `raise type(message) from None`.
void raise_from_none(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  // `from None`: no cause, and the context is suppressed.
  py::error_already_set err;
  py::object value = err.value();
  PyException_SetCause(value.ptr(), Py_NewRef(Py_None));
  err.restore();
  throw py::error_already_set();
}

// Gives the new exception `handled` as its __context__, as a `raise` inside an `except` block
// does. inc_ref is needed because PyException_SetContext steals the reference.
void raise_while_handling(py::error_already_set& handled, PyObject* type,
                          const std::string& message) {
  PyErr_SetString(type, message.c_str());
  py::error_already_set raised;
  PyException_SetContext(raised.value().ptr(), handled.value().inc_ref().ptr());
  throw raised;
}

namespace detail {

// Valid only inside a catch block, because `throw;` rethrows the exception being handled so it can
// be classified. It always leaves a Python error set and returns nothing.
void set_python_error() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (...) {
    try {
      // Runs pybind11's registered translators; an exception that none of them handle falls
      // through to the SystemError below.
      py::detail::try_translate_exceptions();
    } catch (...) {
      PyErr_SetString(PyExc_SystemError, "qalix: unhandled C++ exception");
    }
  }
}

}  // namespace detail

std::string str(py::handle obj) { return py::str(obj).cast<std::string>(); }
std::string repr(py::handle obj) { return py::repr(obj).cast<std::string>(); }
py::str format_str(py::handle obj, const char* spec) {
  static const Name empty("");
  // An empty spec means format(obj), like str() for most objects; any other spec is passed as a
  // new str.
  py::object text = checked(PyObject_Format(obj.ptr(), *spec ? py::str(spec).ptr() : empty.ptr()));
  return py::reinterpret_steal<py::str>(text.release());
}
std::string format(py::handle obj, const char* spec) { return format_str(obj, spec).cast<std::string>(); }
std::string format(double value, const char* spec) { return format(py::float_(value), spec); }
// The str() of the object's type, as in "<class 'int'>".
std::string type_text(py::handle obj) {
  return str(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
}

// Accepts only the exact type, or None when allow_none is set. Each name is cut to 200 characters
// in the message, and a subclass instance gets an extra sentence.
void require_exact(py::handle obj, const char* name, PyTypeObject* type, bool allow_none) {
  if (allow_none && obj.is_none()) return;
  require_exact(obj, type, [&](bool subclass) {
    std::string msg = "Argument '" + std::string(name).substr(0, 200) +
                      "' has incorrect type (expected " + std::string(type->tp_name).substr(0, 200) +
                      ", got " + std::string(Py_TYPE(obj.ptr())->tp_name).substr(0, 200) + ")";
    if (subclass) msg += ". Subclasses of built-in types are refused.";
    return msg;
  });
}

// bool is an int subclass but is excluded, so True is not a number here.
bool is_int(py::handle obj) { return PyLong_Check(obj.ptr()) && !PyBool_Check(obj.ptr()); }
bool is_number(py::handle obj) { return is_int(obj) || PyFloat_Check(obj.ptr()); }

}  // namespace qalix
