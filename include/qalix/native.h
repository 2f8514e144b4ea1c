// Shared helpers for qalixsdk's extension modules.
//
// Modules are written in C++, but the classes that PyTorch, Ray or the standard library
// call back into must be real Python classes with Python bases (nn.Module,
// autograd.Function, Dataset, dataclasses).  These helpers build such classes at import
// time and keep the binding code of a module short enough to read as a declaration.
//
// Signatures: pybind11's generated signatures are switched off in every module and each
// public callable carries a docstring that begins with its text signature
// ("name(a, b=2.0)\n--\n\n"), which is what inspect.signature reads.
#pragma once

#include "qalix/pch.h"

namespace qalix {
namespace py = pybind11;

// ------------------------------------------------------------------ module setup

// QALIX_MODULE(name, m) { ... } defines the extension module `name`.  pybind11 would
// prepend its own "name(arg0: ...)" line to every docstring; ours carry real text
// signatures instead, so its signatures are off while the module body runs.
#define QALIX_MODULE(name, m)                                         \
  static void qalix_module_body_##name(::pybind11::module_& m);       \
  PYBIND11_MODULE(name, m) {                                          \
    ::pybind11::options qalix_options;                                \
    qalix_options.disable_function_signatures();                      \
    qalix_module_body_##name(m);                                      \
  }                                                                   \
  static void qalix_module_body_##name(::pybind11::module_& m)

// "name(a, b)" + "\n--\n\n" + doc: the docstring form inspect.signature understands.
std::string signed_doc(const std::string& signature, const std::string& doc);
// The name in front of the '(' of a signature.
std::string signature_name(const std::string& signature);

// Module-level function.  `signature` is the text signature, e.g. "f(x, scale=1.0)".
// Functions defined here pickle by reference (module + name), so they can be shipped to
// worker processes.
template <class F, class... Extra>
py::object def(py::module_& m, const std::string& signature, F&& f, const std::string& doc = "",
               const Extra&... extra) {
  const std::string name = signature_name(signature);
  py::cpp_function cf(std::forward<F>(f), py::name(name.c_str()), py::scope(m),
                      py::sibling(py::getattr(m, name.c_str(), py::none())),
                      py::doc(signed_doc(signature, doc).c_str()), extra...);
  m.add_object(name.c_str(), cf, /*overwrite=*/true);
  return std::move(cf);
}

// ------------------------------------------------------------------ classes

// Builds a Python class `type(name, bases, ns)` (or `metaclass(...)`) and adds C++
// callables to it.  Methods take `py::object self` first; pass py::arg(...) only for the
// parameters after self.
class Class {
 public:
  Class(py::module_ m, const std::string& name, py::tuple bases, const std::string& doc = "",
        py::dict ns = py::dict(), py::object metaclass = py::object());

  // The class's own call signature, e.g. "(in_features, out_features, bias=True)".
  // Stored as the class's text signature so inspect.signature(cls) sees it.
  Class(py::module_ m, const std::string& name, py::tuple bases, const std::string& doc,
        const std::string& init_signature, py::dict ns = py::dict(),
        py::object metaclass = py::object());

  template <class F, class... Extra>
  Class& def(const std::string& signature, F&& f, const std::string& doc = "",
             const Extra&... extra) {
    const std::string name = signature_name(signature);
    py::cpp_function cf(std::forward<F>(f), py::name(name.c_str()), py::is_method(type_),
                        py::doc(signed_doc(signature, doc).c_str()), extra...);
    py::setattr(type_, name.c_str(), cf);
    return *this;
  }

  // __init__(self, ...).  pybind11 treats a function *named* __init__ as a pybind11
  // constructor, so it is created under another name and installed as __init__.
  template <class F, class... Extra>
  Class& init(F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name("_init"), py::is_method(type_),
                        py::doc(signed_doc("_init" + init_params_, "Initialise the object.")
                                    .c_str()),
                        extra...);
    py::setattr(type_, "__init__", cf);
    return *this;
  }

  template <class F, class... Extra>
  Class& def_static(const std::string& signature, F&& f, const std::string& doc = "",
                    const Extra&... extra) {
    const std::string name = signature_name(signature);
    py::cpp_function cf(std::forward<F>(f), py::name(name.c_str()), py::scope(type_),
                        py::doc(signed_doc(signature, doc).c_str()), extra...);
    py::setattr(type_, name.c_str(), py::reinterpret_steal<py::object>(PyStaticMethod_New(cf.ptr())));
    return *this;
  }

