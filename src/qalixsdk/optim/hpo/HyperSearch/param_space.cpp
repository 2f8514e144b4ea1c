// The parameter space: search-space objects, the namespaces a search binds and their flat form.
#include "search.h"

namespace hpo {

// ====================================================================== search spaces

// True for a Ray Tune search-space object: an instance of its Domain class, or of any
// class defined in a module under "ray.tune".  Plain values, lists and dicts never count.
bool is_tune_search_space(py::handle value) {
  try {
    py::object domain = py::module_::import("ray.tune.search.sample").attr("Domain");
    if (qalix::is_instance(value, domain)) return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  static const Name module_name("__module__");
  py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
  py::object mod = qalix::getattr_or_null(cls, module_name);
  if (!mod || !PyUnicode_Check(mod.ptr())) return false;
  return qalix::truth(mod.attr("startswith")("ray.tune"));
}

// ====================================================================== the search object

// The seven plain namespaces in the order the parameter space is written.
constexpr std::pair<const char*, const char*> kPlainSpaces[] = {
    {"model", "_model_space"},     {"optim", "_optim_space"}, {"sched", "_sched_space"},
    {"trainer", "_trainer_space"}, {"data", "_data_space"},   {"qalix", "_qalix_space"},
    {"early_stop", "_early_stop_space"}};

// A namespace dict of the search object (loss and metric spaces nest one level deeper).
void bind(py::handle self, const char* space, py::handle name, py::handle value) {
  require_exact(name, "name", &PyUnicode_Type);
  attr(self, space)[name] = value;
}

void bind_nested(py::handle self, const char* space, const char* kind, const char* outer_arg,
                 py::handle outer, py::handle param, py::handle value) {
  require_exact(outer, outer_arg, &PyUnicode_Type);
  require_exact(param, "param_name", &PyUnicode_Type);
  // The flat key "<kind>.<name>.<param>" is split at its first two dots, so a name with a
  // dot would hand its parameters to another name.
  if (qalix::str(outer).find('.') != std::string::npos)
    qalix::raise(PyExc_ValueError, std::string(kind) + " name must not contain '.', got " +
                                       qalix::repr(outer) + ".");
  py::object spaces = attr(self, space);
  if (PySequence_Contains(spaces.ptr(), outer.ptr()) != 1) {
    if (PyErr_Occurred()) throw py::error_already_set();
    spaces[outer] = py::dict();
  }
  spaces[outer][param] = value;
}

py::object unflatten(py::handle flat, const char* prefix, int levels, bool (*skip)(py::handle)) {
  if (levels == kEveryDot) return qalix::global("_extract_namespace")(flat, prefix);
  static const Name split("split"), startswith("startswith");
  const py::str marker(std::string(prefix) + ".");
  const py::str dot(".");
  py::dict out;
  for (py::handle item : flat.attr("items")()) {
    const std::vector<py::object> kv = qalix::unpack(item, 2);
    if (!qalix::truth(kv[0].attr(startswith)(marker))) continue;
    if (skip && skip(kv[1])) continue;
    const std::vector<py::object> parts = qalix::unpack(kv[0].attr(split)(dot, levels), levels + 1);
    py::object level = out;
    for (int i = 1; i < levels; ++i) {
      if (!contains(level, parts[i])) level[parts[i]] = py::dict();
      level = level[parts[i]];
    }
    level[parts[levels]] = kv[1];
  }
  return out;
}

py::dict static_data_cfg(py::handle self) {
  py::dict out;
  for (auto item : attr(self, "_data_space").attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    if (!is_tune_search_space(kv[1])) out[kv[0]] = kv[1];
  }
  // fixed "data.<key>" settings win; a key keeps any dots after the first
  py::object fixed = unflatten(attr(self, "_fixed"), "data", 1, &is_tune_search_space);
  if (PyDict_Update(out.ptr(), fixed.ptr()) < 0) throw py::error_already_set();
  return out;
}

py::dict build_param_space(py::handle self, py::handle dataset_path) {
  require_exact(dataset_path, "dataset_path", &PyUnicode_Type);
  py::dict space;
  py::object prefix_dict = qalix::global("_prefix_dict");
  for (const auto& [ns, attr_name] : kPlainSpaces)
    space.attr("update")(prefix_dict(ns, attr(self, attr_name)));
  for (const char* kind : {"loss", "metric"}) {
    const std::string attr_name = std::string("_") + kind + "_spaces";
    for (auto item : attr(self, attr_name.c_str()).attr("items")()) {
      py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
      py::str prefix(std::string(kind) + "." + qalix::format(kv[0]));
      space.attr("update")(prefix_dict(prefix, kv[1]));
    }
  }
  space["data.dataset_path"] = dataset_path;
  for (auto item : attr(self, "_fixed").attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    space[kv[0]] = kv[1];
  }
  return space;
}

}  // namespace hpo
