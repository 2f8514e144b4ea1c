// Z7v1 chip constants: network-size limit, weight range, synapse transfer, neuron
// constants and consumption figures, as six small dataclass records.
//
// The tensor defaults are made once, here at import, and are the field defaults
// themselves: every record built without that argument holds the very same tensor, so
// all Z7v1 layers of a process share one `C`, one `vt`, one `fo`, ...
#include "qalix/native.h"

namespace py = pybind11;
using qalix::Field;

namespace {

// A 0-dim float32 CPU tensor without gradient, the decimal value rounded to float32.
py::object scalar_f32(double value) { return py::cast(at::scalar_tensor(value, at::kFloat)); }

}  // namespace

QALIX_MODULE(consts, m) {
  m.doc() = "Physical and architectural constants of the Z7v1 chip.";
  qalix::from_import(m, "dataclasses", {"dataclass"});
  qalix::import_as(m, "torch");

  qalix::make_dataclass(m, "NetConstraints", {{"max_total_neurons", "int", py::int_(256)}},
                        "Network-size limit of one Z7v1 network.");

  qalix::make_dataclass(m, "QuantParams",
                        {{"bits", "int", py::int_(5)},
                         {"w_min", "float", py::float_(-0.9)},
                         {"w_max", "float", py::float_(0.9)}},
                        "Bit width and programmable weight range of the Z7v1 synapses.");

  qalix::make_dataclass(m, "SynapticParams",
                        {{"m", "torch.Tensor", scalar_f32(22.3)},
                         {"b", "torch.Tensor", scalar_f32(0.0)},
                         {"fo", "torch.Tensor", scalar_f32(24.2312)},
                         {"to", "torch.Tensor", scalar_f32(2.8501)},
                         {"stddv", "torch.Tensor", scalar_f32(4.0)}},
                        "Z7v1 synapse transfer: dV = m*w + b, and Q = fo*W - to*W**3.");

  qalix::make_dataclass(m, "HWParams",
                        {{"C", "torch.Tensor", scalar_f32(100.0)},
                         {"_vth", "torch.Tensor", scalar_f32(0.0252)},
                         {"vt", "torch.Tensor", scalar_f32(0.204)}},
                        "Z7v1 neuron constants: capacitance scale, leak scale and threshold (V).");

  py::dict layer_ns;
  layer_ns["no_spike_cons"] = py::float_(1.2e-07);
  layer_ns["spike_cons"] = py::float_(2e-12);
  qalix::make_dataclass(m, "LayerConsumptionParams", {}, "Z7v1 neuron consumption constants.",
                        layer_ns);

  py::dict synapse_ns;
  synapse_ns["synapse_dynamic_energy"] = py::float_(2e-13);
  synapse_ns["synapse_static_power"] = py::float_(1e-12);
  qalix::make_dataclass(m, "SynapseConsumptionParams", {}, "Z7v1 synapse consumption constants.",
                        synapse_ns);
}
