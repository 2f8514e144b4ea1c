// Running spike-rate statistics for neuron layers.
//
// SpikeStats is a mixin listed before nn.Module among a layer's bases.  It keeps a switch,
// an option dict and two 0-dim accumulators (non-persistent buffers): the sum of the spike
// values fed since the last reset and the number of observations (elements) fed.
#include "qalix/native.h"

#include <torch/csrc/autograd/python_variable.h>

namespace py = pybind11;

namespace {

using qalix::tensor_attr;
using qalix::truth;

const qalix::Name kEnabled("_metrics_enabled"), kCfg("_metrics_cfg"), kCount("_spk_count"),
    kObs("_n_obs");

// The counter, moved to `device` (the buffer entry is replaced when it moves).
at::Tensor counter_on(py::handle self, py::handle name, const c10::Device& device) {
  at::Tensor t = tensor_attr(self, name);
  if (t.device() != device) {
    t = t.to(device);
    py::setattr(self, name, py::cast(t));
  }
  return t;
}

void update_metrics(py::handle self, py::handle spk_obj) {
  if (!truth(self.attr(kEnabled))) return;
  py::object cfg = self.attr(kCfg);
  if (!truth(cfg.attr("get")("track_spike_rate", true))) return;
  const bool per_neuron = truth(cfg.attr("get")("per_neuron", false));
  if (!THPVariable_Check(spk_obj.ptr()))
    qalix::raise(PyExc_TypeError, "spk must be a Tensor, got " + qalix::type_text(spk_obj));
  const at::Tensor& spk = THPVariable_Unpack(spk_obj.ptr());

  c10::NoGradGuard no_grad;
  // Half-precision sums stop counting exactly past 2048: accumulate those in float32.
  const auto sum_all = [&](auto&&... dim) {
    if (spk.scalar_type() == at::kHalf || spk.scalar_type() == at::kBFloat16)
      return at::sum(spk, dim..., at::kFloat);
    return at::sum(spk, dim...);
  };
  at::Tensor spikes;
  double observations;
  if (per_neuron) {
    if (spk.dim() == 0)
      qalix::raise(PyExc_IndexError, "Dimension specified as 0 but tensor has no dimensions");
    // The accumulators hold totals only: a per-neuron sum would not fit them.
    if (spk.dim() > 1)
      qalix::raise(PyExc_RuntimeError,
                   "per-neuron spike counting is not supported: the spike counters hold "
                   "totals only, but 'per_neuron' is set and the spike tensor has " +
                       std::to_string(spk.dim()) +
                       " dimensions; disable 'per_neuron' or feed a 1-D spike tensor");
    spikes = sum_all(at::IntArrayRef{0}, /*keepdim=*/false);
    observations = static_cast<double>(spk.size(0));
  } else {
    spikes = sum_all();
    observations = static_cast<double>(spk.numel());
  }
  at::Tensor count = counter_on(self, kCount, spk.device());
  at::Tensor n_obs = counter_on(self, kObs, spk.device());
  count.add_(spikes);
  n_obs.add_(observations);
}

}  // namespace

QALIX_MODULE(SpikeStats, m) {
  qalix::Class cls(m, "SpikeStats", py::tuple(),
                   "Running spike-rate counter for a neuron layer (a mixin placed before "
                   "nn.Module among the layer's bases).\n\n"
                   "enable_metrics switches counting on or off, reset_metrics clears the "
                   "counters, _update_metrics_nograd adds a spike tensor and get_metrics "
                   "reads the running rate (spikes per observed element).");
  py::object type = cls.type();
  cls.def("__init__(self)", [type](py::handle self) {
       qalix::call_super(type, self, "__init__");
       py::setattr(self, kEnabled, py::bool_(false));
       py::dict cfg;
       cfg["track_spike_rate"] = true;
       cfg["per_neuron"] = false;
       py::setattr(self, kCfg, cfg);
       const auto zero = [] {
         return py::cast(at::scalar_tensor(0.0, at::TensorOptions().dtype(c10::get_default_dtype())));
       };
       self.attr("register_buffer")(py::handle(kCount), zero(), py::arg("persistent") = false);
       self.attr("register_buffer")(py::handle(kObs), zero(), py::arg("persistent") = false);
     }, "Counting off, default options, zero counters.")
      .def(
          "enable_metrics(self, enabled=True, **cfg)",
          [](py::handle self, py::handle enabled, py::dict cfg) {
            py::setattr(self, kEnabled, py::bool_(truth(enabled)));
            self.attr(kCfg).attr("update")(cfg);
            return py::reinterpret_borrow<py::object>(self);
          },
          "Switch counting on or off and merge options into the counting options; "
          "returns self.")
      .def(
          "reset_metrics(self)",
          [](py::handle self) {
            tensor_attr(self, kCount).zero_();
            tensor_attr(self, kObs).zero_();
          },
          "Zero both counters in place.")
      .def("_update_metrics_nograd(self, spk)", &update_metrics,
           "Add one spike tensor to the counters (no gradient is recorded).")
      .def(
          "get_metrics(self, detach=True)",
          [](py::handle self, py::handle detach) {
            const at::Tensor count = tensor_attr(self, kCount);
            const at::Tensor n_obs = tensor_attr(self, kObs);
            // The epsilon makes the rate 0 before anything has been counted.
            at::Tensor rate = count / (n_obs + 1e-12);
            if (truth(detach)) rate = rate.detach();
            py::dict out;
            out["spike_rate_running"] = rate;
            return out;
          },
          "{'spike_rate_running': running spike rate as a 0-dim tensor}.");
}
