// Shared helpers for qalixsdk's extension modules.
//
// Modules are written in C++, but the classes that PyTorch, Ray or the standard library
// call back into must be real Python classes with Python bases (nn.Module,
// autograd.Function, Dataset, dataclasses).  These helpers build such classes at import
// time and keep the binding code of a module short enough to read as a declaration.
//
// Signatures: every function, method and constructor is written once as a text signature
// and a C++ body (qalix::def, Class::def); the signature gives its argument binding, its
// TypeErrors and inspect.signature.  include/qalix/README.md walks through a whole module.
//
// Topic headers build on this one: qalix/flow.h (try/finally, undo and `with` blocks,
// `assert`, lazy iterators), qalix/files.h (new files written whole), qalix/saved_files.h
// (files torch.save wrote, checked and followed without running them), qalix/tensor_args.h
// (tensors from Python objects, numbers for tensor arithmetic), and the layer, surrogate
// and GPU kernel headers the README lists.
#pragma once

#include "qalix/pch.h"

#include <stdexcept>
#include <tuple>
#include <type_traits>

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
    ::qalix::module_namespace().bind(m);                              \
    qalix_module_body_##name(m);                                      \
  }                                                                   \
  static void qalix_module_body_##name(::pybind11::module_& m)

// "name(a, b)" + "\n--\n\n" + doc: the docstring form inspect.signature understands.
std::string signed_doc(const std::string& signature, const std::string& doc);
// The name in front of the '(' of a signature.
std::string signature_name(const std::string& signature);

// ------------------------------------------------------------------ made functions
//
// A function is written once as a text signature and a C++ body:
//
//   qalix::def(m, "scaled(x, *, factor: float = 2.0) -> torch.Tensor",
//              [](const at::Tensor& x, double factor) { return x * factor; },
//              "Multiply a tensor by a factor.");
//
// The signature is compiled once in the module's namespace, so defaults and annotations
// may name module objects ("init=_UNSET", "w: torch.Tensor").  It gives inspect.signature
// (names, kinds, defaults, annotations) and the argument binding: a call binds positional
// and keyword arguments as the interpreter binds a Python function's, with its TypeError
// texts ("f() missing 1 required positional argument: 'x'"), then calls the body with one
// argument per parameter in order, then the *args tuple and the **kwargs dict.  Body
// parameters convert from the bound objects: py::handle / py::object (as given),
// py::tuple / py::dict (*args / **kwargs), at::Tensor, double (float conversion), int64_t,
// bool (truth value), std::string, std::optional<T> (None gives nullopt); a failed
// conversion names the function and the argument.  The result is cast to Python (void
// gives None).  Made functions bind as methods like Python functions, pickle by
// reference (module + qualified name) and keep a __dict__.
//
// A class holds its made methods (Class::def and Class::attr, made functions in the
// namespace of a Class or make_dataclass) inside the interpreter's instancemethod wrapper,
// the standard form of a C callable stored as a method: `Cls.name` is the function itself
// and `obj.name` the bound method, as for a Python function; and torch.compile, which binds
// a C function found on a class only through that wrapper, calls such a method on its
// instance instead of calling the bare function without `self`.

