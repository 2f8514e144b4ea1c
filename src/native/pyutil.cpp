// Warnings, logging, printing and a few handles into torch.
#include "qalix/native.h"


namespace qalix {

void warn(const std::string& message, int stacklevel, PyObject* category) {
  // Called from C++ there is no frame of our own on the Python stack, so the Python
  // stack level of the equivalent pure-Python function is one more than ours.
  const int level = stacklevel > 1 ? stacklevel - 1 : 1;
  if (PyErr_WarnEx(category, message.c_str(), level) < 0) throw py::error_already_set();
}

py::object get_logger(const std::string& name) {
  return py::module_::import("logging").attr("getLogger")(name);
}

void basic_config(int level, const std::string& format) {
  py::module_::import("logging").attr("basicConfig")(py::arg("level") = level,
                                                     py::arg("format") = format);
}

void log(py::handle logger, int level, const std::string& message) {
  logger.attr("log")(level, message);
}

void print(const std::string& text) {
  builtin("print")(text);
}

py::module_ torch_module() { return py::module_::import("torch"); }
py::object nn_module_class() { return torch_module().attr("nn").attr("Module"); }
py::object autograd_function() { return torch_module().attr("autograd").attr("Function"); }

namespace {

// functools.wraps copies a pybind11 function's __qualname__, which names pybind11's
// internal record type; a module function's qualified name is its name.
void module_level_names(py::object fn, py::handle like) {
  fn.attr("__qualname__") = like.attr("__name__");
}

}  // namespace

py::object no_grad(py::object fn) {
  py::object wrapped = torch_module().attr("no_grad")()(fn);
  module_level_names(wrapped, fn);
  return wrapped;
}

}  // namespace qalix
