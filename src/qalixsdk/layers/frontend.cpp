// Frontend modules of the two chip generations: the filterbank stage that stands first in
// a hardware network and feeds its first hardware layer.  The classes carry the hardware
// tags by which the kit's tools recognise them.
#include "qalix/native.h"

namespace py = pybind11;

QALIX_MODULE(frontend, m) {
  const std::pair<const char*, const char*> frontends[] = {{"Z7v1Frontend", "z7v1"},
                                                           {"Z7v2Frontend", "z7v2"}};
  for (const auto& [name, family] : frontends) {
    qalix::Class cls(m, name, py::make_tuple(qalix::nn_module_class()),
                     std::string("Frontend of a ") + (family[3] == '1' ? "Z7v1" : "Z7v2") +
                         " network: the stage that feeds its first hardware layer.");
    cls.attr("hw_family", py::str(family)).attr("hw_module_kind", py::str("frontend"));
  }
}