namespace detail {

struct Param {
  std::string name;
  PyObject* interned = nullptr;       // the name, interned
  py::object default_value;           // null: required
};

struct FunctionSpec;
using Body = std::function<py::object(PyObject** slots, const FunctionSpec& spec)>;

struct FunctionSpec {
  std::string name, qualname;
  std::vector<Param> params;          // positional (positional-only first), then keyword-only
  size_t n_posonly = 0, n_positional = 0, n_kwonly = 0, n_slots = 0;
  bool var_positional = false, var_keyword = false;
  py::object signature, annotations;
  Body body;
  // The slot of named parameter i: *args sits between the positional and keyword-only ones.
  size_t slot(size_t i) const { return i < n_positional || !var_positional ? i : i + 1; }
};

// Parameter table and inspect.Signature of `signature`, evaluated in `globals`.
FunctionSpec parse_signature(py::handle globals, const std::string& signature);
// The callable object of a parsed signature with its body set.
py::object make_function(FunctionSpec spec, py::handle module_name, const std::string& qualname,
                         const std::string& doc);
// The table of a made function of this module, or null for any other object.
const FunctionSpec* function_spec(py::handle fn);

// TypeError "<qualname>() argument '<name>' must be <expected>, not <type of given>";
// bad_argument: the same for slot i, param_name: the parameter behind slot i.
[[noreturn]] void argument_type_error(const std::string& qualname, const std::string& name,
                                      const char* expected, PyObject* given);
std::string param_name(const FunctionSpec& s, size_t slot);
[[noreturn]] void bad_argument(const FunctionSpec& s, size_t i, const char* expected,
                               PyObject* given);

// Any other parameter type converts as pybind11 converts it.
template <class T, class = void>
struct ArgCast {
  static T cast(PyObject* o, const FunctionSpec& s, size_t i) {
    py::detail::make_caster<T> caster;
    if (!caster.load(o, /*convert=*/true))
      bad_argument(s, i, py::detail::make_caster<T>::name.text, o);
    return py::detail::cast_op<T>(std::move(caster));
  }
};
template <>
struct ArgCast<py::handle> {
  static py::handle cast(PyObject* o, const FunctionSpec&, size_t) { return o; }
};
template <class T>
struct ArgCast<T, std::enable_if_t<std::is_base_of_v<py::object, T>>> {
  static T cast(PyObject* o, const FunctionSpec&, size_t) {
    return py::reinterpret_borrow<T>(o);
  }
};
template <>
struct ArgCast<at::Tensor> {
  static at::Tensor cast(PyObject* o, const FunctionSpec& s, size_t i);
};
template <>
struct ArgCast<double> {
  static double cast(PyObject* o, const FunctionSpec& s, size_t i);
};
template <>
struct ArgCast<int64_t> {
  static int64_t cast(PyObject* o, const FunctionSpec& s, size_t i);
};
template <>
struct ArgCast<bool> {
  static bool cast(PyObject* o, const FunctionSpec& s, size_t i);
};
template <>
struct ArgCast<std::string> {
  static std::string cast(PyObject* o, const FunctionSpec& s, size_t i);
};
template <class T>
struct ArgCast<std::optional<T>> {
  static std::optional<T> cast(PyObject* o, const FunctionSpec& s, size_t i) {
    if (o == Py_None) return std::nullopt;
    return ArgCast<T>::cast(o, s, i);
  }
};

template <class F>
struct Traits : Traits<decltype(&std::decay_t<F>::operator())> {};
template <class R, class... A>
struct Traits<R (*)(A...)> {
  using result = R;
  using args = std::tuple<A...>;
};
template <class C, class R, class... A>
struct Traits<R (C::*)(A...) const> : Traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct Traits<R (C::*)(A...)> : Traits<R (*)(A...)> {};

template <class R, class... A, class F, size_t... I>
py::object invoke(F& f, PyObject** slots, const FunctionSpec& s, std::index_sequence<I...>) {
  // A braced list converts the arguments left to right (the order of the arguments of a
  // call is unspecified), so the first bad argument in parameter order is the one reported,
  // as the interpreter reports it.
  std::tuple<std::decay_t<A>...> args{ArgCast<std::decay_t<A>>::cast(slots[I], s, I)...};
  if constexpr (std::is_void_v<R>) {
    f(static_cast<A&&>(std::get<I>(args))...);
    return py::none();
  } else if constexpr (std::is_base_of_v<py::handle, std::decay_t<R>>) {
    return py::reinterpret_borrow<py::object>(f(static_cast<A&&>(std::get<I>(args))...));
  } else {
    return py::cast(f(static_cast<A&&>(std::get<I>(args))...));
  }
}

template <class R, class Tuple>
struct Invoker;
template <class R, class... A>
struct Invoker<R, std::tuple<A...>> {
  static constexpr size_t arity = sizeof...(A);
  template <class F>
  static Body body(F f) {
    return [f = std::move(f)](PyObject** slots, const FunctionSpec& s) mutable {
      return invoke<R, A...>(f, slots, s, std::index_sequence_for<A...>{});
    };
  }
};

// Parses `signature` in `globals`, checks the body's arity and makes the function.
template <class F>
py::object function(py::handle globals, py::handle module_name, const std::string& qualname_prefix,
                    const std::string& signature, F&& f, const std::string& doc) {
  using T = Traits<std::decay_t<F>>;
  using I = Invoker<typename T::result, typename T::args>;
  FunctionSpec spec = parse_signature(globals, signature);
  if (I::arity != spec.n_slots)
    throw std::logic_error("qalix: the body of " + signature + " takes " +
                           std::to_string(I::arity) + " arguments, the signature binds " +
                           std::to_string(spec.n_slots));
  spec.body = I::body(std::forward<F>(f));
  const std::string qualname = qualname_prefix + spec.name;
  return make_function(std::move(spec), module_name, qualname, doc);
}

}  // namespace detail

