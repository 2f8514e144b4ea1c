// Results of Python C-API calls in module code.
#include "qalix/capi.h"

namespace qalix {

py::object checked(PyObject* result) {
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

py::object format_text(py::handle obj) {
  static const Name empty("");
  return checked(PyObject_Format(obj.ptr(), empty.ptr()));
}

}  // namespace qalix
