// Python classes, functions and dataclasses made from C++.
#include "qalix/native.h"

namespace qalix {

std::string signature_name(const std::string& signature) {
  // "f(a, b)" gives "f", and a text without '(' comes back whole.
  const auto paren = signature.find('(');
  return paren == std::string::npos ? signature : signature.substr(0, paren);
}

std::string signed_doc(const std::string& signature, const std::string& doc) {
  if (signature.find('(') == std::string::npos) return doc;
  // "f(x)" with "Doc." gives "f(x)\n--\n\nDoc.", the header form from which CPython reads a
  // builtin's `__text_signature__`; without '(' only the doc is kept.
  return signature + "\n--\n\n" + doc;
}

namespace {

// The namespace of a class to be made, its made functions stored as methods.
py::dict with_methods(py::dict ns) {
  // py::dict copies share the object, so the caller's dict is changed in place; only the values of
  // existing keys are replaced, so its size stays the same during iteration.
  for (auto item : ns) ns[item.first] = class_member(py::reinterpret_borrow<py::object>(item.second));
  return ns;
}

py::dict class_namespace(py::module_& m, const std::string& name, const std::string& doc,
                         py::dict ns) {
  // `__module__` and `__qualname__` are always overwritten, but a `__doc__` already in ns wins
  // over doc.
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = py::str(name);
  if (!ns.contains("__doc__")) ns["__doc__"] = py::str(doc);
  return with_methods(ns);
}

py::object make_type(py::object metaclass, const std::string& name, py::tuple bases,
                     py::dict ns) {
  if (!metaclass) {
    // Let type() pick the most derived metaclass of the bases, as a class statement does.
    metaclass = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    // Each base whose type is a subclass of the current pick replaces it; with unrelated
    // metaclasses, type's own calculation raises the metaclass conflict TypeError.
    for (auto base : bases) {
      py::object meta = py::reinterpret_borrow<py::object>(
          reinterpret_cast<PyObject*>(Py_TYPE(base.ptr())));
      if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(meta.ptr()),
                           reinterpret_cast<PyTypeObject*>(metaclass.ptr())))
        metaclass = meta;
    }
  }
  return metaclass(py::str(name), bases, ns);
}

}  // namespace

Class::Class(py::module_ m, const std::string& name, py::tuple bases, const std::string& doc,
             py::dict ns, py::object metaclass)
    : module_(m) {
  type_ = make_type(metaclass, name, bases, class_namespace(m, name, doc, ns));
  // Overwrite lets a class replace an earlier binding of the same name in the module.
  m.add_object(name.c_str(), type_, /*overwrite=*/true);
  // Runs after the type exists, because it inspects the type's own dict and inherited `__repr__`.
  guard_repr();
}

void Class::guard_repr() {
  static const Name repr_name("__repr__");
  // Fetched once and kept for the process; the comparison below is by identity with this object.
  static PyObject* object_repr = PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyBaseObject_Type),
                                                  repr_name.ptr());
  PyObject* own = reinterpret_cast<PyTypeObject*>(type_.ptr())->tp_dict;
  // A `__repr__` defined on the class itself is left alone.
  if (PyDict_Contains(own, repr_name.ptr()) != 0) return;
  // A class whose `__repr__` is object's needs no guard, because object's repr cannot fail on a
  // half-built instance.
  if (py::getattr(type_, repr_name).ptr() == object_repr) return;
  py::object type = type_;
  attr("__repr__", made("__repr__(self)", [type](py::handle self) -> py::object {
    try {
      // An inherited repr that reads an attribute never set, because `__init__` raised before
      // setting it, falls back to `<X object at ...>`; other errors propagate.
      return call_super(type, self, "__repr__");
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_AttributeError)) throw;
      return checked(PyBaseObject_Type.tp_repr(self.ptr()));
    }
  }, "repr(self); an object whose construction failed half-way shows as object's repr."));
}

py::object Class::function(const char* name) const {
  // Reads the class's own `__dict__` without binding, so inherited names are not found and a
  // missing name raises KeyError.
  py::object v = py::reinterpret_borrow<py::dict>(type_.attr("__dict__"))[name];
  if (PyObject_TypeCheck(v.ptr(), &PyStaticMethod_Type) ||
      PyObject_TypeCheck(v.ptr(), &PyClassMethod_Type))
    return v.attr("__func__");
  return method_function(v);
}

Class& Class::attr(const std::string& name, py::object value) {
  // Values pass through class_member, the same as the namespace given to the constructor.
  py::setattr(type_, name.c_str(), class_member(value));
  return *this;
}

Class& Class::property_impl(const std::string& name, py::object getter, py::object setter,
                            const std::string& doc) {
  py::object prop = builtin("property")(
      getter, setter, py::none(), doc.empty() ? py::object(py::none()) : py::str(doc));
  py::setattr(type_, name.c_str(), prop);
  return *this;
}

py::object make_dataclass(py::module_& m, const std::string& name, const std::vector<Field>& fields,
                          const std::string& doc, py::dict ns, py::dict options) {
  py::module_ dc = py::module_::import("dataclasses");
  py::list spec;
  for (const auto& f : fields) {
    // default_value takes precedence when a field has both it and default_factory; a field with
    // neither is required, and dataclasses raises TypeError if a required field follows one with a
    // default.
    if (f.default_value)
      spec.append(py::make_tuple(f.name, f.type, dc.attr("field")(py::arg("default") = f.default_value)));
    else if (f.default_factory)
      spec.append(py::make_tuple(f.name, f.type,
                                 dc.attr("field")(py::arg("default_factory") = f.default_factory)));
    else
      spec.append(py::make_tuple(f.name, f.type));
  }
  // Unlike Class, an empty doc sets nothing, so a `__doc__` in ns stays, and otherwise dataclasses
  // makes its own.
  if (!doc.empty()) ns["__doc__"] = py::str(doc);
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = py::str(name);
  // Any "namespace" entry the caller put in options is replaced; all other options go to
  // dataclasses.make_dataclass as keyword arguments.
  options["namespace"] = with_methods(ns);
  py::object cls = dc.attr("make_dataclass")(py::str(name), spec, **options);
  m.add_object(name.c_str(), cls, /*overwrite=*/true);
  return cls;
}

}  // namespace qalix
