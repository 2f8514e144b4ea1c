// Instance tests against Python classes.
#pragma once

#include "qalix/native.h"

namespace qalix {

// isinstance(obj, cls), cls a class or a tuple of classes; errors of the test propagate.
bool is_instance(py::handle obj, py::handle cls);

}  // namespace qalix