// Makes the function of `signature` (above) and binds it in m under its name.
template <class F>
py::object def(py::module_& m, const std::string& signature, F&& f, const std::string& doc = "") {
  py::object fn = detail::function(m.attr("__dict__"), m.attr("__name__"), "", signature,
                                   std::forward<F>(f), doc);
  m.add_object(signature_name(signature).c_str(), fn, /*overwrite=*/true);
  return fn;
}

// The parameter names of a made function in signature order (*args and **kwargs excluded);
// TypeError for any other object.
std::vector<std::string> parameter_names(py::handle fn);

// `value` as a class stores it: a made function wrapped as a method (above), anything else
// as it is.  method_function undoes it: the function inside such a wrapper, else `value`.
py::object class_member(py::object value);
py::object method_function(py::object value);

// A made function stored nowhere, for a namespace built before its class (a dataclass's
// __post_init__): qualname_prefix is the class's, e.g. "Record.".
template <class F>
py::object function_object(py::module_& m, const std::string& qualname_prefix,
                           const std::string& signature, F&& f, const std::string& doc = "") {
  return detail::function(m.attr("__dict__"), m.attr("__name__"), qualname_prefix, signature,
                          std::forward<F>(f), doc);
}

// ------------------------------------------------------------------ module namespace and imports
//
// A module's globals, read at every call as a Python function reads its globals: a test
// or a user who rebinds a module name changes what the module's functions use.  The
// namespace of the module being defined is bound by QALIX_MODULE; code of that module
// reads it with qalix::global("name").

class Namespace {
 public:
  void bind(py::module_& m);
  // The value of a global; NameError "name 'x' is not defined" when it is missing.
  py::object operator[](py::handle name) const;
  py::object operator[](const char* name) const;
  // The value, or a null object when it is missing.
  py::object get(py::handle name) const;
  py::dict dict() const { return dict_; }
  py::module_ module() const { return module_; }

 private:
  py::dict dict_;
  py::module_ module_;
};

// The namespace of this extension module (the helper library is linked into each module).
Namespace& module_namespace();
inline py::object global(const char* name) { return module_namespace()[name]; }
inline py::object global(py::handle name) { return module_namespace()[name]; }

// Imports, all absolute, through the import statement's own machinery (a package's
// submodules named in the list are imported too).
//
// `from <module> import a, b`: binds each name in m's namespace, with the interpreter's
// ImportError "cannot import name 'a' from 'module' (file)" when a name is missing.
// Returns the imported module.
py::module_ from_import(py::module_& m, const std::string& module,
                        std::initializer_list<const char*> names);
// `from <module> import a as x, b as y`: binds each name under its alias only.
py::module_ from_import_as(py::module_& m, const std::string& module,
                           std::initializer_list<std::pair<const char*, const char*>> names);
// `from <module> import *` into m: the names of the module's __all__, else its names
// without a leading underscore.
void import_all(py::module_& m, const std::string& module);
// `from <module> import <name>` as a value, run when called, with from_import's ImportError.
py::object import_from(const std::string& module, const char* name);
// `import <module> as <as_name>` (as_name defaults to the module's last component).
py::module_ import_as(py::module_& m, const std::string& module, const char* as_name = nullptr);

// A name as the body of a module-level Python function finds it: the module's globals
// (read at call time, so a test may bind `open` there), then the builtins; NameError
// "name 'x' is not defined" otherwise.
py::object lookup(const char* name);
// builtins.<name>: the interpreter's own sorted, tuple, list, slice, object, super, ...
py::object builtin(const char* name);

// ------------------------------------------------------------------ classes

// Builds a Python class `type(name, bases, ns)` (or `metaclass(...)`) and adds made
// functions to it (see qalix::def): each method's text signature, written once, gives its
// argument binding, inspect.signature and, for "__init__(self, ...)", the class's own
// signature (inspect.signature(cls) reads __init__ and drops self).
class Class {
 public:
  Class(py::module_ m, const std::string& name, py::tuple bases, const std::string& doc = "",
        py::dict ns = py::dict(), py::object metaclass = py::object());

