// Old names kept for code written before they moved into qalix/native.h; new code uses
// native.h.  Remove once no module includes this header.
#pragma once

#include "qalix/native.h"

namespace qalix {

// raise_from(cause, type, message), the form for an exception object at hand.
[[noreturn]] inline void raise_with_cause(PyObject* type, const std::string& message,
                                          py::handle cause) {
  raise_from(cause, type, message);
}

}  // namespace qalix
