// Module namespaces and imports.
#include "qalix/native.h"

namespace qalix {

void Namespace::bind(py::module_& m) {
  module_ = m;
  dict_ = py::reinterpret_borrow<py::dict>(m.attr("__dict__"));
}

py::object Namespace::get(py::handle name) const {
  PyObject* v = PyDict_GetItemWithError(dict_.ptr(), name.ptr());
  if (!v && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(v);
}

py::object Namespace::operator[](py::handle name) const {
  py::object v = get(name);
  if (!v) raise(PyExc_NameError, "name '" + str(name) + "' is not defined");
  return v;
}

py::object Namespace::operator[](const char* name) const { return (*this)[py::str(name)]; }

Namespace& module_namespace() {
  static Namespace* ns = new Namespace();  // lives as long as the module
  return *ns;
}

py::module_ from_import(py::module_& m, const std::string& module,
                        std::initializer_list<const char*> names) {
  py::list fromlist;
  for (const char* n : names) fromlist.append(n);
  // The import statement's own machinery: submodules named in the list are imported too.
  py::object mod = py::reinterpret_steal<py::object>(PyImport_ImportModuleLevel(
      module.c_str(), m.attr("__dict__").ptr(), nullptr, fromlist.ptr(), 0));
  if (!mod) throw py::error_already_set();
  for (const char* n : names) {
    PyObject* v = PyObject_GetAttrString(mod.ptr(), n);
    if (!v) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
      PyErr_Clear();
      py::object file = getattr_or_null(mod, py::str("__file__"));
      std::string where = file && !file.is_none() ? " (" + str(file) + ")" : " (unknown location)";
      raise(PyExc_ImportError, "cannot import name '" + std::string(n) + "' from '" +
                                   str(mod.attr("__name__")) + "'" + where);
    }
    m.attr(n) = py::reinterpret_steal<py::object>(v);
  }
  return py::reinterpret_borrow<py::module_>(mod);
}

py::module_ import_as(py::module_& m, const std::string& module, const char* as_name) {
  py::module_ mod = py::module_::import(module.c_str());
  std::string name = as_name ? as_name : module.substr(module.rfind('.') + 1);
  m.attr(name.c_str()) = mod;
  return mod;
}

py::object lookup(const char* name) {
  py::str key(name);
  if (py::object v = module_namespace().get(key)) return v;
  PyObject* builtins = PyEval_GetBuiltins();  // borrowed: the builtins of the current frame
  if (builtins) {
    PyObject* v = PyDict_GetItemWithError(builtins, key.ptr());
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  raise(PyExc_NameError, "name '" + std::string(name) + "' is not defined");
}

}  // namespace qalix
