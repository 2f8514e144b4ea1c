// Module namespaces and imports.
#include "qalix/native.h"

namespace qalix {

// The module is kept and its `__dict__` is borrowed once, and get reads that dict directly, so
// bind must run before any lookup through this namespace.
void Namespace::bind(py::module_& m) {
  module_ = m;
  dict_ = py::reinterpret_borrow<py::dict>(m.attr("__dict__"));
}

py::object Namespace::get(py::handle name) const {
  // PyDict_GetItemWithError returns a borrowed reference and gives NULL both for a missing key and
  // for an error, so only a set error is thrown; a missing name comes back as an empty object that
  // callers test with its bool.
  PyObject* v = PyDict_GetItemWithError(dict_.ptr(), name.ptr());
  if (!v && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(v);
}

py::object Namespace::operator[](py::handle name) const {
  py::object v = get(name);
  // Same text as the interpreter's NameError, e.g. "name 'x' is not defined".
  if (!v) raise(PyExc_NameError, "name '" + str(name) + "' is not defined");
  return v;
}

py::object Namespace::operator[](const char* name) const { return (*this)[py::str(name)]; }

Namespace& module_namespace() {
  // Allocated once and never deleted, so no static destructor releases its Python references at
  // process exit.
  static Namespace* ns = new Namespace();  // lives as long as the module
  return *ns;
}

namespace {

// `from <module> import <fromlist>` (absolute): the module itself.
py::module_ import_for(const std::string& module, py::handle fromlist) {
  // Level 0 makes the import absolute, and a non-empty fromlist makes the call return the named
  // module itself: "a.b" with fromlist ["c"] gives `a.b`, not the package `a`.
  py::object mod =
      checked(PyImport_ImportModuleLevel(module.c_str(), nullptr, nullptr, fromlist.ptr(), 0));
  return py::reinterpret_borrow<py::module_>(mod);
}

// mod.<name>, with the ImportError of `from mod import name` when it is missing.
py::object imported(py::handle mod, const char* name) {
  PyObject* v = PyObject_GetAttrString(mod.ptr(), name);
  if (v) return py::reinterpret_steal<py::object>(v);
  // Only a missing attribute becomes an ImportError; any other failure of the attribute lookup
  // propagates unchanged.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  py::object file = getattr_or_null(mod, py::str("__file__"));
  // The location suffix copies the interpreter's message, e.g. "cannot import name 'x' from 'pkg'
  // (<path of pkg>)", or "(unknown location)" when `__file__` is absent or None.
  const std::string where = file && !file.is_none() ? " (" + str(file) + ")" : " (unknown location)";
  raise(PyExc_ImportError, "cannot import name '" + std::string(name) + "' from '" +
                               str(mod.attr("__name__")) + "'" + where);
}

}  // namespace

py::module_ from_import(py::module_& m, const std::string& module,
                        std::initializer_list<const char*> names) {
  // All names go into one fromlist, so the import machinery can load the ones that are submodules
  // before they are read as attributes.
  py::list fromlist;
  for (const char* n : names) fromlist.append(n);
  py::module_ mod = import_for(module, fromlist);
  // Names are bound one by one, so when a later name is missing, the earlier ones already stay
  // bound in m.
  for (const char* n : names) m.attr(n) = imported(mod, n);
  return mod;
}

py::module_ from_import_as(py::module_& m, const std::string& module,
                           std::initializer_list<std::pair<const char*, const char*>> names) {
  py::list fromlist;
  for (const auto& [name, alias] : names) fromlist.append(name);
  py::module_ mod = import_for(module, fromlist);
  // The lookup uses the original name, and the binding in m uses only the alias.
  for (const auto& [name, alias] : names) m.attr(alias) = imported(mod, name);
  return mod;
}

void import_all(py::module_& m, const std::string& module) {
  py::list star;
  star.append("*");
  py::module_ source = import_for(module, star);
  // `__all__` is used as given when it exists; its entries are read back with source.attr, so an
  // entry the module lacks raises AttributeError.
  py::object names = getattr_or_null(source, py::str("__all__"));
  if (!names) {
    py::list public_names;
    for (auto item : py::reinterpret_borrow<py::dict>(source.attr("__dict__")))
      if (str(item.first).rfind('_', 0) != 0) public_names.append(item.first);
    names = public_names;
  }
  for (py::handle name : names) m.attr(name) = source.attr(name);
}

py::object import_from(const std::string& module, const char* name) {
  py::list fromlist;
  fromlist.append(name);
  // Returns the attribute without binding it anywhere, with the same ImportError as from_import
  // when it is missing.
  return imported(import_for(module, fromlist), name);
}

py::module_ import_as(py::module_& m, const std::string& module, const char* as_name) {
  py::module_ mod = py::module_::import(module.c_str());
  // Without an alias, the part after the last dot is used: "os.path" binds "path"; with no dot,
  // rfind gives npos, and npos + 1 wraps to 0, so the whole name is used.
  std::string name = as_name ? as_name : module.substr(module.rfind('.') + 1);
  m.attr(name.c_str()) = mod;
  return mod;
}

py::object lookup(const char* name) {
  py::str key(name);
  // Module globals are searched first, then builtins, as a function body does it.
  if (py::object v = module_namespace().get(key)) return v;
  PyObject* builtins = PyEval_GetBuiltins();  // borrowed: the builtins of the current frame
  // PyEval_GetBuiltins can give NULL, and then the builtins are skipped and the call ends in
  // NameError.
  if (builtins) {
    PyObject* v = PyDict_GetItemWithError(builtins, key.ptr());
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  raise(PyExc_NameError, "name '" + std::string(name) + "' is not defined");
}

}  // namespace qalix
