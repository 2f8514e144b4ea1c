// Z7v2 chip constants, as dataclass records with the attribute names of their Z7v1
// counterparts plus the threshold statistics of the second generation.
//
// The values are placeholders of our own, not measured chip values.  Two of them are
// tied to other parts of the kit:
// - `_vth` is 0.0252 V, the leak scale the Z7v2 kernels have compiled in;
// - `vt` equals `THRESHOLD_MEAN`, and the synapse gain `fo` is small enough that a probe
//   weight of 0.01 moves the membrane by well under a percent of the threshold.
// A Z7v2 synapse delivers potential steps directly (dV = fo * w, no capacitance), so the
// weight initialiser's inverse transfer uses m = fo, b = 0 and C = 1.
#include "qalix/native.h"

namespace py = pybind11;

namespace {

constexpr double kThresholdMean = 0.2;  // V
constexpr double kSynapseGain = 0.125;  // V per unit weight

}  // namespace

QALIX_MODULE(consts, m) {
  m.doc() = "Constants of the Z7v2 chip (placeholder values).";
  qalix::from_import(m, "dataclasses", {"dataclass"});
  qalix::import_as(m, "torch");

  qalix::make_dataclass(m, "NetConstraints",
                        {{"max_total_neurons", "int", py::int_(256)},
                         {"max_hidden_neurons", "int", py::int_(64)},
                         {"max_output_neurons", "int", py::int_(128)}},
                        "Network-size limits of one Z7v2 network: all core neurons together,\n"
                        "each hidden core layer and the output core layer.");

  qalix::make_dataclass(m, "QuantParams",
                        {{"bits", "int", py::int_(5)},
                         {"w_min", "float", py::float_(-1.0)},
                         {"w_max", "float", py::float_(1.0)}},
                        "Bit width and programmable weight range of the Z7v2 synapses.");

  // One-element tensor: callers move it with .to(device, dtype=...).  Shared by every
  // record built with the default, like the Z7v1 tensors.
  py::object fo = py::cast(at::scalar_tensor(kSynapseGain, at::kFloat));
  qalix::make_dataclass(m, "SynapticParams",
                        {{"m", "float", py::float_(kSynapseGain)},
                         {"b", "float", py::float_(0.0)},
                         {"fo", "torch.Tensor", fo}},
                        "Z7v2 synapse transfer: dV = fo * w, and its inverse dV = m*w + b.");

  qalix::make_dataclass(m, "HWParams",
                        {{"C", "float", py::float_(1.0)},
                         {"_vth", "float", py::float_(0.0252)},
                         {"vt", "float", py::float_(kThresholdMean)},
                         {"THRESHOLD_MEAN", "float", py::float_(kThresholdMean)},
                         {"THRESHOLD_STD", "float", py::float_(0.01)},
                         {"THRESHOLD_MIN", "float", py::float_(0.17)},
                         {"THRESHOLD_MAX", "float", py::float_(0.23)}},
                        "Z7v2 neuron constants (volts): capacitance scale, leak scale, nominal\n"
                        "threshold and the statistics of the per-neuron threshold spread.");

  py::dict layer_ns;
  layer_ns["no_spike_cons"] = py::float_(1.0e-07);
  layer_ns["spike_cons"] = py::float_(1.5e-12);
  qalix::make_dataclass(m, "LayerConsumptionParams", {}, "Z7v2 neuron consumption constants.",
                        layer_ns);

  py::dict synapse_ns;
  synapse_ns["synapse_dynamic_energy"] = py::float_(1.5e-13);
  synapse_ns["synapse_static_power"] = py::float_(8e-13);
  qalix::make_dataclass(m, "SynapseConsumptionParams", {}, "Z7v2 synapse consumption constants.",
                        synapse_ns);
}
