// Per-layer spike statistics of one training or validation pass.
//
// For every layer of a model that returns (spikes_list, membranes_list), the pass gathers
// the mean firing rate (the share of neuron-steps that spiked) and the mean membrane
// potential over all its batches, each batch weighted by its number of elements.  The
// running sums stay on the model's device as one float64 vector per quantity, so a batch
// costs one reduction per layer and no host synchronisation; the pass reads them back once,
// when it finalizes.
#include "qalix/native.h"

#include <torch/csrc/autograd/python_variable.h>

namespace py = pybind11;

namespace {

// Keys of the accumulator, a dict of three float64 vectors with one entry per layer.
const qalix::Name& spike_sum_key() { static const qalix::Name n("spike_sum"); return n; }
const qalix::Name& membrane_sum_key() { static const qalix::Name n("membrane_sum"); return n; }
const qalix::Name& count_key() { static const qalix::Name n("count"); return n; }

// The tensors of a list or tuple of per-layer tensors.
std::vector<at::Tensor> layer_tensors(py::handle seq, const char* name) {
  if (!PyList_Check(seq.ptr()) && !PyTuple_Check(seq.ptr()))
    qalix::raise(PyExc_TypeError, std::string(name) + " must be a list or tuple of tensors, got " +
                                      qalix::type_text(seq));
  std::vector<at::Tensor> out;
  for (py::handle item : seq) {
    if (!THPVariable_Check(item.ptr()))
      qalix::raise(PyExc_TypeError, std::string(name) + "[" + std::to_string(out.size()) +
                                        "] must be a tensor, got " + qalix::type_text(item));
    out.push_back(THPVariable_Unpack(item.ptr()).detach());
  }
  return out;
}

// One float64 sum per layer, on `device`.
at::Tensor layer_sums(const std::vector<at::Tensor>& layers, const at::Device& device) {
  if (layers.empty()) return at::zeros({0}, at::TensorOptions().dtype(at::kDouble).device(device));
  std::vector<at::Tensor> sums;
  sums.reserve(layers.size());
  for (const at::Tensor& t : layers) sums.push_back(t.sum(at::kDouble).to(device));
  return at::stack(sums);
}

at::Tensor stat(py::handle stats, const qalix::Name& key) {
  PyObject* v = PyDict_GetItemWithError(stats.ptr(), key.ptr());
  if (!v) {
    if (PyErr_Occurred()) throw py::error_already_set();
    qalix::raise(PyExc_KeyError, qalix::repr(key));
  }
  return THPVariable_Unpack(v);
}

void require_stats(py::handle stats) {
  if (!PyDict_Check(stats.ptr()))
    qalix::raise(PyExc_TypeError, "stats must be the accumulator of init_layer_stats, got " +
                                      qalix::type_text(stats));
}

py::dict init_layer_stats(py::handle spikes_list, py::handle device) {
  const std::vector<at::Tensor> spikes = layer_tensors(spikes_list, "spikes_list");
  at::Device dev = at::kCPU;
  if (!device.is_none())
    dev = qalix::torch_module().attr("device")(device).cast<at::Device>();
  else if (!spikes.empty())
    dev = spikes.front().device();
  const auto n = static_cast<int64_t>(spikes.size());
  const auto opts = at::TensorOptions().dtype(at::kDouble);
  py::dict stats;
  stats[spike_sum_key()] = at::zeros({n}, opts.device(dev));
  stats[membrane_sum_key()] = at::zeros({n}, opts.device(dev));
  stats[count_key()] = at::zeros({n}, opts);  // element counts, kept on the host
  return stats;
}

void update_layer_stats(py::handle stats, py::handle spikes_list, py::handle membranes_list) {
  require_stats(stats);
  at::Tensor spike_sum = stat(stats, spike_sum_key());
  at::Tensor membrane_sum = stat(stats, membrane_sum_key());
  at::Tensor count = stat(stats, count_key());
  const std::vector<at::Tensor> spikes = layer_tensors(spikes_list, "spikes_list");
  const std::vector<at::Tensor> membranes = layer_tensors(membranes_list, "membranes_list");
  const auto n = static_cast<size_t>(spike_sum.numel());
  if (spikes.size() != n || membranes.size() != n)
    qalix::raise(PyExc_ValueError,
                 "update_layer_stats: the accumulator holds " + std::to_string(n) +
                     " layers, got " + std::to_string(spikes.size()) + " spike and " +
                     std::to_string(membranes.size()) + " membrane tensors");
  std::vector<double> numel(n);
  for (size_t i = 0; i < n; ++i) numel[i] = static_cast<double>(spikes[i].numel());
  spike_sum.add_(layer_sums(spikes, spike_sum.device()));
  membrane_sum.add_(layer_sums(membranes, membrane_sum.device()));
  count.add_(at::tensor(numel, at::TensorOptions().dtype(at::kDouble)));
}

py::dict finalize_layer_stats(py::handle stats, const std::string& prefix) {
  py::dict out;
  if (stats.is_none()) return out;  // a pass without batches
  require_stats(stats);
  const at::Tensor count = stat(stats, count_key());
  const at::Tensor rate = (stat(stats, spike_sum_key()).cpu() / count).contiguous();
  const at::Tensor membrane = (stat(stats, membrane_sum_key()).cpu() / count).contiguous();
  const double* r = rate.data_ptr<double>();
  const double* v = membrane.data_ptr<double>();
  for (int64_t i = 0; i < rate.numel(); ++i) {
    const std::string layer = prefix + "/layer" + std::to_string(i);
    out[py::str(layer + "/rate")] = r[i];
    out[py::str(layer + "/membrane")] = v[i];
  }
  return out;
}

}  // namespace

QALIX_MODULE(_metrics, m) {
  qalix::def(m, "init_layer_stats(spikes_list, device=None)",
             [](py::handle spikes_list, py::handle device) {
               return init_layer_stats(spikes_list, device);
             },
             "A new accumulator for the layers of spikes_list (a list or tuple of per-layer "
             "spike tensors).  Its sums live on `device` (default: the device of the first "
             "spike tensor).");
  qalix::def(m, "update_layer_stats(stats, spikes_list, membranes_list)",
             [](py::handle stats, py::handle spikes, py::handle membranes) {
               update_layer_stats(stats, spikes, membranes);
             },
             "Add one batch's spike and membrane tensors (one per layer, as at "
             "init_layer_stats) to the accumulator, in place.");
  qalix::def(m, "finalize_layer_stats(stats, prefix: str = 'train') -> dict",
             [](py::handle stats, py::handle prefix) {
               qalix::require_exact(prefix, "prefix", &PyUnicode_Type);
               return finalize_layer_stats(stats, prefix.cast<std::string>());
             },
             "The pass's mean firing rate and mean membrane potential of every layer, under "
             "'<prefix>/layer<i>/rate' and '<prefix>/layer<i>/membrane' (i counts from 0).  "
             "An accumulator of None (a pass without batches) gives an empty dict.");
}
