// Neuron limits of a Z7v2 network's core layers: every hidden core layer within the
// hidden-layer limit, the output core layer (the last one) within the output-layer limit.
#include "qalix/native.h"

namespace py = pybind11;

namespace {

// `size <= limit` as a bool, with Python's comparison.
bool within(py::handle size, py::handle limit) { return qalix::num::compare(size, limit, Py_LE); }

py::tuple validate_z8_layer_neuron_limits(py::handle layer_sizes, py::handle max_hidden_neurons,
                                          py::handle max_output_neurons) {
  const py::list sizes = qalix::checked(PySequence_List(layer_sizes.ptr()));
  const size_t n = sizes.size();
  bool hidden_ok = true;
  for (size_t i = 0; i + 1 < n && hidden_ok; ++i) hidden_ok = within(sizes[i], max_hidden_neurons);
  const bool output_ok = n == 0 || within(sizes[n - 1], max_output_neurons);
  return py::make_tuple(hidden_ok && output_ok, hidden_ok, output_ok);
}

}  // namespace

QALIX_MODULE(z8_constraints, m) {
  m.doc() = "Neuron limits of the core layers of Z7v2 networks.";
  qalix::from_import(m, "typing", {"List", "Tuple"});
  qalix::def(m,
             "validate_z8_layer_neuron_limits(*, layer_sizes: List[int], max_hidden_neurons: int, "
             "max_output_neurons: int) -> Tuple[bool, bool, bool]",
             &validate_z8_layer_neuron_limits,
             "Check the core-layer sizes of a Z7v2 network, in forward order.\n\n"
             "Returns (all_ok, hidden_ok, output_ok): hidden_ok when every layer but the last\n"
             "has at most max_hidden_neurons neurons, output_ok when the last has at most\n"
             "max_output_neurons; all_ok is both. An empty list passes.");
}
