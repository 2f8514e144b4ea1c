// Binding-side helpers of the GPU extension frame (see qalix/gpu/binding.h).
#include "qalix/gpu/binding.h"

#include <c10/util/Exception.h>

#include <cstring>

namespace qalix {
namespace gpu {

// Returns an error message unless `running` begins with `compiled` and the next character is not a
// digit; e.g. compiled "3.1" accepts running "3.1.4" but rejects "3.12.0".
std::optional<std::string> interpreter_mismatch(const char* compiled, const char* running) {
  const std::size_t len = std::strlen(compiled);
  if (std::strncmp(running, compiled, len) != 0 || (running[len] >= '0' && running[len] <= '9')) {
    return std::string("Python version mismatch: module was compiled for Python ") + compiled +
           ", but the interpreter version is incompatible: " + running + ".";
  }
  return std::nullopt;
}

// On a mismatch it sets a Python ImportError and returns false; otherwise it returns true.
bool interpreter_guard(const char* compiled) {
  if (auto msg = interpreter_mismatch(compiled, Py_GetVersion())) {
    PyErr_SetString(PyExc_ImportError, msg->c_str());
    return false;
  }
  return true;
}

void raise_launch_error(const Status& s, const char* unit, const char* binding, int line) {
  // Only the file name after the last '/' goes into the message, and TORCH_CHECK(false, …) always
  // throws.
  const char* base = std::strrchr(unit, '/');
  TORCH_CHECK(false, runtime_name(), " error: ", s.text, " (", binding, " at ",
              base ? base + 1 : unit, ":", line, ")");
}

}  // namespace gpu
}  // namespace qalix
