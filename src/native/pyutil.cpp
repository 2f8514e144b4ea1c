// Warnings, logging, printing and a few handles into torch.
#include "qalix/native.h"

#include <pybind11/eval.h>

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
  py::module_::import("builtins").attr("print")(text);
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

py::object with_signature(py::module_& m, const std::string& signature, py::object fn) {
  const std::string name = signature_name(signature);
  const std::string params = signature.substr(name.size() + 1, signature.size() - name.size() - 2);
  py::module_ builtins = py::module_::import("builtins");
  py::object proto = builtins.attr("eval")("lambda " + params + ": None", m.attr("__dict__"));
  py::object sig = py::module_::import("inspect").attr("signature")(proto);

  py::object out = fn;
  if (!py::isinstance(fn, py::module_::import("types").attr("FunctionType"))) {
    py::dict scope;
    py::exec(
        "def wrap(impl):\n"
        "    def wrapper(*args, **kwargs):\n"
        "        return impl(*args, **kwargs)\n"
        "    return wrapper\n",
        scope);
    out = scope["wrap"](fn);
    py::module_::import("functools").attr("update_wrapper")(out, fn);
  }
  out.attr("__name__") = py::str(name);
  out.attr("__qualname__") = py::str(name);
  out.attr("__module__") = m.attr("__name__");
  out.attr("__signature__") = sig;
  m.add_object(name.c_str(), out, /*overwrite=*/true);
  return out;
}

}  // namespace qalix