  // A method; `signature` names self first ("forward(self, x)"); "__init__(self, ...)" is
  // the constructor.
  template <class F>
  Class& def(const std::string& signature, F&& f, const std::string& doc = "") {
    return attr(signature_name(signature), made(signature, std::forward<F>(f), doc));
  }

  // Static methods, and class methods (which take `cls` first).
  template <class F>
  Class& def_static(const std::string& signature, F&& f, const std::string& doc = "") {
    py::object fn = made(signature, std::forward<F>(f), doc);
    // Called as in Python, so the wrapper carries the function's name, doc and annotations.
    static const py::object wrap = builtin("staticmethod");
    py::setattr(type_, signature_name(signature).c_str(), wrap(fn));
    return *this;
  }
  template <class F>
  Class& def_class(const std::string& signature, F&& f, const std::string& doc = "") {
    py::object fn = made(signature, std::forward<F>(f), doc);
    static const py::object wrap = builtin("classmethod");
    py::setattr(type_, signature_name(signature).c_str(), wrap(fn));
    return *this;
  }

  // The function stored under `name` in the class's own namespace (unwrapped from a static
  // or class method, or from the wrapper a made method is kept in): what an instance's
  // attribute is compared with to take a direct path.
  py::object function(const char* name) const;

  // Read-only or read-write property; getter(self) -> value, setter(self, value).
  template <class G>
  Class& property(const std::string& name, G&& getter, const std::string& doc = "") {
    return property_impl(name, made(name + "(self)", std::forward<G>(getter), ""), py::none(), doc);
  }
  template <class G, class S>
  Class& property(const std::string& name, G&& getter, S&& setter, const std::string& doc = "") {
    return property_impl(name, made(name + "(self)", std::forward<G>(getter), ""),
                         made(name + "(self, value)", std::forward<S>(setter), ""), doc);
  }

  Class& attr(const std::string& name, py::object value);

  const py::object& type() const { return type_; }
  operator py::object() const { return type_; }

 private:
  template <class F>
  py::object made(const std::string& signature, F&& f, const std::string& doc) {
    return detail::function(module_.attr("__dict__"), module_.attr("__name__"),
                            type_.attr("__qualname__").cast<std::string>() + ".", signature,
                            std::forward<F>(f), doc);
  }
  Class& property_impl(const std::string& name, py::object getter, py::object setter,
                       const std::string& doc);
  // A class whose instances inherit a __repr__ other than object's (nn.Module's) gets one
  // that falls back to object's "<module.Name object at 0x...>" when the inherited one
  // raises AttributeError, as it does on an object whose construction failed half-way.
  void guard_repr();
  py::module_ module_;
  py::object type_;
};

// Calls the next class's implementation in the MRO: super(cls, self).name(*args).
template <class... Args>
py::object call_super(py::handle cls, py::handle self, const char* name, Args&&... args) {
  py::object sup = builtin("super")(cls, self);
  return sup.attr(name)(std::forward<Args>(args)...);
}

// ------------------------------------------------------------------ dataclasses

struct Field {
  std::string name;
  std::string type;  // the declared annotation, kept as text ("int", "torch.Tensor")
  py::object default_value = py::object();    // null: no default
  py::object default_factory = py::object();  // a callable; null: none
};

// dataclasses.make_dataclass with the given fields, in declaration order.  A default is
// stored as the field default itself (not a factory), so every instance built without
// that argument shares the same object; a default_factory makes one per instance.  `ns`
// may carry methods such as __post_init__ (made with qalix::function_object); `options`
// are make_dataclass's keywords (frozen=True, ...).
py::object make_dataclass(py::module_& m, const std::string& name, const std::vector<Field>& fields,
                          const std::string& doc = "", py::dict ns = py::dict(),
                          py::dict options = py::dict());

// ------------------------------------------------------------------ errors

[[noreturn]] void raise(PyObject* type, const std::string& message);
// `raise type(message) from cause` in an except clause, `cause` the error being handled:
// it is the new error's __cause__ and __context__.
[[noreturn]] void raise_from(py::error_already_set& cause, PyObject* type,
                             const std::string& message);
// `raise type(message) from cause` for an exception object at hand (an error a library
// recorded, not the one being handled): its __cause__; the context is the interpreter's.
[[noreturn]] void raise_from(py::handle cause, PyObject* type, const std::string& message);
// `raise type(message) from None`.
[[noreturn]] void raise_from_none(PyObject* type, const std::string& message);
// `raise type(message)` in an except clause of `handled`: `handled` is the new error's
// __context__, it has no __cause__.
[[noreturn]] void raise_while_handling(py::error_already_set& handled, PyObject* type,
                                       const std::string& message);

