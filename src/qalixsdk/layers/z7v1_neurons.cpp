// The first chip generation, Z7v1: its neuron layer and its synapse.
//
// Z7v1Layer: the membrane is charged by input charge / C and discharged by a leak that
// saturates with the membrane, Vleak * (1 - exp(-0.9 mem / vth)), with Vleak = Ileak dt / C
// and Ileak = (2/3) vt C / tau; it spikes strictly above vt and is reset to zero.  Leak
// currents can be redrawn from measured mismatch before every pass, a recurrent layer's
// charge matrix can get Gaussian noise, and set_pltemperature switches to soft PL spikes.
// One CPU step at a time (forward_serial, state kept) or a whole [B, T, N] sequence
// through the Z7v1 kernels (forward_gpu).
//
// Z7v1Synapse: input times Q = fo W - to W^3 (W optionally fake-quantized) plus optional
// Gaussian mismatch.
#include "snn/hw_module.h"

#include <cmath>

namespace {

// A named array rather than a string literal, so that its address can be a template argument of
// hw::forward_serial and hw::def_synapse_paths, which carry this message.
constexpr const char kPrepare[] =
    "Before feeding data you have to prepare the network (net_setup(self) inside the forward "
    "pass of the module).";

// Holds only the attribute names that this file adds. The others used below, such as vt, vth, dt,
// vleak, q_syn, dsp, topology and mismatch_on, come from hw::Names.
struct V1Names : hw::Names {
  Name c{"_C"}, free_mem{"_free_mem"}, pl_temperature{"pl_temperature"}, calib{"calib"},
      ileak{"_Ileak"}, ileak_mismatch{"_Ileak_mismatch"}, q_mismatch{"Q_syn_mismatch"},
      stddev{"stddev"}, threads{"_threads"}, target{"target_device"}, knots{"knots"},
      slope0{"slope0"}, slopes_k{"slopesK"};
};
// Function-local statics are initialized once and thread-safely on first call. The object is
// allocated and never deleted, so the reference stays valid for the whole process and no
// destructor runs at exit.
const V1Names& v1() {
  static const V1Names* n = new V1Names();
  return *n;
}

// ------------------------------------------------------------------ leak and mismatch

// Ileak = (2/3 vt) C / tau per neuron, then the leak per step from it.
void set_taus(py::handle self, py::handle taus) {
  const V1Names& n = v1();
  py::object t = global("cast_to_tensor")(taus, self.attr("n_neurons"), "tau");
  // Worked example with vt = 0.3, C = 1e-12 and tau = 0.01: scaled_vt is 0.2 and Ileak is 0.2e-12
  // / 0.01 = 2e-11.
  py::object scaled_vt = num::mul(py::float_(2.0 / 3.0), attr(self, n.vt));
  py::setattr(self, n.ileak, num::div(num::mul(scaled_vt, attr(self, n.c)), t));
  // Must follow the assignment to _Ileak, because compute_vleak reads it. Continuing the example
  // with dt = 1e-3, Vleak = 2e-11 * 1e-3 / 1e-12 = 0.02, which is (2/3) vt dt / tau.
  self.attr("compute_vleak")();
}

// Vleak = Ileak dt / C from the drawn currents when there are any, on target_device
// (contiguous float32 there for the kernels), then the stability check.
void compute_vleak(py::handle self) {
  const V1Names& n = v1();
  py::object source = attr(self, n.ileak_mismatch);
  // _Ileak_mismatch stays None from construction until apply_mismatch draws it, so the nominal
  // currents are used until then.
  if (source.is_none()) source = attr(self, n.ileak);
  at::Tensor v = num::div(num::mul(source, attr(self, n.dt)), attr(self, n.c)).cast<at::Tensor>();
  const at::Device dev = target_of(self);
  // Only a target_device equal to the string "cuda" gets the float32 conversion. Any other target
  // just moves v to dev and keeps its dtype.
  const bool gpu = attr(self, n.target).equal(py::str("cuda"));
  py::setattr(self, n.vleak, obj(gpu ? layers::to_f32(v, dev) : v.to(dev)));
  // Runs on every Vleak change, so each mismatch redraw is checked again.
  self.attr("_warn_dt_taus_ratio")();
}

// The step's Jacobian at an empty membrane is 1 - Vleak 0.9 / vth; |J| < 1 needs
// dt / tau below 2 vth / (0.6 vt).  Warns (never refuses) when the largest effective
// dt / tau is above that.
void warn_dt_taus_ratio(py::handle self) {
  const V1Names& n = v1();
  // Receives the Vleak tensor and vt as a number, and returns nullopt when the leak is within the
  // limit.
  auto test = [&](const at::Tensor& vleak, double vt) -> std::optional<hw::Instability> {
    py::object vth = attr(self, n.vth);
    py::object limit = num::div(num::mul(py::float_(2.0), vth), py::float_(vt * 0.6));
    // Since Vleak = (2/3) vt dt / tau, dividing by (2/3) vt gives each neuron's effective dt /
    // tau. With vt = 0.3 and a largest Vleak of 0.02, worst is 0.1.
    py::float_ worst(at::div(vleak, vt * 2.0 / 3.0).max().item<double>());
    // The comparison is strict, so a ratio exactly at the limit gives no warning. For example, vth
    // = 0.01 and vt = 0.3 give a limit of 0.02 / 0.18 ≈ 0.111.
    if (!num::compare(worst, limit, Py_GT)) return std::nullopt;
    py::float_ peak(vleak.max().item<double>());
    // The Jacobian at mem = 0 for the largest leak. With vth = 0.01, a peak of 0.02 gives 1 - 1.8
    // = -0.8 and would not warn. A peak of 0.03 gives worst = 0.15 and J = -1.7.
    return hw::Instability{worst, limit, num::sub(py::float_(1.0), num::mul(peak, num::div(py::float_(0.9), vth)))};
  };
  // Passes the test, the attribute names of Vleak and vt, and the hint text to
  // hw::check_stability.
  hw::check_stability(self, "Z7Layer", n.vleak, n.vt, test,
                      "Gradients can overflow to NaN during BPTT. Increase taus or use a NaN "
                      "guard (clip_grad_norm + skip step if grad_norm is not finite).");
}

// Gaussian noise of the charge matrix built from `weight`, with the object's stddev, drawn
// on the CPU and kept in the non-persistent buffer Q_syn_mismatch (created, with a notice,
// at the first draw; overwritten in place afterwards).
void draw_charge_mismatch(py::handle self, const char* weight) {
  const V1Names& n = v1();
  py::object stddev = attr(self, n.stddev);
  // Without a stddev nothing is drawn, and any earlier Q_syn_mismatch is left as it is.
  if (stddev.is_none()) return;
  const at::Tensor w = qalix::tensor_attr(self, py::str(weight));
  // Drawn with the weight's shape in torch's default dtype on the CPU, scaled, and only then moved
  // to the target device.
  py::object noise = num::mul(obj(at::randn(w.sizes())), stddev).attr("to")(py::cast(target_of(self)));
  py::object current = attr(self, n.q_mismatch);
  // The buffer was registered as None, so the first draw assigns through nn.Module's setattr. That
  // keeps it a registered, non-persistent buffer.
  if (current.is_none()) {
    qalix::log_info(qalix::get_logger(""), "Synapse mismatch at stddev = " + qalix::str(stddev) +
                                               " has now been enabled");
    py::setattr(self, n.q_mismatch, noise);
  } else {
    // The copy is in place and unrecorded by autograd, so the buffer object that charge_transfer
    // adds keeps its identity. copy_ needs the noise to match the buffer's shape.
    c10::NoGradGuard no_grad;
    current.cast<at::Tensor>().copy_(noise.cast<at::Tensor>());
  }
}

// Leak currents drawn afresh from the nominal ones (never from an earlier draw), then
// the charge-matrix noise.
void layer_apply_mismatch(py::handle self) {
  const V1Names& n = v1();
  // Draws afresh from the nominal _Ileak. The following compute_vleak picks up the draw because
  // _Ileak_mismatch is no longer None.
  if (qalix::truth(attr(self, n.mismatch_on))) {
    hw::sample_mismatch(self, n.ileak, n.ileak_mismatch);
    self.attr("compute_vleak")();
  }
  // A feed-forward layer keeps stddev at None from construction, so this returns at once there.
  draw_charge_mismatch(self, "recurrent_weights");
}

// Q = fo W - to W^3 (+ the mismatch, unquantized).
py::object charge_transfer(py::handle self, const at::Tensor& weight) {
  // fo and to come from the object's dsp attribute. For example, W = 0.5, fo = 1 and to = 0.1 give
  // Q = 0.5 - 0.0125 = 0.4875.
  py::object dsp = attr(self, v1().dsp);
  py::object w = obj(weight);
  py::object q = num::sub(num::mul(dsp.attr("fo"), w),
                          num::mul(dsp.attr("to"), num::pow(w, py::int_(3))));
  py::object mismatch = attr(self, v1().q_mismatch);
  // The noise is added after the cubic, so it is neither quantized nor passed through fo and to.
  return mismatch.is_none() ? q : num::add(q, mismatch);
}

void layer_build_q(py::handle self) {
  // A feed-forward layer has no recurrent charge matrix, and q_syn is left untouched.
  if (!hw::is_rc(self)) return;
  // Uses the recurrent weights as returned by hw::quantized, plus any mismatch from
  // charge_transfer.
  at::Tensor q = charge_transfer(self, hw::quantized(self, "recurrent_weights")).cast<at::Tensor>();
  // Stored as float32 on target_device, the form the GPU kernels read.
  py::setattr(self, v1().q_syn, obj(layers::to_f32(q, target_of(self))));
}

// ------------------------------------------------------------------ construction

void layer_init(py::handle self, py::handle n_neurons, py::handle taus, py::handle dt,
                py::handle ileak_mismatch, py::handle spike_grad, py::handle layer_topology,
                py::handle init, py::handle lif_threshold, py::handle quantization_bit,
                py::handle stddev, py::handle device, py::handle detach_reset) {
  // The thread count defaults to 256. The returned flags tell whether init and lif_threshold were
  // passed; they are used below to build the weights or reject the arguments.
  const hw::Defaults given = hw::start_layer(self, "_threads", py::int_(256), layer_topology, init,
                                              lif_threshold);

  // dt and n_neurons must be stored before set_taus at the end, which reads n_neurons through
  // cast_to_tensor and dt through compute_vleak.
  hw::store(self, {{"detach_reset", detach_reset},
                   {"_free_mem", py::bool_(false)},
                   {"ileak_mismatch", ileak_mismatch},
                   {"spike_grad", spike_grad},
                   {"layer_topology", layer_topology},
                   {"dt", dt},
                   {"n_neurons", n_neurons}});
  hw::make_records(self);
  // vt and C must exist before set_taus uses them. _vth, C and vt each come from a fresh HWParams
  // instance.
  hw::store(self, {{"_vth", py::object(global("HWParams")().attr("_vth"))},
                   {"_C", py::object(global("HWParams")().attr("C"))},
                   {"_Ileak_mismatch", py::none()},
                   {"_vt", py::object(global("HWParams")().attr("vt"))},
                   {"stddev", py::none()}});
  // Returns whether the GPU path was chosen, which decides the forward binding below.
  const bool gpu = hw::store_device(self, device, "Z7v1Layer");

  // Only a recurrent layer gets recurrent weights, a charge-noise stddev and a quantizer. A
  // feed-forward layer refuses quantization_bit, stddev, init and lif_threshold when they are
  // given.
  if (layers::topology_is(layer_topology, "RC")) {
    hw::make_recurrent_weights(self, n_neurons, py::reinterpret_borrow<py::object>(init),
                               py::reinterpret_borrow<py::object>(lif_threshold), given.init, given.lif_threshold);
    py::setattr(self, "stddev", stddev);
    hw::make_quantizer(self, quantization_bit);
  } else {
    hw::reject_ff_arguments(quantization_bit, stddev, !given.init, !given.lif_threshold);
  }
  hw::reset(self);
  // Computes _Ileak and Vleak and runs the first stability check. It needs every constant stored
  // above.
  self.attr("set_taus")(taus);
  // Non-persistent, so it is left out of state_dict. It must exist before build_Q or
  // apply_mismatch reads it; until a draw it is None and adds nothing.
  self.attr("register_buffer")("Q_syn_mismatch", py::none(), py::arg("persistent") = false);
  if (gpu) {
    hw::bind_forward(self, "forward_gpu");
    // compute_vleak already placed Vleak on target_device. Here it is made float32 on
    // hw::gpu_device() explicitly for the kernels.
    py::setattr(self, "Vleak", obj(layers::to_f32(tensor_of(self, v1().vleak), hw::gpu_device())));
  } else {
    hw::bind_forward(self, "forward_serial");
  }
}

// Soft PL spikes from now on: a fresh calibrator and the temperature buffer.
void set_pltemperature(py::handle self, py::handle pl_temperature) {
  // 0 would give NaN spikes, a negative temperature an inverted gradient.
  const double value = qalix::as_double(pl_temperature);
  // NaN and infinities fail isfinite. The whole validation runs before anything is assigned, so a
  // rejected value leaves the layer unchanged.
  if (!std::isfinite(value) || value <= 0.0)
    qalix::raise(PyExc_ValueError, "pl_temperature must be a finite positive number, got " +
                                       qalix::repr(pl_temperature));
  // A tensor argument is detached and copied to the CPU, with copy forced. Anything else goes
  // through torch.tensor on the CPU.
  py::object temperature =
      THPVariable_Check(pl_temperature.ptr())
          ? obj(hw::tensor(pl_temperature).detach().to(at::kCPU, false, true))
          : qalix::torch_module().attr("tensor")(pl_temperature, py::arg("device") = "cpu");
  // Checked again as stored: 1e39 becomes inf and 1e-50 becomes 0 in a float32 buffer.
  const at::Tensor stored = temperature.cast<at::Tensor>();
  // Checks every element of the stored tensor, after any narrowing to the buffer's dtype.
  if (!at::logical_and(at::isfinite(stored), stored > 0).all().item<bool>())
    qalix::raise(PyExc_ValueError, "pl_temperature must be a finite positive number, got " +
                                       qalix::repr(pl_temperature) + " (stored as " +
                                       qalix::str(py::float_(stored.item<double>())) + " in " +
                                       qalix::str(py::cast(stored.scalar_type())) + ")");
  // A fresh calibrator on each call, replacing any earlier one and its learned parameters.
  py::object calib = global("PLAdjuster")(self.attr("n_neurons"),
                                          py::arg("device") = py::cast(target_of(self)));
  py::setattr(self, "calib", calib);
  self.attr("register_buffer")("pl_temperature", temperature);
}

// ------------------------------------------------------------------ CPU step

// The PL step as one node, when the calibrator is the kit's own, called as it is, and the
// temperature a number or a one-value tensor without gradient.
std::optional<py::tuple> pl_fused_step(py::handle self, const hw::StepStart& s, snn::Reset reset,
                                       std::optional<double> c, const at::Tensor& vleak,
                                       py::handle temperature) {
  const V1Names& n = v1();
  // Cached on first use and never released, like the names above.
  static const py::object* pl_class = new py::object(global("PLAdjuster"));
  py::object calib = attr(self, n.calib);
  // Only a calibrator whose exact type is PLAdjuster is fused; a subclass falls back to the
  // generic path. The fused path also needs C as a plain number.
  if (!c || Py_TYPE(calib.ptr()) != reinterpret_cast<PyTypeObject*>(pl_class->ptr())) return std::nullopt;
  py::dict fields = calib.attr("__dict__");
  // A forward set on the instance would be bypassed by the fused node, so such calibrators take
  // the generic path.
  if (fields.contains("forward")) return std::nullopt;
  const at::Tensor t = temperature.cast<at::Tensor>();
  const std::optional<double> vth = layers::constant(attr(self, n.vth));
  // The fused node takes the temperature and vth as plain numbers. A multi-value or
  // gradient-carrying temperature, or a vth that is not a constant, falls back.
  if (t.numel() != 1 || t.requires_grad() || !vth) return std::nullopt;
  const snn::StepRule rule{snn::Membrane::kLeak, reset, false, {snn::Surrogate::kFastSigmoid, 1.0},
                           *vth, c};
  const snn::PlTensors pl{qalix::tensor_attr(calib, py::str("slope0")),
                          qalix::tensor_attr(calib, n.slopes_k), qalix::tensor_attr(calib, py::str("bias")),
                          qalix::tensor_attr(calib, n.knots)};
  const auto out = snn::pl_step(rule, {s.input, s.mem, s.prev_spk, s.recurrent, vleak, tensor_of(self, n.vt), {}},
                                pl, t.item<double>());
  // pl_step may decline the inputs; the caller then uses the generic formulas.
  if (!out) return std::nullopt;
  py::tuple step = hw::finish_step(s.state, obj(std::get<0>(*out)), std::get<1>(*out));
  // The same (spk, mem) as finish_step returns, with the calibrated z appended.
  return py::make_tuple(step[0], step[1], obj(std::get<2>(*out)));
}

py::tuple layer_step(py::handle self, py::handle input_charge) {
  const V1Names& n = v1();
  hw::StepStart s = hw::start_step(self, qalix::as_tensor(input_charge, "input_charge"));
  const at::Tensor vleak = tensor_of(self, n.vleak);
  // With _free_mem set, the membrane is never reset after a spike.
  const bool free_mem = qalix::truth(attr(self, n.free_mem));
  // PL mode is recognised by the presence of pl_temperature, which only set_pltemperature
  // registers.
  py::object temperature = qalix::find_attr(self, n.pl_temperature);
  const std::optional<double> c = layers::constant(attr(self, n.c));
  const snn::Reset reset = free_mem ? snn::Reset::kNone : snn::Reset::kScale;
  if (!temperature) {
    // The fused step needs a constant C and a rule that hw::leak_rule accepts; either failing
    // leads to the generic path below.
    const auto rule = c ? hw::leak_rule(self, reset, c) : std::nullopt;
    if (rule)
      if (auto out = hw::fused_step(s, *rule, vleak, tensor_of(self, n.vt))) return *out;
  } else if (auto out = pl_fused_step(self, s, reset, c, vleak, temperature)) {
    return *out;
  }
  // Any other surrogate, calibrator or tensors: the formulas one operation at a time.
  at::Tensor new_mem = hw::leak_and_integrate(s.mem, vleak, attr(self, n.vth), hw::total_input(s),
                                              attr(self, n.c));  // input / C
  // The spike decision is taken relative to vt, so it fires where rel_mem > 0.
  const at::Tensor rel_mem = at::sub(new_mem, tensor_of(self, n.vt));
  if (!temperature) {
    // spike_grad's output is both the spike returned and the reset factor.
    py::object spk = attr(self, n.spike_grad)(obj(rel_mem));
    if (!free_mem) {
      at::Tensor rst = spk.cast<at::Tensor>();
      // With detach_reset, the reset keeps its value but passes no gradient.
      if (qalix::truth(attr(self, n.detach_reset))) rst = rst.detach();
      // mem * (1 - spk): with a 0/1 spike, a firing neuron drops to 0 and the others keep their
      // value.
      new_mem = at::mul(new_mem, at::rsub(rst, 1));
    }
    return hw::finish_step(s.state, spk, new_mem);
  }
  // PL: z = calib(rel_mem) - calib(0), zero where rel_mem is; the hard spike's value with
  // the gradient of sigmoid(z / T); the reset carries that gradient.
  py::object calibrate = attr(self, n.calib).attr("forward");
  // Subtracting calib(0) makes z exactly 0 at the threshold. For example, calib(0) = 0.3 and
  // calib(0.05) = 0.8 give z = 0.5.
  const at::Tensor z0 = calibrate(obj(at::zeros_like(rel_mem))).cast<at::Tensor>();
  const at::Tensor z = at::sub(calibrate(obj(rel_mem)).cast<at::Tensor>(), z0);
  // With T = 0.1, z = 0.5 gives p = sigmoid(5) ≈ 0.993.
  const at::Tensor p = at::sigmoid(at::div(z, temperature.cast<at::Tensor>()));
  const at::Tensor binary = at::gt(rel_mem, 0).to(at::kFloat);
  // Straight-through: the forward value is the hard 0/1 spike, and the gradient is that of p.
  const at::Tensor spk = at::add(p, at::sub(binary, p).detach());
  // detach_reset is not consulted in PL mode, so the reset always carries the spike's gradient.
  if (!free_mem) new_mem = at::mul(new_mem, at::rsub(spk, 1));
  py::tuple out = hw::finish_step(s.state, obj(spk), new_mem);
  return py::make_tuple(out[0], out[1], obj(z));
}

// ------------------------------------------------------------------ GPU path

py::tuple layer_forward_gpu(py::handle self, py::handle input_charge) {
  layers::require_cuda_here("Z7v1Layer.forward_gpu");
  const V1Names& n = v1();
  // A one-step [B, N] input is accepted as well as [B, T, N].
  py::object x = obj(hw::gpu_sequence(qalix::as_tensor(input_charge, "input_charge"), false));
  py::object vleak = attr(self, n.vleak);
  py::object detach = attr(self, n.detach_reset);
  py::object threads = attr(self, n.threads);
  // The topology selects the kernels: the feed-forward ones take no Q_syn.
  const bool ff = layers::topology_is(attr(self, n.topology), "FF");
  py::object temperature_buffer = qalix::find_attr(self, n.pl_temperature);
  if (!temperature_buffer) {
    // The spike surrogate is passed to the kernels as the two values in code.
    auto code = hw::encoded_surrogate(self);
    if (ff)
      return hw::spikes_first(
          global("AGradFF").attr("apply")(x, vleak, code[0], code[1], detach, threads), 2);
    return hw::spikes_first(global("AGradRC").attr("apply")(x, vleak, code[0], code[1], detach,
                                                            threads, attr(self, n.q_syn)),
                            2);
  }
  // The raw calibrator parameters: the kernels apply the softplus themselves.
  py::object calib = attr(self, n.calib);
  // The knots are flattened to one dimension and, like the slopes, made contiguous for the
  // kernels.
  py::object knots = obj(qalix::tensor_attr(calib, n.knots).view(-1).contiguous());
  py::object slope0 = obj(qalix::tensor_attr(calib, n.slope0).contiguous());
  py::object slopes_k = obj(qalix::tensor_attr(calib, n.slopes_k).contiguous());
  // item() needs a one-element buffer. The kernels receive the temperature as a Python float.
  py::float_ temperature(temperature_buffer.cast<at::Tensor>().item<double>());
  if (ff)
    return hw::spikes_first(global("AGradFFPL").attr("apply")(x, vleak, slope0, slopes_k, knots,
                                                              temperature, detach, threads),
                            3);
  return hw::spikes_first(global("AGradRCPL").attr("apply")(x, vleak, attr(self, n.q_syn), slope0,
                                                            slopes_k, knots, temperature, detach,
                                                            threads),
                          3);
}

void layer_to_gpu(py::handle self) {
  const V1Names& n = v1();
  // Returns whether the layer is recurrent, and hands that to to_gpu_finish.
  const bool rc = hw::to_gpu_start(self, "Z7v1Layer.to_gpu");
  const at::Device dev = hw::gpu_device();
  py::setattr(self, n.vleak, obj(layers::to_f32(tensor_of(self, n.vleak), dev)));
  layers::move_attr(self, "Q_syn_mismatch", dev);
  py::object temperature = qalix::find_attr(self, n.pl_temperature);
  // The calibrator's tensors and the temperature buffer move only once PL mode has been switched
  // on.
  if (temperature && !temperature.is_none()) {
    py::object calib = qalix::find_attr(self, n.calib);
    if (calib && !calib.is_none()) layers::move_module_tensors(calib, dev);
    layers::move_attr(self, "pl_temperature", dev);
  }
  hw::to_gpu_finish(self, rc);
  // The drawn leak currents move too, so a later compute_vleak finds them on the device.
  layers::move_attr(self, "_Ileak_mismatch", dev);
}

// ------------------------------------------------------------------ synapse

void synapse_init(py::handle self, py::handle nb_inputs, py::handle nb_outputs,
                  py::handle quantization_bit, py::handle stddev, py::handle init,
                  py::handle lif_threshold, py::handle device) {
  hw::synapse_start(self, quantization_bit, nb_inputs, nb_outputs);
  // Registered as None and non-persistent, as in the layer. It must exist before build_Q or
  // apply_mismatch reads it.
  self.attr("register_buffer")("Q_syn_mismatch", py::none(), py::arg("persistent") = false);
  hw::make_quantizer(self, quantization_bit);
  py::setattr(self, "stddev", stddev);
  const bool gpu = hw::store_device(self, device, "Z7v1Synapse");
  // The weight is made last, once the device and the quantizer are in place.
  hw::synapse_weight(self, gpu, init, lif_threshold);
}

void synapse_build_q(py::handle self) {
  py::object q = charge_transfer(self, hw::quantized(self, "weight"));
  // Unlike the layer's Q_syn, this is only moved to target_device: it is not converted to float32
  // or made contiguous.
  py::setattr(self, v1().q_syn, q.attr("to")(py::cast(target_of(self))));
}

}  // namespace

