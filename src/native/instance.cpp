// Instance tests against Python classes.
#include "qalix/instance.h"

namespace qalix {

bool is_instance(py::handle obj, py::handle cls) {
  const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

}  // namespace qalix
