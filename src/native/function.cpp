// Functions and methods made from one text signature.
//
// The signature text is compiled once, at definition time, into a prototype Python
// function in the module's namespace (so defaults and annotations are module objects);
// the prototype gives inspect.signature and the parameter table.  A call binds its
// arguments to that table exactly as the interpreter binds a Python function's, with the
// interpreter's own TypeError texts, and hands the bound slots to the C++ body.
#include "qalix/native.h"

#include <pybind11/eval.h>
#include <structmember.h>

namespace qalix {
namespace detail {
namespace {

// The object behind a made function: a vectorcall callable with a __dict__, bound as a
// method through the descriptor protocol like a Python function.
struct FunctionObject {
  // `vectorcall` must stay the first field after the header, because its offset is published as
  // __vectorcalloffset__. `dict` holds the attribute dictionary, `weakrefs` the weak-reference
  // list, and `spec` is owned here and deleted in dealloc.
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* dict;
  PyObject* weakrefs;
  FunctionSpec* spec;
};

// ", " / " and " lists of quoted names: 'a', 'a' and 'b', 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<std::string>& names) {
  // Two names are joined by " and ", three or more by ", " with ", and " before the last. For
  // example, ['a','b','c'] gives 'a', 'b', and 'c'.
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() > 2 ? ", " : " ";
    if (i + 1 == names.size() && i > 0) out += "and ";
    out += "'" + names[i] + "'";
  }
  return out;
}

[[noreturn]] void type_error(const std::string& text) { raise(PyExc_TypeError, text); }

// Lists the parameters from index `from` to `to` that have neither a bound value nor a default. If
// there are none it returns; otherwise it throws.
void missing(const FunctionSpec& s, PyObject** slots, size_t from, size_t to, const char* kind) {
  std::vector<std::string> names;
  for (size_t i = from; i < to; ++i)
    if (!slots[s.slot(i)] && !s.params[i].default_value) names.push_back(s.params[i].name);
  if (names.empty()) return;
  type_error(s.qualname + "() missing " + std::to_string(names.size()) + " required " + kind +
             " argument" + (names.size() == 1 ? "" : "s") + ": " + quoted_list(names));
}

// With n_positional=2, one default and 3 given, the text is "f() takes from 1 to 2 positional
// arguments but 3 were given".
[[noreturn]] void too_many_positional(const FunctionSpec& s, size_t given, PyObject** slots) {
  size_t n_defaults = 0;
  for (size_t i = 0; i < s.n_positional; ++i)
    if (s.params[i].default_value) ++n_defaults;
  std::string takes;
  bool plural = s.n_positional != 1;
  if (n_defaults) {
    plural = true;
    takes = "from " + std::to_string(s.n_positional - n_defaults) + " to " +
            std::to_string(s.n_positional);
  } else {
    takes = std::to_string(s.n_positional);
  }
  // Bound keyword-only arguments extend the text, for example "but 2 positional arguments (and 1
  // keyword-only argument) were given".
  size_t kw_given = 0;
  for (size_t i = s.n_positional; i < s.n_positional + s.n_kwonly; ++i)
    if (slots[s.slot(i)]) ++kw_given;
  std::string kw_text;
  if (kw_given)
    kw_text = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
              std::to_string(kw_given) + " keyword-only argument" + (kw_given != 1 ? "s" : "") + ")";
  type_error(s.qualname + "() takes " + takes + " positional argument" + (plural ? "s" : "") +
             " but " + std::to_string(given) + kw_text + " " +
             (given == 1 && !kw_given ? "was" : "were") + " given");
}

// The interpreter's error for an unknown keyword: positional-only names passed as keywords
// are reported together, else the keyword itself.
[[noreturn]] void unknown_keyword(const FunctionSpec& s, PyObject* key, PyObject* kwnames) {
  // Collects every keyword in the call that names a positional-only parameter, in call order.
  std::string posonly;
  for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k)
    for (size_t p = 0; p < s.n_posonly; ++p)
      if (PyUnicode_Compare(s.params[p].interned, PyTuple_GET_ITEM(kwnames, k)) == 0)
        posonly += (posonly.empty() ? "'" : ", '") + s.params[p].name + "'";
  if (!posonly.empty())
    type_error(s.qualname + "() got some positional-only arguments passed as keyword arguments: " +
               posonly);
  type_error(s.qualname + "() got an unexpected keyword argument '" + str(key) + "'");
}