namespace detail {
// Called in a catch handler: the exception being handled becomes the pending Python error,
// translated as pybind11 translates it at a binding's boundary (an exception no translator
// knows becomes SystemError).
void set_python_error();
}  // namespace detail

// The kit's exact-type check: `obj` must be exactly of `type` (int, str, dict, list, float;
// allow_none also admits None).  Otherwise TypeError "Argument '<name>' has incorrect type
// (expected <type>, got <type of obj>)", and for an instance of a subclass (a bool for an
// int, an ordered dict) the sentence ". Subclasses of built-in types are refused." after it.
void require_exact(py::handle obj, const char* name, PyTypeObject* type, bool allow_none = false);
// The same test in a module's own wording: TypeError(message(subclass)) unless `obj` is
// exactly of `type`; `subclass` tells an instance of a subclass (a bool for an int).
template <class Message>
void require_exact(py::handle obj, PyTypeObject* type, Message&& message) {
  PyTypeObject* given = Py_TYPE(obj.ptr());
  if (given != type) raise(PyExc_TypeError, message(PyType_IsSubtype(given, type) != 0));
}
inline void require_int(py::handle obj, const char* name) { require_exact(obj, name, &PyLong_Type); }
inline void require_str(py::handle obj, const char* name) { require_exact(obj, name, &PyUnicode_Type); }
inline void require_dict(py::handle obj, const char* name) { require_exact(obj, name, &PyDict_Type); }

// True for a Python int that is not a bool.
bool is_int(py::handle obj);
// True for an int (not bool) or a float.
bool is_number(py::handle obj);

// ------------------------------------------------------------------ texts

// Python's str(type(obj)), e.g. "<class 'list'>".
std::string type_text(py::handle obj);
// str(obj) / repr(obj) as std::string.
std::string str(py::handle obj);
std::string repr(py::handle obj);
// Python's format(obj, spec): format(2.0, ".1f") is "2.0"; format(x, "") is the text of x in
// an f-string (a str as it stands).  format_str gives the Python str itself, for texts
// that are joined as Python strings (any str, lone surrogates included).
std::string format(py::handle obj, const char* spec = "");
std::string format(double value, const char* spec);
py::str format_str(py::handle obj, const char* spec = "");

// ------------------------------------------------------------------ warnings and output

// warnings.warn(message, category, stacklevel) as seen from Python.  `stacklevel` counts
// Python frames as it would in a Python function called directly by the user: C++ frames
// are not Python frames, so 2 ("the caller's line") becomes 1 here.
void warn(const std::string& message, int stacklevel = 2, PyObject* category = PyExc_UserWarning);

py::object get_logger(const std::string& name);
// logging.basicConfig(level=level, format=format): configures the root logger once.
void basic_config(int level, const std::string& format);
// Log levels of Python's logging module.
enum LogLevel : int { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };
void log(py::handle logger, int level, const std::string& message);
inline void log_info(py::handle logger, const std::string& message) { log(logger, INFO, message); }
inline void log_warning(py::handle logger, const std::string& message) { log(logger, WARNING, message); }

// print(text) through sys.stdout, so that capture and redirection work.
void print(const std::string& text);

// ------------------------------------------------------------------ small Python bridges

// An interned attribute or key name, made once: `static const qalix::Name state("state");`.
class Name {
 public:
  explicit Name(const char* text);
  PyObject* ptr() const { return ptr_; }
  operator py::handle() const { return ptr_; }

 private:
  PyObject* ptr_;  // kept for the life of the process
};

// The new reference `result` of a C-API call as an object, or, when the call failed
// (null), its pending Python error thrown: checked(PyObject_GetItem(seq, key)).
py::object checked(PyObject* result);

// Python's bool(obj); the error of a failing __bool__ propagates.
bool truth(py::handle obj);
// getattr(obj, name), or a null object when that raises AttributeError; any other error
// propagates.  has_attr: the same test as a bool (unlike py::hasattr, which swallows every
// error).
py::object getattr_or_null(py::handle obj, py::handle name);
bool has_attr(py::handle obj, py::handle name);
// isinstance(obj, cls), cls a class or a tuple of classes; errors of the test propagate.
bool is_instance(py::handle obj, py::handle cls);