  // Static and class methods: pass py::arg(...) for every parameter or for none.
  // Class methods take `py::object cls` first.
  template <class F, class... Extra>
  Class& def_class(const std::string& signature, F&& f, const std::string& doc = "",
                   const Extra&... extra) {
    const std::string name = signature_name(signature);
    py::cpp_function cf(std::forward<F>(f), py::name(name.c_str()), py::scope(type_),
                        py::doc(signed_doc(signature, doc).c_str()), extra...);
    py::setattr(type_, name.c_str(), py::reinterpret_steal<py::object>(PyClassMethod_New(cf.ptr())));
    return *this;
  }

  // Read-only or read-write property; getter(self) -> value, setter(self, value).
  template <class G>
  Class& property(const std::string& name, G&& getter, const std::string& doc = "") {
    return property_impl(name, py::cpp_function(std::forward<G>(getter)), py::none(), doc);
  }
  template <class G, class S>
  Class& property(const std::string& name, G&& getter, S&& setter, const std::string& doc = "") {
    return property_impl(name, py::cpp_function(std::forward<G>(getter)),
                         py::cpp_function(std::forward<S>(setter)), doc);
  }

  Class& attr(const std::string& name, py::object value);

  const py::object& type() const { return type_; }
  operator py::object() const { return type_; }

 private:
  Class& property_impl(const std::string& name, py::object getter, py::object setter,
                       const std::string& doc);
  py::object type_;
  std::string init_params_ = "(self, *args, **kwargs)";
};

// Calls the next class's implementation in the MRO: super(cls, self).name(*args).
template <class... Args>
py::object call_super(py::handle cls, py::handle self, const char* name, Args&&... args) {
  py::object sup = py::module_::import("builtins").attr("super")(cls, self);
  return sup.attr(name)(std::forward<Args>(args)...);
}

// ------------------------------------------------------------------ dataclasses

struct Field {
  std::string name;
  std::string type;  // the declared annotation, kept as text ("int", "torch.Tensor")
  py::object default_value = py::object();  // null: no default
};

// dataclasses.make_dataclass with the given fields, in declaration order.  A default is
// stored as the field default itself (not a factory), so every instance built without
// that argument shares the same object.
py::object make_dataclass(py::module_& m, const std::string& name, const std::vector<Field>& fields,
                          const std::string& doc = "", py::dict ns = py::dict(),
                          py::dict options = py::dict());

// ------------------------------------------------------------------ errors

[[noreturn]] void raise(PyObject* type, const std::string& message);
// `raise type(message) from cause`; `cause` is the error being handled.
[[noreturn]] void raise_from(py::error_already_set& cause, PyObject* type,
                             const std::string& message);
// `raise type(message) from None`.
[[noreturn]] void raise_from_none(PyObject* type, const std::string& message);

// Python's str(type(obj)), e.g. "<class 'list'>".
std::string type_text(py::handle obj);
// str(obj) / repr(obj) as std::string.
std::string str(py::handle obj);
std::string repr(py::handle obj);

// True for a Python int that is not a bool.
bool is_int(py::handle obj);
// True for an int (not bool) or a float.
bool is_number(py::handle obj);

// ------------------------------------------------------------------ warnings and output

// warnings.warn(message, category, stacklevel) as seen from Python.  `stacklevel` counts
// Python frames as it would in a Python function called directly by the user: C++ frames
// are not Python frames, so 2 ("the caller's line") becomes 1 here.
void warn(const std::string& message, int stacklevel = 2, PyObject* category = PyExc_UserWarning);

py::object get_logger(const std::string& name);
// logging.basicConfig(level=level, format=format): configures the root logger once.
void basic_config(int level, const std::string& format);
void log(py::handle logger, int level, const std::string& message);
inline void log_info(py::handle logger, const std::string& message) { log(logger, 20, message); }
inline void log_warning(py::handle logger, const std::string& message) { log(logger, 30, message); }

// print(text) through sys.stdout, so that capture and redirection work.
void print(const std::string& text);

// ------------------------------------------------------------------ small Python bridges

py::module_ torch_module();
py::object nn_module_class();      // torch.nn.Module
py::object autograd_function();    // torch.autograd.Function
// torch.no_grad()(fn): the decorated function, as a Python function object.  It keeps
// fn's name and pickles by reference like fn.
py::object no_grad(py::object fn);

// Installs module function `fn` under the name of `signature` with that signature, for
// signatures whose defaults are Python objects rather than literals, e.g.
// "f(x, dtype=torch.float32)": a text signature cannot carry those.  The defaults are
// evaluated once, in the module's namespace.  A Python function (e.g. from no_grad) gets
// __signature__ itself; anything else is wrapped in a thin Python function that calls it.
// The result keeps fn's name and docstring and pickles by reference.
py::object with_signature(py::module_& m, const std::string& signature, py::object fn);

}  // namespace qalix