// Binds args/kwnames to `slots` (one per parameter in signature order: positional, *args,
// keyword-only, **kwargs) as CPython binds a Python function's arguments.  Slots hold new
// references.
void bind(const FunctionSpec& s, PyObject* const* args, size_t nargs, PyObject* kwnames,
          PyObject** slots) {
  // n_named counts the parameters that keywords can address; *args and **kwargs are not among
  // them.
  const size_t n_named = s.n_positional + s.n_kwonly;
  // Positionals beyond n_positional go to *args, or cause the "takes ... positional" error later.
  const size_t n_pos_bound = std::min(nargs, s.n_positional);
  for (size_t i = 0; i < n_pos_bound; ++i) slots[i] = Py_NewRef(args[i]);
  if (s.var_positional) {
    const size_t rest = nargs - n_pos_bound;
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(rest));
    if (!tuple) throw py::error_already_set();
    for (size_t i = 0; i < rest; ++i) PyTuple_SET_ITEM(tuple, i, Py_NewRef(args[n_pos_bound + i]));
    // The *args tuple takes the slot right after the positional slots.
    slots[s.n_positional] = tuple;
  }
  PyObject* kwdict = nullptr;
  if (s.var_keyword) {
    kwdict = PyDict_New();
    if (!kwdict) throw py::error_already_set();
    // **kwargs always takes the last slot.
    slots[s.n_slots - 1] = kwdict;
  }
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    // In vectorcall, keyword values follow the nargs positional values in the same array.
    PyObject* value = args[nargs + k];
    // The search starts past the positional-only parameters, so their names never bind by keyword;
    // such keywords go to **kwargs or cause an error.
    size_t j = s.n_posonly;
    for (; j < n_named; ++j)
      if (s.params[j].interned == key) break;
    if (j == n_named) {
      // When no interned name matches by pointer, names are compared by value, which covers keys
      // that were not interned.
      for (j = s.n_posonly; j < n_named; ++j) {
        const int eq = PyUnicode_Compare(s.params[j].interned, key);
        if (eq == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (eq == 0) break;
      }
    }
    if (j == n_named) {
      if (!kwdict) unknown_keyword(s, key, kwnames);
      if (PyDict_SetItem(kwdict, key, value) < 0) throw py::error_already_set();
      continue;
    }
    // s.slot maps a parameter index to its slot and skips the *args slot.
    PyObject*& slot = slots[s.slot(j)];
    if (slot)
      type_error(s.qualname + "() got multiple values for argument '" + s.params[j].name + "'");
    slot = Py_NewRef(value);
  }
  // This check runs after keywords are bound, so the keyword-only count in the message includes
  // them.
  if (nargs > s.n_positional && !s.var_positional) too_many_positional(s, nargs, slots);
  missing(s, slots, 0, s.n_positional, "positional");
  missing(s, slots, s.n_positional, n_named, "keyword-only");
  // By this point `missing` has thrown for every empty slot without a default, so every remaining
  // empty slot has a default to fill.
  for (size_t i = 0; i < n_named; ++i)
    if (!slots[s.slot(i)]) slots[s.slot(i)] = Py_NewRef(s.params[i].default_value.ptr());
}

