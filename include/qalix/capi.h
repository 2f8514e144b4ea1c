// Results of Python C-API calls in module code.
#pragma once

#include "qalix/native.h"

namespace qalix {

// The new reference `result` of a C-API call as an object, or, when the call failed
// (null), its pending Python error thrown: checked(PyObject_GetItem(seq, key)).
py::object checked(PyObject* result);

// format(obj, ""): the text of obj in an f-string (a str as it stands).
py::object format_text(py::handle obj);

}  // namespace qalix
