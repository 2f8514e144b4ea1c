// Small bridges between C++ and Python objects, and the argument conversions of made
// functions (numbers: numbers.cpp).
#include "qalix/native.h"

#include <torch/csrc/autograd/python_variable.h>

namespace qalix {

// The interned string object is held in ptr_; a null result leaves a Python error set, so it is
// rethrown as error_already_set rather than stored.
Name::Name(const char* text) : ptr_(PyUnicode_InternFromString(text)) {
  if (!ptr_) throw py::error_already_set();
}

// Takes ownership of the new reference that a C-API call returns; a null result means that call
// failed and has already set the Python error.
py::object checked(PyObject* result) {
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// PyObject_IsTrue returns -1 when __bool__ or __len__ raises, and that becomes a C++ exception
// instead of being read as false.
bool truth(py::handle obj) {
  const int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Returns an empty py::object when the attribute is absent. Only AttributeError counts as absent,
// including one raised by a property or __getattr__; any other error propagates.
py::object getattr_or_null(py::handle obj, py::handle name) {
  PyObject* v = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (v) return py::reinterpret_steal<py::object>(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::object();
}

// Fetches the attribute itself, so properties run, and only an AttributeError makes the result
// false.
bool has_attr(py::handle obj, py::handle name) { return bool(getattr_or_null(obj, name)); }

// PyObject_IsInstance can run a user __instancecheck__, which may fail and return -1.
bool is_instance(py::handle obj, py::handle cls) {
  const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

namespace {

// Returns a borrowed reference to dict[registry][name], or nullptr when the registry entry is
// absent, is not a dict, or lacks the name. Errors from hashing or comparing keys are thrown.
PyObject* registry_lookup(PyObject* dict, PyObject* registry, PyObject* name) {
  PyObject* r = PyDict_GetItemWithError(dict, registry);
  if (!r) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return nullptr;
  }
  if (!PyDict_Check(r)) return nullptr;
  PyObject* v = PyDict_GetItemWithError(r, name);
  if (!v && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

}  // namespace

// Returns an empty object when nothing is found, so callers can tell absence apart from a found
// value. Values from the instance dictionary and the registries are borrowed and given new
// references.
py::object find_attr(py::handle self, py::handle name) {
  static const Name parameters("_parameters"), buffers("_buffers"), modules("_modules");
  // An instance's own dictionary wins only when no data descriptor (a property) of its
  // class has the name; that is the ordinary lookup, taken below for those names.
  PyObject* descr = _PyType_Lookup(Py_TYPE(self.ptr()), name.ptr());
  // A class attribute whose type has tp_descr_set is a data descriptor and outranks the instance
  // dictionary, so that case goes straight to the generic lookup. A plain method (a non-data
  // descriptor) still loses to the instance dictionary.
  if (!descr || !Py_TYPE(descr)->tp_descr_set) {
    PyObject** dictptr = _PyObject_GetDictPtr(self.ptr());
    if (dictptr && *dictptr) {
      PyObject* d = *dictptr;
      PyObject* v = PyDict_GetItemWithError(d, name.ptr());
      if (v) return py::reinterpret_borrow<py::object>(v);
      if (PyErr_Occurred()) throw py::error_already_set();
      // The registries are searched only when the class has no attribute of that name at all, so
      // any class-level name shadows a registry entry.
      if (!descr) {
        // Searched in this order; the first registry that holds the name wins.
        for (PyObject* reg : {parameters.ptr(), buffers.ptr(), modules.ptr()})
          if (PyObject* r = registry_lookup(d, reg, name.ptr()))
            return py::reinterpret_borrow<py::object>(r);
      }
    }
  }
  // Class attributes, data descriptors and any __getattr__ are handled here, and absence again
  // yields an empty object.
  return getattr_or_null(self, name);
}

// Fast registry-aware lookup first; the generic getattr runs only to produce the proper error.
py::object get_attr(py::handle self, py::handle name) {
  py::object v = find_attr(self, name);
  if (!v) return py::getattr(self, name);  // raises the object's own AttributeError
  return v;
}

// Any non-Tensor value is a TypeError that names the attribute and the value's type.
at::Tensor tensor_attr(py::handle self, py::handle name) {
  py::object v = get_attr(self, name);
  if (!THPVariable_Check(v.ptr()))
    raise(PyExc_TypeError, "'" + str(name) + "' must be a Tensor, got " + type_text(v));
  return THPVariable_Unpack(v.ptr());
}

// True only when `bound` is a bound method whose self is this same object and whose function is
// `fn` itself. A null handle, a plain function found in the instance dictionary, or an override in
// a subclass all give false.
bool is_own_method(py::handle bound, py::handle self, py::handle fn) {
  return bound && PyMethod_Check(bound.ptr()) && PyMethod_GET_SELF(bound.ptr()) == self.ptr() &&
         PyMethod_GET_FUNCTION(bound.ptr()) == fn.ptr();
}

// The module object is heap-allocated and never freed, so no destructor touches Python objects at
// process exit.
py::object builtin(const char* name) {
  static py::module_* builtins = new py::module_(py::module_::import("builtins"));
  return builtins->attr(name);
}

// The `in` test: __contains__, or iteration when __contains__ is not defined. An error from either
// is thrown.
bool contains(py::handle container, py::handle item) {
  const int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Mirrors `a, b, ... = value`, including the interpreter's ValueError and TypeError texts.
std::vector<py::object> unpack(py::handle value, size_t n) {
  std::vector<py::object> out;
  out.reserve(n);
  // An exact list or tuple of the right length is copied by borrowing its items. A wrong length
  // takes the iterator path, which produces the matching error.
  if ((PyList_CheckExact(value.ptr()) || PyTuple_CheckExact(value.ptr())) &&
      static_cast<size_t>(PySequence_Fast_GET_SIZE(value.ptr())) == n) {
    PyObject** items = PySequence_Fast_ITEMS(value.ptr());
    for (size_t i = 0; i < n; ++i) out.push_back(py::reinterpret_borrow<py::object>(items[i]));
    return out;
  }
  py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(value.ptr()));
  if (!it) {
    // Only a TypeError from iter() is reworded; other errors from __iter__ pass through unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise(PyExc_TypeError,
            std::string("cannot unpack non-iterable ") + Py_TYPE(value.ptr())->tp_name + " object");
    }
    throw py::error_already_set();
  }
  // One pull more than n detects surplus items. With n=2 and three items, i=2 yields an item and
  // the call fails with "too many". With one item, the pull at i=1 is empty and reports "got 1".
  for (size_t i = 0; i <= n; ++i) {
    PyObject* item = PyIter_Next(it.ptr());
    if (!item) {
      if (PyErr_Occurred()) throw py::error_already_set();
      if (i == n) return out;
      raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) +
                                  ", got " + std::to_string(i) + ")");
    }
    if (i == n) {
      // The surplus item is a new reference that no py::object owns yet, so it is released before
      // the throw.
      Py_DECREF(item);
      raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
    }
    out.push_back(py::reinterpret_steal<py::object>(item));
  }
  return out;
}

namespace detail {

// Maps a slot index to a parameter index by skipping the *args slot that follows the positional
// slots. With two positionals, *args and one keyword-only, slot 3 gives index 2. Indexes past the
// table, such as the **kwargs slot, give "arguments".
std::string param_name(const FunctionSpec& s, size_t slot) {
  const size_t i = slot < s.n_positional || !s.var_positional ? slot : slot - 1;
  return i < s.params.size() ? s.params[i].name : "arguments";
}

// Uses the same wording as CPython's own argument type errors; raise throws, so this never
// returns.
void argument_type_error(const std::string& qualname, const std::string& name,
                         const char* expected, PyObject* given) {
  raise(PyExc_TypeError, qualname + "() argument '" + name + "' must be " + expected + ", not " +
                             Py_TYPE(given)->tp_name);
}

void bad_argument(const FunctionSpec& s, size_t i, const char* expected, PyObject* given) {
  argument_type_error(s.qualname, param_name(s, i), expected, given);
}

// THPVariable_Check also accepts Tensor subclasses.
at::Tensor ArgCast<at::Tensor>::cast(PyObject* o, const FunctionSpec& s, size_t i) {
  if (!THPVariable_Check(o)) bad_argument(s, i, "Tensor", o);
  return THPVariable_Unpack(o);
}

// Never falls off the end, because bad_argument always throws.
double ArgCast<double>::cast(PyObject* o, const FunctionSpec& s, size_t i) {
  if (const std::optional<double> d = real_number(o)) return *d;
  bad_argument(s, i, "a real number", o);
}

// Only int and its subclasses are accepted, so a float is refused while True and False pass as 1
// and 0. Values beyond the signed 64-bit range set `overflow` and are reported with their repr.
int64_t ArgCast<int64_t>::cast(PyObject* o, const FunctionSpec& s, size_t i) {
  if (!PyLong_Check(o)) bad_argument(s, i, "int", o);
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  // -1 is also a legitimate value, so only a pending error marks a failure.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow)
    raise(PyExc_OverflowError, s.qualname + "() argument '" + param_name(s, i) +
                                   "' does not fit a 64-bit integer: " + repr(o));
  return v;
}

// No type check: any object converts through its truth value, and __bool__ may raise.
bool ArgCast<bool>::cast(PyObject* o, const FunctionSpec&, size_t) { return truth(o); }

// Copies with the explicit length so embedded NUL characters survive. Text that cannot be encoded
// as UTF-8, such as lone surrogates, makes PyUnicode_AsUTF8AndSize fail, and that error is thrown.
std::string ArgCast<std::string>::cast(PyObject* o, const FunctionSpec& s, size_t i) {
  if (!PyUnicode_Check(o)) bad_argument(s, i, "str", o);
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(o, &len);
  if (!text) throw py::error_already_set();
  return std::string(text, static_cast<size_t>(len));
}

}  // namespace detail
}  // namespace qalix