// Each call binds into its own slot array, so calls can nest or recurse.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  const FunctionSpec& s = *reinterpret_cast<FunctionObject*>(self)->spec;
  const size_t nargs = PyVectorcall_NARGS(nargsf);
  // Up to 16 slots live on the stack; larger signatures use a heap vector.
  PyObject* stack_slots[16] = {nullptr};
  std::vector<PyObject*> heap_slots;
  PyObject** slots = stack_slots;
  if (s.n_slots > 16) {
    heap_slots.assign(s.n_slots, nullptr);
    slots = heap_slots.data();
  }
  PyObject* result = nullptr;
  try {
    bind(s, args, nargs, kwnames, slots);
    // The body sees the slots as borrowed references. release() hands the new reference of its
    // result to the caller.
    result = s.body(slots, s).release().ptr();
  } catch (...) {
    set_python_error();  // C++ errors (pybind11's, ATen's) as pybind11 translates them
  }
  // The slots are released whether binding or the body failed. Slots that were never bound are
  // null, which Py_XDECREF skips. After an error, result stays null while the Python error is set.
  for (size_t i = 0; i < s.n_slots; ++i) Py_XDECREF(slots[i]);
  return result;
}

// Access on the class (obj null) or with None returns the function itself; access on an instance
// returns a bound method.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (!obj || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
  const FunctionSpec& s = *reinterpret_cast<FunctionObject*>(self)->spec;
  return PyUnicode_FromFormat("<function %s at %p>", s.qualname.c_str(), self);
}

// Pickled by reference, as a module-level Python function is: its qualified name, looked
// up in its module on loading.
PyObject* function_reduce(PyObject* self, PyObject*) {
  return PyObject_GetAttrString(self, "__qualname__");
}

// Heap-type instances must visit their type. The spec holds Python objects too, but is not visited
// here.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<FunctionObject*>(self)->dict);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int function_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<FunctionObject*>(self)->dict);
  return 0;
}

