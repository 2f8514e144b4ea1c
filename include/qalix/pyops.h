// Python statements that C++ code of a module needs as the interpreter runs them.
#pragma once

#include "qalix/native.h"

namespace qalix {

// `raise type(message) from cause`, for a cause that is an exception object at hand (an
// error recorded by a library, not the error being handled).
[[noreturn]] void raise_with_cause(PyObject* type, const std::string& message, py::handle cause);

// `raise type(message)` inside `except` of `handled`: the new error's context is `handled`,
// it has no cause, as for a raise statement in an except clause.
[[noreturn]] void raise_while_handling(py::error_already_set& handled, PyObject* type,
                                       const std::string& message);

// A name as the body of a module-level Python function finds it: the module's globals
// (read at call time, so a test may bind `open` there), then the builtins; NameError
// "name 'x' is not defined" otherwise.
py::object lookup(const char* name);

}  // namespace qalix
