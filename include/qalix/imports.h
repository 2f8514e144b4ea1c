// Imports under other names.
#pragma once

#include "qalix/native.h"

#include <utility>

namespace qalix {

// `from <module> import a as x, b as y`: binds each (name, alias) pair in m's namespace
// under the alias only, with from_import's ImportError when a name is missing.  Returns
// the imported module.
py::module_ from_import_as(py::module_& m, const std::string& module,
                           std::initializer_list<std::pair<const char*, const char*>> names);

}  // namespace qalix