QALIX_MODULE(z7v1_neurons, m) {
  m.doc() = "Neuron layer and synapse of the Z7v1 chip.";
  py::object nn = hw::start_module(m, "qalixsdk.backend.Z7.consts");
  qalix::import_as(m, "logging");
  qalix::import_as(m, "warnings");
  // Imports into this module's namespace, where the global(...) lookups above find names such as
  // PLAdjuster and the AGrad kernel classes.
  qalix::from_import(m, "qalixsdk.backend.Z7.mismatch", {"_sample_mismatch"});
  qalix::from_import(m, "qalixsdk.layers.ext.hw.z7_autograd",
                     {"AGradFF", "AGradFFPL", "AGradRC", "AGradRCPL"});
  qalix::from_import(m, "qalixsdk.layers.ext.common", {"encode_surrogate"});
  qalix::from_import(m, "qalixsdk.layers.PLAdjuster", {"PLAdjuster"});

  // ---------------------------------------------------------------- Z7v1Layer
  Class layer(m, "Z7v1Layer", py::make_tuple(m.attr("SpikeStats"), nn.attr("Module")),
              "Z7v1 neuron layer (feed-forward or recurrent).\n\n"
              "Each step: mem += input / C - Vleak * (1 - exp(-0.9 mem / vth)), floored at 0;\n"
              "a spike where mem > vt, then mem = 0. Vleak = Ileak dt / C with Ileak =\n"
              "(2/3) vt C / tau, optionally redrawn from measured mismatch on every pass.\n"
              "`forward` runs one CPU step ([B, N], state kept) or a whole GPU sequence\n"
              "([B, T, N], no kept state). set_pltemperature switches to soft PL spikes.");
  // Class attributes that mark the family and kind of the hardware module.
  layer.attr("hw_family", py::str("z7v1")).attr("hw_module_kind", py::str("layer"));
  layer
      .def("__init__(self, n_neurons, taus, dt, ileak_mismatch=False, spike_grad=fast_sigmoid(), "
           "layer_topology='FF', init: InitSpec = _UNSET, "
           "lif_threshold: Union[float, int, torch.Tensor] = _UNSET, quantization_bit=None, "
           "stddev=None, device='cpu', detach_reset=False)",
           &layer_init)
      .def("set_pltemperature(self, pl_temperature)", &set_pltemperature,
           "Switch to soft PL spikes: a fresh zero calibrator `calib` and the buffer\n"
           "`pl_temperature` (a finite positive number; ValueError otherwise, nothing changed).")
      .def("apply_mismatch(self)", &layer_apply_mismatch,
           "Redraw the leak currents from the nominal ones (with ileak_mismatch) and the\n"
           "recurrent charge noise (with a stddev).")
      .def("build_Q(self)", &layer_build_q,
           "Recurrent layer: Q_syn = fo W - to W^3 (+ Q_syn_mismatch), W the (fake-quantized)\n"
           "recurrent weights, contiguous float32 on target_device. Feed-forward: nothing.")
      .def("compute_vleak(self)", &compute_vleak,
           "Vleak = Ileak dt / C from the drawn leak currents if any, else the nominal ones;\n"
           "then the stability check.")
      .def("_warn_dt_taus_ratio(self)", &warn_dt_taus_ratio,
           "Warn when the largest dt / tau makes the step's Jacobian at mem = 0 exceed 1 in\n"
           "magnitude (gradients can grow through time).")
      .def("forward_ff(self, input_charge)", &layer_step,
           "One CPU time step without the preparation check; returns (spk, mem), or\n"
           "(spk, mem, z) in PL mode.")
      .def("forward_serial(self, input_charge)", &hw::forward_serial<kPrepare, &layer_step>,
           "One CPU time step of input charge [B, N] (or [N]); returns (spk, mem), or\n"
           "(spk, mem, z) in PL mode. A recurrent layer must be prepared (net_setup) first.")
      .def("forward_gpu(self, input_charge)", &layer_forward_gpu,
           "The whole sequence [B, T, N] (or one step [B, N]) through the Z7v1 kernels, from a\n"
           "zero state; returns (spk, mem), or (spk, mem, z) in PL mode, each [B, T, N] float32.");
  hw::def_state_methods(layer);
  layer.def("set_taus(self, taus)", &set_taus,
           "New time constants (seconds; one number or one per neuron): the nominal leak\n"
           "currents and the leak per step, then the stability check.")
      .def("to_gpu(self)", &layer_to_gpu,
           "Move the layer to the GPU path (parameters keep their identity); returns None.");
  // Records the bound forward_ff function in hw::own_forward_ff().
  hw::own_forward_ff() = layer.function("forward_ff");

  // ---------------------------------------------------------------- Z7v1Synapse
  Class synapse(m, "Z7v1Synapse", py::make_tuple(nn.attr("Module")),
                "Z7v1 synapse array: input [B, nb_inputs] times Q_syn = fo W - to W^3 (+ optional\n"
                "Gaussian mismatch), W the weight [nb_inputs, nb_outputs], optionally\n"
                "fake-quantized.");
  synapse.attr("hw_family", py::str("z7v1")).attr("hw_module_kind", py::str("synapse"));
  synapse
      .def("__init__(self, nb_inputs, nb_outputs, quantization_bit=None, stddev=None, "
           "init: InitSpec = nn.init.xavier_uniform_, "
           "lif_threshold: Union[float, int, torch.Tensor] = 1.0, device='cpu')",
           &synapse_init)
      .def("build_Q(self)", &synapse_build_q,
           "Q_syn = fo W - to W^3 (+ Q_syn_mismatch), W the (fake-quantized) weight.")
      .def("apply_mismatch(self)",
           [](py::handle self) { draw_charge_mismatch(self, "weight"); },
           "With a stddev: redraw the Gaussian noise added to Q_syn.");
  // The synapse forward paths carry the same preparation message as the layer.
  hw::def_synapse_paths<kPrepare>(synapse);
  synapse.def("to_gpu(self)",
           [](py::handle self) {
             // The f32 flag is off, so Q_syn_mismatch moves to the GPU in its current dtype.
             hw::synapse_to_gpu(self, "Z7v1Synapse.to_gpu", {"Q_syn_mismatch"}, /*f32=*/false);
           },
           "Move the synapse to the GPU path (the weight keeps its identity); returns None.");
}
