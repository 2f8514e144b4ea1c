// The second chip generation, Z7v2: its neuron layer and its synapse.
//
// Z7v2Layer: time constants are snapped to the chip's eight calibrated leak profiles; the
// leak per step is slope * dt and saturates with the membrane, Vleak * (1 - exp(-0.9 mem /
// vth)); the membrane receives potential increments directly, spikes strictly above its
// neuron's threshold Vt and then drops by Vt + 0.022 V, floored at 0.  Slopes and
// thresholds can be redrawn from their device spread before every pass.  One CPU step at
// a time (forward_serial, state kept) or a whole [B, T, N] sequence through the Z7v2
// kernels (forward_gpu).
//
// Z7v2Synapse: input times Q = fo W (W optionally fake-quantized): membrane-potential
// increments, not charge.
//
// The arithmetic is in core.h/core.cpp beside this file; here are the classes as Python
// sees them, the attribute reads and writes and the checks.
#include "snn/hw_module.h"

#include "core.h"

namespace {

// kPrepare is an array rather than a pointer so that it can be a template argument to
// hw::forward_serial and hw::def_synapse_paths. kPrepareGpu is only raised directly.
constexpr const char kPrepare[] = "Before feeding data you have to do net_setup(self).";
constexpr const char* kPrepareGpu = "Before feeding data you have to net_setup(self).";
constexpr const char* kNoExtension =
    "Z7v2 GPU extension is not available. Compile z8_kernels_hip / z8_kernels_cuda first.";
using z7v2::kRefractoryBias;

// These are the Python attribute names this layer reads and writes, added to the shared hw::Names.
// "Vt" holds the threshold in force (drawn or nominal), while vt_mean holds the scalar mean the
// nominal thresholds start from.
struct Z7v2Names : hw::Names {
  Name vt_mean{"_vt_mean"}, vt_mismatch{"_vt_mismatch"}, base_slope{"_base_slope"},
      slope_mismatch{"_slope_mismatch"}, profile_ids{"profile_ids"}, taus{"taus"},
      threshold{"Vt"}, reset_drop{"reset_drop"}, refractory_bias{"refractory_bias"},
      threads{"threads"}, n_neurons{"n_neurons"};
};
const Z7v2Names& names() {
  // The object is heap-allocated and never deleted, so the returned reference stays valid for the
  // whole process and no destructor runs at exit.
  static const Z7v2Names* n = new Z7v2Names();
  return *n;
}

// A number or tensor attribute as a tensor operand: the tensor itself, a number wrapped
// as Python wraps it for tensor arithmetic.
at::Tensor operand(py::handle value) {
  // A plain number becomes a wrapped-number tensor. z7v2::stability checks for this flag to
  // reproduce Python's number-over-tensor arithmetic.
  if (THPVariable_Check(value.ptr())) return hw::tensor(value);
  return qalix::number(qalix::as_double(value));
}

// Q_syn = fo W on target_device, W the weight `weight` (fake-quantized with a bit width).
void build_gain_transfer(py::handle self, const char* weight) {
  // fo comes from the dsp attribute's "fo" tensor. The product overwrites any earlier Q_syn.
  const at::Tensor fo = qalix::tensor_attr(attr(self, names().dsp), py::str("fo"));
  py::setattr(self, names().q_syn, obj(z7v2::gain_transfer(fo, hw::quantized(self, weight), target_of(self))));
}

// ------------------------------------------------------------------ profiles and mismatch

at::Tensor sample_threshold_variability(py::handle n_neurons, py::handle device, py::handle dtype) {
  // HWParams is called afresh on each lookup, so the statistics are read at draw time rather than
  // cached.
  auto stat = [](const char* field) { return py::object(global("HWParams")().attr(field)); };
  py::module_ torch = qalix::torch_module();
  py::object sampled = torch.attr("normal")(stat("THRESHOLD_MEAN"), stat("THRESHOLD_STD"),
                                            py::make_tuple(n_neurons), py::arg("device") = device,
                                            py::arg("dtype") = dtype);
  // Clamping bounds every drawn threshold to [THRESHOLD_MIN, THRESHOLD_MAX]. This means values can
  // pile up at either bound when the spread is wide.
  return torch.attr("clamp")(sampled, py::arg("min") = stat("THRESHOLD_MIN"),
                             py::arg("max") = stat("THRESHOLD_MAX"))
      .cast<at::Tensor>();
}

// Each neuron gets the supported profile nearest to its time constant; any drawn
// mismatch is dropped until the next pass.
void set_taus(py::handle self, py::handle taus) {
  const Z7v2Names& n = names();
  const at::Tensor t = global("cast_to_tensor")(taus, attr(self, n.n_neurons), "tau").cast<at::Tensor>();
  // snap_taus_to_supported returns three values, unpacked in order: profile ids, base slopes and
  // the snapped taus.
  auto snapped = qalix::unpack(
      global("snap_taus_to_supported")(obj(t), py::arg("device") = py::cast(t.device())), 3);
  // detach().clone() gives each stored attribute its own storage with no autograd history from the
  // snapping.
  auto kept = [](const py::object& v) { return obj(v.cast<at::Tensor>().detach().clone()); };
  // Clearing both mismatch attributes makes compute_vleak and compute_threshold fall back to the
  // profiles' slopes and the nominal thresholds until apply_mismatch draws again.
  hw::store(self, {{"profile_ids", kept(snapped[0])},
                   {"_base_slope", kept(snapped[1])},
                   {"taus", kept(snapped[2])},
                   {"_slope_mismatch", py::none()},
                   {"_vt_mismatch", py::none()}});
  // These must run after the store above, because both read the attributes it just wrote.
  self.attr("compute_vleak")();
  self.attr("compute_threshold")();
  // The stability check reads dt, so it is skipped while dt is not yet set.
  if (qalix::has_attr(self, n.dt)) self.attr("_warn_dt_taus_ratio")();
}

// Vleak = slope dt, the drawn slopes when there are any.
void compute_vleak(py::handle self) {
  const Z7v2Names& n = names();
  py::object slope = attr(self, n.slope_mismatch);
  // A drawn slope (set by apply_mismatch) takes precedence over the profile's base slope.
  if (slope.is_none()) slope = attr(self, n.base_slope);
  // dt may be a number or a tensor. operand turns either into a tensor operand, so the product
  // broadcasts per neuron or as a scalar.
  const at::Tensor vleak = z7v2::leak_per_step(hw::tensor(slope), operand(attr(self, n.dt)), target_of(self));
  py::setattr(self, n.vleak, obj(vleak));
}

// Vt = the drawn thresholds when there are any, else the nominal ones; reset_drop =
// Vt + refractory_bias.
void compute_threshold(py::handle self) {
  const Z7v2Names& n = names();
  py::object vt = attr(self, n.vt_mismatch);
  if (vt.is_none()) vt = attr(self, n.vt);
  const at::Tensor threshold = z7v2::threshold(vt.cast<at::Tensor>(), target_of(self));
  py::setattr(self, n.threshold, obj(threshold));
  // refractory_bias is read from the attribute each time, so changing it takes effect at the next
  // compute_threshold. Example: Vt = 0.5 with the default bias gives reset_drop = 0.522.
  const at::Tensor drop = z7v2::reset_drop(threshold, operand(attr(self, n.refractory_bias)));
  py::setattr(self, n.reset_drop, obj(drop));
}

// Slopes and thresholds drawn afresh (slopes first) with ileak_mismatch, else cleared.
void apply_mismatch(py::handle self) {
  const Z7v2Names& n = names();
  // When the flag is off, previously drawn values are cleared, so the layer returns to its nominal
  // slopes and thresholds.
  if (qalix::truth(attr(self, n.mismatch_on))) {
    // Slopes are drawn before thresholds. With a fixed seed, this order decides which random
    // numbers each one receives.
    hw::sample_mismatch(self, n.profile_ids, n.slope_mismatch);
    // Thresholds are drawn on the target device as float32, one per neuron.
    py::setattr(self, n.vt_mismatch,
                global("sample_threshold_variability")(attr(self, n.n_neurons),
                                                       py::arg("device") = py::cast(target_of(self)),
                                                       py::arg("dtype") = global("torch").attr("float32")));
  } else {
    hw::store(self, {{"_slope_mismatch", py::none()}, {"_vt_mismatch", py::none()}});
  }
  // Recomputing here is what makes the new draws (or their removal) visible to the forward paths.
  self.attr("compute_vleak")();
  self.attr("compute_threshold")();
}

// Warns when dt / tau of the fastest neuron makes the step's Jacobian at mem = 0 fall
// below -1 (nominal threshold, snapped taus; mismatch plays no part).
void warn_dt_taus_ratio(py::handle self) {
  const Z7v2Names& n = names();
  // The lambda yields an Instability only when the limit is exceeded. Otherwise it yields nullopt,
  // and check_stability stays silent.
  auto test = [&](const at::Tensor& taus, double vt) -> std::optional<hw::Instability> {
    const z7v2::Stability s =
        z7v2::stability(taus, vt, qalix::as_double(attr(self, n.vth)), operand(attr(self, n.dt)));
    if (!s.unstable) return std::nullopt;
    return hw::Instability{py::float_(s.worst), py::float_(s.limit), py::float_(s.j_at_zero)};
  };
  // check_stability is given the names of the snapped taus and of the nominal threshold mean, plus
  // the test above. The warning text is emitted as written.
  hw::check_stability(self, "Z8Layer", n.taus, n.vt_mean, test,
                      "Z8 neurons spend >67% of time quiescent, so gradients can overflow to "
                      "NaN within a few BPTT epochs. Increase taus or use a NaN guard "
                      "(clip_grad_norm + skip step if grad_norm is not finite).");
}

void build_q(py::handle self) {
  // Only a recurrent layer has a recurrent weight to turn into Q_syn. For a feed-forward layer,
  // build_Q changes nothing.
  if (hw::is_rc(self)) build_gain_transfer(self, "recurrent_weights");
}

// ------------------------------------------------------------------ construction

void layer_init(py::handle self, py::handle n_neurons, py::handle taus, py::handle dt,
                py::handle ileak_mismatch, py::handle spike_grad, py::handle layer_topology,
                py::handle init, py::handle lif_threshold, py::handle quantization_bit,
                py::handle device, py::handle detach_reset, py::handle threads) {
  // Defaults records whether init and lif_threshold were supplied by the caller. The RC and FF
  // branches below depend on this.
  const hw::Defaults given = hw::start_layer(self, "threads", threads, layer_topology, init,
                                              lif_threshold);

  // dt and n_neurons must be stored before set_taus, because compute_vleak and the stability check
  // read them.
  hw::store(self, {{"detach_reset", detach_reset},
                   {"ileak_mismatch", ileak_mismatch},
                   {"spike_grad", spike_grad},
                   {"layer_topology", layer_topology},
                   {"dt", dt},
                   {"n_neurons", n_neurons}});
  hw::make_records(self);
  const double mean = py::float_(global("HWParams")().attr("THRESHOLD_MEAN"));
  // Both mismatch attributes start as None, so the first compute_vleak and compute_threshold use
  // nominal values.
  hw::store(self, {{"_vth", py::object(global("HWParams")().attr("_vth"))},
                   {"_vt_mean", obj(at::scalar_tensor(mean, at::kFloat))},
                   {"profile_ids", py::none()},
                   {"_base_slope", py::none()},
                   {"_slope_mismatch", py::none()},
                   {"_vt_mismatch", py::none()},
                   {"refractory_bias", py::float_(kRefractoryBias)}});
  // store_device returns whether the GPU path was chosen. That choice selects the forward function
  // bound at the end.
  const bool gpu = hw::store_device(self, device, "Z7v2Layer");
  const at::Device dev = target_of(self);
  py::float_ vt_mean(tensor_of(self, names().vt_mean).item<double>());
  // The scalar mean is expanded by cast_to_tensor into the per-neuron nominal thresholds stored as
  // _vt.
  const at::Tensor vt = global("cast_to_tensor")(vt_mean, n_neurons, "vt").cast<at::Tensor>().to(dev);
  py::setattr(self, "_vt", obj(vt));
  // This initial reset_drop is replaced by compute_threshold when set_taus runs below.
  py::setattr(self, "reset_drop", obj(at::add(vt, kRefractoryBias).to(dev)));

  // Only RC layers receive recurrent weights and a quantizer. For FF layers, the arguments that
  // only apply to RC are passed to reject_ff_arguments.
  if (layers::topology_is(layer_topology, "RC")) {
    hw::make_recurrent_weights(self, n_neurons, py::reinterpret_borrow<py::object>(init),
                               py::reinterpret_borrow<py::object>(lif_threshold), given.init, given.lif_threshold);
    hw::make_quantizer(self, quantization_bit);
  } else {
    hw::reject_ff_arguments(quantization_bit, py::handle(), !given.init, !given.lif_threshold);
  }
  // The state is reset before set_taus, so the layer has its state in place when the tau-dependent
  // quantities are computed.
  hw::reset(self);
  // Called through the Python attribute, so a subclass override of set_taus also runs during
  // construction.
  self.attr("set_taus")(taus);
  hw::bind_forward(self, gpu ? "forward_gpu" : "forward_serial");
}

// ------------------------------------------------------------------ CPU step

py::tuple layer_step(py::handle self, py::handle input_dv) {
  const Z7v2Names& n = names();
  hw::StepStart s = hw::start_step(self, qalix::as_tensor(input_dv, "input_dv"));
  const at::Tensor vleak = tensor_of(self, n.vleak);
  // The fused kernel is tried only when a leak rule exists for drop reset and fused_step accepts
  // the tensors. An empty result falls through to the step-by-step formulas below.
  if (const auto rule = hw::leak_rule(self, snn::Reset::kDrop))
    if (auto out = hw::fused_step(s, *rule, vleak, tensor_of(self, n.threshold), tensor_of(self, n.reset_drop)))
      return *out;
  // Any other surrogate or tensors: the formulas one operation at a time.
  at::Tensor new_mem = hw::leak_and_integrate(s.mem, vleak, attr(self, n.vth), hw::total_input(s));
  // The spike condition is measured relative to the threshold in force, so a drawn Vt shifts it
  // per neuron.
  const at::Tensor rel_mem = new_mem - tensor_of(self, n.threshold);
  // The spikes come from the surrogate function, which carries the gradient. The reset below is
  // computed separately from the hard comparison.
  py::object spk = attr(self, n.spike_grad)(obj(rel_mem));
  new_mem = z7v2::after_spikes(new_mem, rel_mem, tensor_of(self, n.reset_drop),
                               qalix::truth(attr(self, n.detach_reset)));
  return hw::finish_step(s.state, spk, new_mem);
}

// ------------------------------------------------------------------ GPU path

py::tuple layer_forward_gpu(py::handle self, py::handle input_dv) {
  // The GPU path is refused unless CUDA is available here, before any extension check.
  layers::require_cuda_here("Z7v2Layer.forward_gpu");
  // The module import sets both names to None together when the extension is missing. Testing both
  // is enough to detect that.
  if (global("AGradFF").is_none() || global("encode_surrogate").is_none())
    qalix::raise(PyExc_ImportError, kNoExtension);
  const Z7v2Names& n = names();
  py::object x = obj(hw::gpu_sequence(qalix::as_tensor(input_dv, "input_dv"), true));
  py::object vleak = attr(self, n.vleak), vt = attr(self, n.threshold);
  // The surrogate is passed to the kernels as two encoded values, code[0] and code[1].
  auto code = hw::encoded_surrogate(self);
  py::object detach = attr(self, n.detach_reset), threads = attr(self, n.threads);
  // A feed-forward layer needs no Q_syn. Only the recurrent kernel takes q as an extra argument.
  if (layers::topology_is(attr(self, n.topology), "FF"))
    return hw::spikes_first(
        global("AGradFF").attr("apply")(x, vleak, vt, code[0], code[1], detach, threads), 2);
  py::object q = qalix::find_attr(self, n.q_syn);
  // Q_syn exists only after build_Q, so a recurrent layer that was never prepared stops here.
  if (!q) qalix::raise(PyExc_RuntimeError, kPrepareGpu);
  return hw::spikes_first(
      global("AGradRC").attr("apply")(x, vleak, vt, code[0], code[1], detach, threads, q), 2);
}

void layer_to_gpu(py::handle self) {
  const Z7v2Names& n = names();
  // to_gpu_start reports whether the layer is recurrent. That value decides below whether Q_syn is
  // handed on.
  const bool rc = hw::to_gpu_start(self, "Z7v2Layer.to_gpu");
  const at::Device dev = hw::gpu_device();
  // The nominal thresholds are moved as float32, so the recomputed Vt is float32 on the GPU.
  py::setattr(self, n.vt, obj(layers::to_f32(tensor_of(self, n.vt), dev)));
  layers::move_attr(self, "profile_ids", dev);
  for (const char* name : {"_base_slope", "_slope_mismatch", "_vt_mismatch"})
    layers::move_attr(self, name, dev, /*f32=*/true);
  // Vleak, Vt and reset_drop are rebuilt from the moved inputs, not moved themselves, so they are
  // consistent with the new device.
  self.attr("compute_vleak")();
  self.attr("compute_threshold")();
  // Passes true only for a recurrent layer that already has Q_syn.
  hw::to_gpu_finish(self, rc && qalix::find_attr(self, n.q_syn));
}

// ------------------------------------------------------------------ synapse

void synapse_init(py::handle self, py::handle nb_inputs, py::handle nb_outputs,
                  py::handle quantization_bit, py::handle init, py::handle lif_threshold,
                  py::handle device) {
  // The order matters: the quantizer and the device are set before the weight is created on them.
  hw::synapse_start(self, quantization_bit, nb_inputs, nb_outputs);
  hw::make_quantizer(self, quantization_bit);
  const bool gpu = hw::store_device(self, device, "Z7v2Synapse");
  hw::synapse_weight(self, gpu, init, lif_threshold);
}

}  // namespace