// Attribute lookup of an nn.Module instance on the hot path: what `self.name` finds (class
// data descriptors, the instance dictionary, class attributes, then the parameter, buffer
// and submodule registries), without nn.Module.__getattr__'s Python frame.  find_attr
// returns a null object where the attribute does not exist; get_attr raises the object's
// own AttributeError; tensor_attr also requires a tensor (TypeError naming the attribute).
py::object find_attr(py::handle self, py::handle name);
py::object get_attr(py::handle self, py::handle name);
at::Tensor tensor_attr(py::handle self, py::handle name);

// True when `bound` (an attribute value, possibly null) is `fn` bound to `self`: the
// class's own method, neither overridden by a subclass nor replaced on the instance.  A
// layer's step uses it to call its own C++ directly and anything else through Python.
bool is_own_method(py::handle bound, py::handle self, py::handle fn);

// `item in container`; an error of the test propagates.
bool contains(py::handle container, py::handle item);

// `a, b, ... = value` with exactly n items and the interpreter's texts (ValueError for a
// wrong count, TypeError "cannot unpack non-iterable X object").
std::vector<py::object> unpack(py::handle value, size_t n);

// ------------------------------------------------------------------ numbers
//
// Two float conversions: the one of float(obj) (to_float: numbers, numeric strings,
// one-element tensors, a float subclass through its __float__), and the one C code uses for
// a float-typed argument (as_double and the forms built on it: numbers and objects with
// __float__ or __index__, never a str; a made function's double parameter converts so).

// float(obj) as a double.
double to_float(py::handle obj);

// The argument conversion: TypeError "must be real number, not str" for an object without
// one; any error of the conversion propagates.
inline double as_double(py::handle value) {
  const double d = PyFloat_AsDouble(value.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}
// The same, nullopt for an object without a conversion (None, a str: the TypeError is
// cleared); any other error (an int too large for a float) propagates.
std::optional<double> real_number(py::handle obj);
// The same for a float-typed parameter of a function: TypeError "<qualname>() argument
// '<name>' must be a real number, not <type>" for an object without a conversion, the text
// of a made function's double parameter.
double real_argument(py::handle obj, const std::string& qualname, const char* name);

// An integer (an int or an object with __index__, bools excluded) as int64_t; nullopt for
// anything else.  OverflowError "<name> does not fit a 64-bit integer: <value>" when it is
// out of range, where a C++ conversion would give a bare "Unable to cast".
std::optional<int64_t> index_value(py::handle obj, const char* name);
// int(round(v)): the nearest integer, halves to the even one, with the interpreter's
// ValueError for NaN and OverflowError for an infinity (or a value beyond 64 bits).
int64_t round_half_even(double v);

// a / b on doubles; a zero divisor raises ZeroDivisionError "float division by zero".
double fdiv(double a, double b);
// a ** b on doubles as the interpreter computes it (the C library's pow, which is not
// always the rounded product for b = 2); 0.0 to a negative power raises ZeroDivisionError.
double fpow(double a, double b);

// Number arithmetic with Python's semantics (int/float/complex, tensors, NumPy scalars),
// errors propagated.  compare(a, b, Py_LT) is `a < b` as a bool.
namespace num {
py::object add(py::handle a, py::handle b);
py::object sub(py::handle a, py::handle b);
py::object mul(py::handle a, py::handle b);
py::object div(py::handle a, py::handle b);
py::object floordiv(py::handle a, py::handle b);
py::object mod(py::handle a, py::handle b);
py::object pow(py::handle a, py::handle b);
py::object neg(py::handle a);
py::object abs(py::handle a);
bool compare(py::handle a, py::handle b, int op);
// Python's `x != x`: true for a NaN (float, NumPy or 0-dim tensor alike); the identity
// shortcut of `==` does not apply.
bool is_nan(py::handle x);
// float(a) as a Python float object.
py::float_ to_float(py::handle a);
// int(a) as a Python int object.
py::object to_int(py::handle a);
}  // namespace num

// ------------------------------------------------------------------ torch

py::module_ torch_module();
py::object nn_module_class();      // torch.nn.Module
py::object autograd_function();    // torch.autograd.Function
// torch.no_grad()(fn): the decorated function, as a Python function object.  It keeps
// fn's name and pickles by reference like fn.
py::object no_grad(py::object fn);

}  // namespace qalix
