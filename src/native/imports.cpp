// Imports under other names.
#include "qalix/imports.h"

namespace qalix {

py::module_ from_import_as(py::module_& m, const std::string& module,
                           std::initializer_list<std::pair<const char*, const char*>> names) {
  // Each name is imported into a scratch namespace (from_import's import and error texts),
  // then bound in m under its alias alone.
  py::module_ scratch = py::reinterpret_borrow<py::module_>(
      py::module_::import("types").attr("ModuleType")(m.attr("__name__")));
  py::module_ imported;
  for (const auto& [name, alias] : names) {
    imported = from_import(scratch, module, {name});
    m.attr(alias) = scratch.attr(name);
  }
  return imported;
}

}  // namespace qalix
