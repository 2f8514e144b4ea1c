// Flat and nested forms of a search configuration.
//
// The search keeps one dictionary of settings per namespace ("model", "optim",
// "loss.main", ...); Ray Tune sees them as one flat dictionary keyed "namespace.param".
// _prefix_dict flattens one namespace; _extract_namespace gathers one namespace back out
// of a flat configuration and nests its keys at every dot.  Values are never copied.
#include "qalix/native.h"

namespace py = pybind11;

using qalix::checked;

namespace {

// Mapping access with the dictionary protocol of the object: the dict functions for a
// plain dict, the object's own methods for anything else (a dict subclass met as a value).
py::object lookup(py::handle map, py::handle key) {
  if (PyDict_CheckExact(map.ptr())) {
    PyObject* v = PyDict_GetItemWithError(map.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(v);
  }
  if (!qalix::contains(map, key)) return py::object();
  return checked(PyObject_GetItem(map.ptr(), key.ptr()));
}

void store(py::handle map, py::handle key, py::handle value) {
  const int rc = PyDict_CheckExact(map.ptr()) ? PyDict_SetItem(map.ptr(), key.ptr(), value.ptr())
                                              : PyObject_SetItem(map.ptr(), key.ptr(), value.ptr());
  if (rc < 0) throw py::error_already_set();
}

py::dict prefix_dict(py::handle prefix, py::handle d) {
  qalix::require_str(prefix, "prefix");
  qalix::require_dict(d, "d");
  const py::object head = checked(PyUnicode_Concat(prefix.ptr(), py::str(".").ptr()));
  py::dict out;
  // A snapshot of the entries: formatting a key may run Python code.
  const py::object entries = checked(PyDict_Items(d.ptr()));
  for (const py::handle entry : entries) {
    const py::handle key = PyTuple_GET_ITEM(entry.ptr(), 0);
    const py::object flat =
        checked(PyUnicode_Concat(head.ptr(), qalix::format_str(key).ptr()));
    store(out, flat, PyTuple_GET_ITEM(entry.ptr(), 1));
  }
  return out;
}

// The key's str operations: C calls for a plain str, its own methods for anything else
// (an int key fails there with AttributeError, as a str method lookup would).
bool starts_with(py::handle key, py::handle marker) {
  if (PyUnicode_CheckExact(key.ptr())) {
    const Py_ssize_t r = PyUnicode_Tailmatch(key.ptr(), marker.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw py::error_already_set();
    return r == 1;
  }
  return qalix::truth(key.attr("startswith")(marker));
}

py::object split_rest(py::handle key, Py_ssize_t skip) {
  static const qalix::Name dot(".");
  if (PyUnicode_CheckExact(key.ptr())) {
    const py::object rest =
        checked(PyUnicode_Substring(key.ptr(), skip, PyUnicode_GET_LENGTH(key.ptr())));
    return checked(PyUnicode_Split(rest.ptr(), dot.ptr(), -1));
  }
  const py::object cut = checked(PySlice_New(py::int_(skip).ptr(), Py_None, Py_None));
  const py::object rest = checked(PyObject_GetItem(key.ptr(), cut.ptr()));
  return rest.attr("split")(py::handle(dot));
}

py::dict extract_namespace(py::handle config, py::handle prefix) {
  qalix::require_dict(config, "config");
  qalix::require_str(prefix, "prefix");
  const py::object marker = checked(PyUnicode_Concat(prefix.ptr(), py::str(".").ptr()));
  const Py_ssize_t skip = PyUnicode_GET_LENGTH(marker.ptr());
  py::dict out;
  // A snapshot of the entries: the walk writes into dict values of `config`, which may
  // be any dictionary, `config` itself included.
  const py::object entries = checked(PyDict_Items(config.ptr()));
  for (const py::handle entry : entries) {
    const py::handle key = PyTuple_GET_ITEM(entry.ptr(), 0);
    const py::handle value = PyTuple_GET_ITEM(entry.ptr(), 1);
    if (!starts_with(key, marker)) continue;
    const py::object parts = checked(PySequence_List(split_rest(key, skip).ptr()));
    const Py_ssize_t n = PyList_GET_SIZE(parts.ptr());
    py::object cur = out;
    for (Py_ssize_t i = 0; i + 1 < n; ++i) {
      const py::handle part = PyList_GET_ITEM(parts.ptr(), i);
      py::object next = lookup(cur, part);
      if (!next || !PyDict_Check(next.ptr())) {
        next = py::dict();
        store(cur, part, next);
      }
      cur = std::move(next);
    }
    store(cur, PyList_GET_ITEM(parts.ptr(), n - 1), value);
  }
  return out;
}

}  // namespace

QALIX_MODULE(_config_namespaces, m) {
  m.doc() = "Flatten and unflatten the namespaces of a hyper-parameter search configuration.";
  qalix::def(m, "_prefix_dict(prefix: str, d: dict) -> dict", &prefix_dict,
             "Flatten one namespace: every value of `d` under the key '<prefix>.<key>'.\n\n"
             "Keys other than str are rendered with format(key, ''); two keys that render\n"
             "alike leave one entry, at the first one's place, with the later value.\n"
             "Values are not copied.");
  qalix::def(m, "_extract_namespace(config: dict, prefix: str) -> dict", &extract_namespace,
             "Gather the entries of `config` whose keys begin with '<prefix>.'.\n\n"
             "The rest of each key is split at every dot into nested dictionaries; keys are\n"
             "taken in order and a later key wins on the same path. Values are not copied.");
}
