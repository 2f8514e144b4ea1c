// Hardware stages of a network, shared by the initialisers (see snn/hw_stages.h).
#include "snn/hw_stages.h"

#include "qalix/native.h"

#include <ATen/TensorIndexing.h>

namespace qalix::hw {

namespace {

// Built once on first use and shared by every call, so the attribute name is not recreated per
// lookup.
const Name& kind_name() {
  static const Name n("hw_module_kind");
  return n;
}

// Uses Python's == through num::compare, so any object that compares equal to the given text
// matches, not only a str.
bool equals(py::handle a, const char* text) { return num::compare(a, py::str(text), Py_EQ); }

// The module's own _module_kind, read at every call.
py::object kind_of(py::handle module) { return global("_module_kind")(module); }

// Searches breadth-first at each level: it first looks for a "frontend" child registered
// immediately before a "layer" child, and only if this level has no such pair does it descend into
// each child in order. Children [a: frontend, b: synapse, c: layer] give no pair, because b breaks
// the adjacency.
py::object find_frontend(py::handle module) {
  const auto children = named_children(module);
  // Written as i + 1 < size so that an empty child list does not underflow the unsigned bound.
  for (size_t i = 0; i + 1 < children.size(); ++i) {
    if (equals(kind_of(children[i].second), "frontend") &&
        equals(kind_of(children[i + 1].second), "layer"))
      return py::make_tuple(children[i].second, children[i + 1].second);
  }
  for (const auto& child : children) {
    py::object found = find_frontend(child.second);
    // A found stage is a two-element tuple, which is truthy, while None is not, so the first hit
    // in child order wins.
    if (truth(found)) return found;
  }
  return py::none();
}

}  // namespace

// Keeps registration order, which the adjacency checks in this file depend on; each item must
// unpack into exactly a name and a module.
std::vector<std::pair<py::object, py::object>> named_children(py::handle module) {
  static const Name method("named_children");
  std::vector<std::pair<py::object, py::object>> out;
  for (py::handle item : py::iter(module.attr(method)())) {
    std::vector<py::object> pair = unpack(item, 2);
    out.emplace_back(std::move(pair[0]), std::move(pair[1]));
  }
  return out;
}

std::string class_name(py::handle obj) {
  return str(py::type::handle_of(obj).attr("__name__"));
}

py::object module_kind(py::handle module) {
  py::object kind = getattr_or_null(module, kind_name());
  return kind ? kind : py::none();
}

// A child counts as hardware when _module_kind returns anything but None. For kinds [None, layer]
// index 0 is refused. For [layer, None, layer] index 1 is refused. For [layer, None] nothing is
// refused, because non-hw modules after the last stage are allowed.
void check_no_foreign_siblings(py::handle module, py::handle context) {
  const auto children = named_children(module);
  std::vector<bool> hw(children.size());
  std::vector<size_t> hw_positions;
  for (size_t i = 0; i < children.size(); ++i) {
    hw[i] = !kind_of(children[i].second).is_none();
    if (hw[i]) hw_positions.push_back(i);
  }
  auto refuse = [&](size_t i, const std::string& where, const std::string& rule) {
    raise(PyExc_ValueError, str(context) + ": '" + str(children[i].first) + "' (" +
                                class_name(children[i].second) + ") " + where + " in " +
                                class_name(module) + ". " + rule);
  };
  if (!hw_positions.empty()) {
    const size_t first = hw_positions.front(), last = hw_positions.back();
    // refuse raises, so only the first offending child is reported.
    if (first > 0)
      refuse(0, "appears before hw stages",
             "Non-hw modules must not precede hw stages — the dataloader must feed directly "
             "into the first hw stage.");
    for (size_t i = first; i <= last; ++i)
      if (!hw[i])
        refuse(i, "sits between hw stages", "Non-hw modules must not be placed between hw stages.");
  }
  // Only non-hw children are searched further, through the module global so that a Python
  // rebinding of the check applies. Hardware stages are not descended into.
  for (size_t i = 0; i < children.size(); ++i)
    if (!hw[i]) global("_check_no_foreign_siblings")(children[i].second, context);
}

py::object get_frontend_stage(py::handle model) {
  static const Name declared("frontend_stage");
  py::object stage = getattr_or_null(model, declared);
  // A falsy declared stage, such as None or an empty tuple, falls back to the search.
  if (stage && truth(stage)) {
    return checked(PySequence_Tuple(stage.ptr()));
  }
  return find_frontend(model);
}

py::object net_setup(py::handle obj) {
  return import_from("qalixsdk.layers", "net_setup")(obj);
}

void def_module_kind(py::module_& m) {
  def(m, "_module_kind(module)", &module_kind,
      "The module's hw_module_kind ('synapse', 'layer', 'frontend'), or None for a module "
      "that is not a hardware module.");
}

void def_check_no_foreign_siblings(py::module_& m, const std::string& default_context) {
  def(m, "_check_no_foreign_siblings(module, context=" + qalix::repr(py::str(default_context)) + ")",
      &check_no_foreign_siblings,
      "Refuse a module tree in which a plain module precedes or sits between hardware "
      "stages: the data loader must feed the first hardware stage directly.");
}

void def_get_frontend_stage(py::module_& m) {
  def(m, "_get_frontend_stage(model)", &get_frontend_stage,
      "The (frontend, layer) stage of the model: its frontend_stage when set, else the first "
      "frontend registered just before a layer; None when there is none.");
}

void def_net_setup(py::module_& m) {
  def(m, "_net_setup(obj)", &net_setup,
      "Prepare every module of obj with the package's net_setup (imported at every call).");
}

// For an (x, y) batch from a loader this yields x. An empty list or tuple raises from the failed
// item access.
py::object batch_input(py::handle item) {
  if (PyList_Check(item.ptr()) || PyTuple_Check(item.ptr())) {
    return checked(PySequence_GetItem(item.ptr(), 0));
  }
  return py::reinterpret_borrow<py::object>(item);
}

size_t for_each_batch(py::handle loader, py::handle n_batches,
                      const std::function<void(py::handle item)>& fn) {
  size_t used = 0;
  for (py::handle item : py::iter(loader)) {
    // The count is checked only after the loader has produced its next item, so with n_batches = 2
    // a third item is still drawn and then dropped. With n_batches = 0 fn never runs.
    if (num::compare(py::int_(used), n_batches, Py_GE)) break;
    fn(item);
    ++used;
  }
  // This is less than n_batches when the loader runs out first.
  return used;
}

// x is laid out as [batch, steps, ...] with time on dim 1. Each step's slice is fed through source
// and then layer.forward_serial, whose result must be a pair. Only its first element (the spikes)
// is kept, and the spikes are restacked on dim 1.
at::Tensor run_stage(py::handle source, py::handle layer, const at::Tensor& x) {
  using at::indexing::Slice;
  static const Name step("forward_serial");
  const int64_t steps = x.size(1);
  std::vector<at::Tensor> spikes;
  spikes.reserve(static_cast<size_t>(steps));
  for (int64_t t = 0; t < steps; ++t) {
    py::object input = source(x.index({Slice(), t, Slice()}));
    std::vector<py::object> out = unpack(layer.attr(step)(input), 2);
    spikes.push_back(out[0].cast<at::Tensor>());
  }
  return at::stack(spikes, 1);
}

}  // namespace qalix::hw