QALIX_MODULE(z7v2_neurons, m) {
  m.doc() = "Neuron layer and synapse of the Z7v2 chip.";
  // start_module imports the shared pieces and returns the object whose Module attribute both
  // classes inherit from.
  py::object nn = hw::start_module(m, "qalixsdk.backend.Z8.consts");
  qalix::from_import(m, "qalixsdk.backend.Z8.leakage", {"snap_taus_to_supported", "_sample_mismatch"});
  // The GPU functions and the surrogate encoder come as one group: without either, all
  // three are None and the GPU path reports the missing extension.
  try {
    qalix::from_import(m, "qalixsdk.layers.ext.hw.z8_autograd", {"AGradFF", "AGradRC"});
    qalix::from_import(m, "qalixsdk.layers.ext.common", {"encode_surrogate"});
  } catch (py::error_already_set& e) {
    // Only a missing module is tolerated. Any other error during import propagates and fails the
    // module load.
    if (!e.matches(PyExc_ImportError)) throw;
    // All three names are set to None together, even if one import succeeded. This keeps
    // layer_forward_gpu's check consistent.
    for (const char* name : {"AGradFF", "AGradRC", "encode_surrogate"}) m.attr(name) = py::none();
  }

  qalix::def(m, "sample_threshold_variability(n_neurons, device='cpu', dtype=torch.float32)",
             &sample_threshold_variability,
             "Per-neuron firing thresholds drawn from the chip's spread: normal with the\n"
             "records' THRESHOLD_MEAN and THRESHOLD_STD, clamped to [THRESHOLD_MIN,\n"
             "THRESHOLD_MAX]; [n_neurons] of `dtype` on `device`.");

  // ---------------------------------------------------------------- Z7v2Layer
  Class layer(m, "Z7v2Layer", py::make_tuple(m.attr("SpikeStats"), nn.attr("Module")),
              "Leak: Vleak = slope * dt, the slope one of the supported calibrated leak profiles,\n"
              "optionally perturbed by mismatch.\n"
              "Synapse: dV = fo * weight, so a synapse delivers membrane-potential increments.");
  // hw_family and hw_module_kind are class attributes, so they are readable without an instance.
  layer.attr("hw_family", py::str("z7v2")).attr("hw_module_kind", py::str("layer"));
  layer
      .def("__init__(self, n_neurons, taus, dt, ileak_mismatch=False, spike_grad=fast_sigmoid(), "
           "layer_topology='FF', init: InitSpec = _UNSET, "
           "lif_threshold: Union[float, int, torch.Tensor] = _UNSET, quantization_bit=None, "
           "device='cpu', detach_reset=False, threads=256)",
           &layer_init)
      .def("apply_mismatch(self)", &apply_mismatch,
           "With ileak_mismatch: draw leak slopes from each neuron's profile and thresholds\n"
           "from their spread; without: clear them. Then Vleak, Vt and reset_drop.")
      .def("compute_threshold(self)", &compute_threshold,
           "Vt = the drawn thresholds if any, else the nominal ones; reset_drop = Vt + 0.022.")
      .def("build_Q(self)", &build_q,
           "Recurrent layer: Q_syn = fo W, W the (fake-quantized) recurrent weights,\n"
           "contiguous float32 on target_device. Feed-forward: nothing.")
      .def("compute_vleak(self)", &compute_vleak,
           "Vleak = slope * dt, the drawn slopes if any, else the profiles' slopes.")
      .def("forward_ff(self, input_dv)", &layer_step,
           "One CPU time step without the preparation check; returns (spk, mem).")
      .def("forward_gpu(self, input_dv)", &layer_forward_gpu,
           "The whole sequence [B, T, N] ([B, N] or [N]: T = 1) through the Z7v2 kernels, from\n"
           "a zero state; returns (spk, mem), each [B, T, N] float32.")
      .def("forward_serial(self, input_dv)", &hw::forward_serial<kPrepare, &layer_step>,
           "One CPU time step of input increments [B, N] (or [N]); returns (spk, mem). A\n"
           "recurrent layer must be prepared (net_setup) first.");
  // def_state_methods adds the shared state-handling methods between the two groups of
  // definitions.
  hw::def_state_methods(layer);
  layer.def("set_taus(self, taus)", &set_taus,
           "Snap new time constants (seconds; one number or one per neuron) to the supported\n"
           "leak profiles, drop the drawn mismatch, recompute Vleak, Vt and reset_drop, and\n"
           "check stability.")
      .def("_warn_dt_taus_ratio(self)", &warn_dt_taus_ratio,
           "Warn when the largest dt / tau makes the step's Jacobian at mem = 0 fall below -1\n"
           "(gradients can grow through time).")
      .def("to_gpu(self)", &layer_to_gpu,
           "Move the layer to the GPU path (parameters keep their identity); returns None.");
  // The bound forward_ff function is recorded in hw::own_forward_ff, so shared code can recognise
  // this layer's own step function.
  hw::own_forward_ff() = layer.function("forward_ff");

  // ---------------------------------------------------------------- Z7v2Synapse
  py::dict synapse_ns;
  // __doc__ is set to None in the namespace so that the class is created with no docstring.
  synapse_ns["__doc__"] = py::none();
  Class synapse(m, "Z7v2Synapse", py::make_tuple(nn.attr("Module")), "", synapse_ns);
  synapse.attr("hw_family", py::str("z7v2")).attr("hw_module_kind", py::str("synapse"));
  synapse
      .def("__init__(self, nb_inputs, nb_outputs, quantization_bit=None, "
           "init: InitSpec = nn.init.xavier_uniform_, "
           "lif_threshold: Union[float, int, torch.Tensor] = 1.0, device='cpu')",
           &synapse_init)
      .def("build_Q(self)",
           [](py::handle self) { build_gain_transfer(self, "weight"); },
           "Q_syn = fo W, W the (fake-quantized) weight, contiguous float32 on target_device.");
  // The synapse's forward paths come from the shared template, with kPrepare as the message raised
  // before preparation.
  hw::def_synapse_paths<kPrepare>(synapse);
  synapse.def("to_gpu(self)",
           [](py::handle self) { hw::synapse_to_gpu(self, "Z7v2Synapse.to_gpu", {}, /*f32=*/true); },
           "Move the synapse to the GPU path (the weight keeps its identity); returns None.");
}
