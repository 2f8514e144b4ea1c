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

}  // namespace qalix