// The object is untracked first so the collector never sees it half torn down.
void function_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  auto* f = reinterpret_cast<FunctionObject*>(self);
  if (f->weakrefs) PyObject_ClearWeakRefs(self);
  Py_CLEAR(f->dict);
  delete f->spec;
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// These offsets tell a type made by PyType_FromSpec where the dict, the weak-reference list and
// the vectorcall pointer live.
PyMemberDef function_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// Py_TPFLAGS_METHOD_DESCRIPTOR lets the interpreter call obj.method(...) without building a bound
// method, which matches what function_descr_get would produce.
PyObject* function_type() {
  static PyObject* type = [] {
    PyType_Slot slots[] = {
        {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
        {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
        {Py_tp_methods, function_methods},
        {Py_tp_members, function_members},
        {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
        {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
        {Py_tp_doc, const_cast<char*>("A function or method of a qalixsdk extension module.")},
        {0, nullptr}};
    PyType_Spec spec = {"qalixsdk.function", sizeof(FunctionObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                            Py_TPFLAGS_METHOD_DESCRIPTOR,
                        slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw py::error_already_set();
    return t;
  }();
  return type;
}

// The prototype `def <name><params>: pass`, evaluated in the module's namespace.
py::object prototype(py::handle globals, const std::string& signature) {
  // A separate locals dict receives the `def`, so the module namespace is only read for defaults
  // and annotations and never changed.
  py::dict locals;
  const std::string name = signature_name(signature);
  py::exec("def " + signature + ": pass", py::reinterpret_borrow<py::object>(globals), locals);
  return locals[name.c_str()];
}

}  // namespace

// The prototype's code object supplies the counts, names and defaults, all in the interpreter's
// parameter order.
FunctionSpec parse_signature(py::handle globals, const std::string& signature) {
  FunctionSpec s;
  s.name = signature_name(signature);
  py::object proto = prototype(globals, signature);
  py::object code = proto.attr("__code__");
  const size_t argcount = code.attr("co_argcount").cast<size_t>();
  const size_t posonly = code.attr("co_posonlyargcount").cast<size_t>();
  const size_t kwonly = code.attr("co_kwonlyargcount").cast<size_t>();
  const int flags = code.attr("co_flags").cast<int>();
  py::tuple varnames = code.attr("co_varnames");
  py::object defaults = proto.attr("__defaults__");
  py::object kwdefaults = proto.attr("__kwdefaults__");
  s.n_positional = argcount;
  s.n_posonly = posonly;
  s.n_kwonly = kwonly;
  s.var_positional = flags & 0x04;  // CO_VARARGS
  s.var_keyword = flags & 0x08;     // CO_VARKEYWORDS
  const size_t n_defaults = defaults.is_none() ? 0 : py::len(defaults);
  // co_varnames lists positional, then keyword-only names, then the names for *args and **kwargs,
  // so only the first argcount+kwonly entries are parameters.
  for (size_t i = 0; i < argcount + kwonly; ++i) {
    Param p;
    p.name = varnames[i].cast<std::string>();
    p.interned = PyUnicode_InternFromString(p.name.c_str());  // kept for the process
    if (i < argcount) {
      // __defaults__ belongs to the last positionals. With argcount 3 and one default, only i=2
      // qualifies and takes defaults[0].
      if (i + n_defaults >= argcount) p.default_value = defaults[py::int_(i + n_defaults - argcount)];
    } else if (!kwdefaults.is_none() && kwdefaults.contains(p.name)) {
      p.default_value = kwdefaults[py::str(p.name)];
    }
    s.params.push_back(std::move(p));
  }
  // One slot per named parameter, plus one each for *args and **kwargs when they are present.
  s.n_slots = argcount + kwonly + (s.var_positional ? 1 : 0) + (s.var_keyword ? 1 : 0);
  s.signature = py::module_::import("inspect").attr("signature")(proto);
  s.annotations = proto.attr("__annotations__");
  return s;
}

// Takes the spec by value and moves it onto the heap, where the function object owns it.
py::object make_function(FunctionSpec spec, py::handle module_name, const std::string& qualname,
                         const std::string& doc) {
  spec.qualname = qualname;
  auto* f = PyObject_GC_New(FunctionObject, reinterpret_cast<PyTypeObject*>(function_type()));
  if (!f) throw py::error_already_set();
  f->vectorcall = function_vectorcall;
  f->dict = nullptr;
  f->weakrefs = nullptr;
  f->spec = new FunctionSpec(std::move(spec));
  // Ownership is taken before the dictionary is filled, so a failure below frees the object.
  py::object out = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
  f->dict = PyDict_New();
  // Tracking starts only after every field is set, since traverse reads `dict`.
  PyObject_GC_Track(out.ptr());
  py::dict d = py::reinterpret_borrow<py::dict>(f->dict);
  d["__name__"] = py::str(f->spec->name);
  d["__qualname__"] = py::str(qualname);
  d["__module__"] = module_name;
  d["__doc__"] = doc.empty() ? py::object(py::none()) : py::object(py::str(doc));
  d["__signature__"] = f->spec->signature;
  d["__annotations__"] = f->spec->annotations;
  return out;
}

// Only objects of exactly this type carry a spec; anything else gives nullptr.
const FunctionSpec* function_spec(py::handle fn) {
  if (Py_TYPE(fn.ptr()) != reinterpret_cast<PyTypeObject*>(function_type())) return nullptr;
  return reinterpret_cast<FunctionObject*>(fn.ptr())->spec;
}

}  // namespace detail

// Made functions are wrapped as instance methods; any other value is returned unchanged.
py::object class_member(py::object value) {
  if (!detail::function_spec(value)) return value;
  return checked(PyInstanceMethod_New(value.ptr()));
}

// Undoes class_member's wrapping; any other value is returned as it is.
py::object method_function(py::object value) {
  if (!PyInstanceMethod_Check(value.ptr())) return value;
  return py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(value.ptr()));
}

// Lists the named parameters in signature order, without the names of *args and **kwargs.
std::vector<std::string> parameter_names(py::handle fn) {
  const detail::FunctionSpec* spec = detail::function_spec(fn);
  if (!spec) raise(PyExc_TypeError, "not a function made by qalix: " + qalix::repr(fn));
  std::vector<std::string> names;
  for (const auto& p : spec->params) names.push_back(p.name);
  return names;
}

}  // namespace qalix
