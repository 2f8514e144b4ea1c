// Python statements run as the interpreter runs them: raise ... from, raise in except, and
// the name lookup of a function body.
#include "qalix/pyops.h"

namespace qalix {

void raise_with_cause(PyObject* type, const std::string& message, py::handle cause) {
  py::object error = py::reinterpret_borrow<py::object>(type)(message);
  PyException_SetCause(error.ptr(), Py_NewRef(cause.ptr()));  // also sets __suppress_context__
  PyErr_SetObject(type, error.ptr());
  throw py::error_already_set();
}

void raise_while_handling(py::error_already_set& handled, PyObject* type,
                          const std::string& message) {
  // The interpreter takes the context from the exception being handled (sys.exc_info), so
  // `handled` is made that exception while the new one is raised.
  PyObject *saved_type, *saved_value, *saved_tb;
  PyErr_GetExcInfo(&saved_type, &saved_value, &saved_tb);
  py::object value = handled.value();
  py::object tb = handled.trace();
  PyErr_SetExcInfo(Py_NewRef(handled.type().ptr()), value.release().ptr(),
                   tb ? tb.release().ptr() : nullptr);
  PyErr_SetString(type, message.c_str());
  PyErr_SetExcInfo(saved_type, saved_value, saved_tb);
  throw py::error_already_set();
}

py::object lookup(const char* name) {
  py::str key(name);
  if (py::object v = module_namespace().get(key)) return v;
  PyObject* builtins = PyEval_GetBuiltins();  // borrowed: the builtins of the current frame
  if (builtins) {
    PyObject* v = PyDict_GetItemWithError(builtins, key.ptr());
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  raise(PyExc_NameError, "name '" + std::string(name) + "' is not defined");
}

}  // namespace qalix
