// The generic leaky integrate-and-fire layer and its dense synapse.
//
// LIFLayer: N neurons whose membrane decays by a per-neuron factor per step, integrates
// the step's input, fires above a per-neuron threshold and is reset.  It runs one step at
// a time on the CPU (forward_serial, state kept between calls) or a whole [B, T, N]
// sequence through the LIF GPU kernels (forward_gpu, no kept state).  LIFSynapse: a dense
// weight [inputs, outputs] with an optional bias, optionally fake-quantized.
//
// Every move to the GPU reads the module constant `_GPU_DEVICE` at call time, so the GPU
// path can be exercised on a machine without one (the host build of the kernels accepts
// CPU tensors).
#include "snn/layer_tools.h"
#include "qalix/tensor_args.h"

namespace py = pybind11;
using at::Tensor;
using qalix::get_attr;
using qalix::global;
using qalix::Name;
using qalix::truth;
using qalix::layers::gpu_device;
using qalix::layers::topology_is;

namespace {

// Raised by LIFLayer.forward_serial for a recurrent layer that has no weight_to_use yet.
// LIFSynapse.forward_serial raises it under the same condition.
constexpr const char* kPrepareSerial =
    "Before feeding data you have to prepare the network (net_setup(self) inside the forward "
    "pass of the module).";
// Raised by LIFLayer.forward_gpu when a recurrent layer has no weight_to_use.
constexpr const char* kPrepareGpu =
    "Before feeding data you have to prepare the network (build_Q / net_setup).";

// Attribute names of the step.
const Name kState("state"), kMem("mem"), kSpk("spk"), kDecay("_d_taus"),
    kThresholds("thresholds"), kSpikeGrad("spike_grad"), kResetMem("reset_mem"),
    kWeightToUse("weight_to_use"), kTopology("layer_topology"), kDetachReset("detach_reset"),
    kFreeMem("_free_mem"), kInitialize("initialize"), kForwardFf("forward_ff");

// The class's own functions that the step reaches through an attribute (`forward_ff`,
// `reset_mem`): bound to the layer itself, they run as C++ without a round trip through
// Python; an override or a replacement is called.
struct Own {
  // Filled by the module setup from layer.function(...).release(). Each handle therefore keeps its
  // reference, and all four are empty until the module body has run.
  py::handle forward_ff, reset_sub, reset_zero, reset_none;
} own;

const Tensor& tensor(py::handle obj, const char* what) { return qalix::as_tensor(obj, what); }
Tensor tensor_attr(py::handle self, const Name& name) { return qalix::tensor_attr(self, name); }

// The topology is read from layer_topology on every call, so changing the attribute changes the
// path taken by the next step.
bool is_rc(py::handle self) { return topology_is(get_attr(self, kTopology), "RC"); }

// `device.lower()`, which must name the CPU or the GPU.
py::object checked_device(py::handle device) {
  // Lower-cased first, so "GPU" is accepted as "gpu", while a name such as "cuda" raises
  // ValueError. The lowered string is what gets stored as `device`.
  py::object dev = device.attr("lower")();
  const std::string d = qalix::str(dev);
  if (d != "cpu" && d != "gpu")
    qalix::raise(PyExc_ValueError, "Supported devices are cpu and gpu, passed " + d);
  return dev;
}

// Each call builds a new quantizer over LIF_QUANT_PARAMS, whose default range is [-1, 1].
py::object fake_quantizer(py::handle bits) {
  return global("FakeQuantize")(py::arg("bits") = bits,
                                py::arg("quant_params") = global("LIF_QUANT_PARAMS"));
}

// The comparison runs after lower(), so "Subtraction" logs nothing. Only a log line is emitted
// here.
void log_reset_notice(py::handle self) {
  py::object mech = self.attr("reset_mechanism");
  if (!mech.attr("lower")().equal(py::str("subtraction")))
    qalix::log_info(global("logger"), "Vintrel can use only subtraction mechanism for now, "
                                      "switching " + qalix::str(mech) + " to 'subtraction'");
}

// ------------------------------------------------------------------ LIFLayer

void layer_init(py::handle self, py::handle n_neurons, py::handle taus, py::handle thresholds,
                py::handle reset_mechanism, py::handle dt, py::handle spike_grad,
                py::handle layer_topology, py::handle learn_taus, py::handle learn_thresholds,
                py::handle device, py::handle init, py::handle quantization_bit,
                py::handle detach_reset) {
  // nn.Module's own __init__ must run before any attribute below is set, because assigning a
  // parameter or module to the object needs the module's registries. SpikeStats is initialised
  // next, and metrics are switched off.
  qalix::nn_module_class().attr("__init__")(self);
  global("SpikeStats").attr("__init__")(self);
  qalix::layers::check_topology(layer_topology);
  const py::object dev = checked_device(device);
  self.attr("enable_metrics")(false);

  py::setattr(self, "reset_mechanism", reset_mechanism);
  py::setattr(self, "detach_reset", detach_reset);
  // While _free_mem is true, every own reset rule returns the membrane untouched.
  py::setattr(self, "_free_mem", py::bool_(false));
  py::setattr(self, "quantization_bit", quantization_bit);
  py::setattr(self, "spike_grad", spike_grad);
  py::setattr(self, "layer_topology", layer_topology);
  const bool gpu = dev.equal(py::str("gpu"));
  py::setattr(self, "device", dev);
  py::setattr(self, "target_device", py::str(gpu ? gpu_device().str() : "cpu"));
  py::setattr(self, "dt", dt);
  py::setattr(self, "n_neurons", n_neurons);
  py::setattr(self, "thresholds", global("cast_to_tensor")(thresholds, n_neurons, "thresholds"));
  // No state yet: the first CPU step calls `initialize` to build a zero state shaped like its
  // input.
  py::setattr(self, "state", py::none());
  // set_taus reads dt and n_neurons, so both must already be set at this point.
  self.attr("set_taus")(taus);
  // The thread count handed to the LIF GPU kernels on every forward_gpu call.
  py::setattr(self, "_threads", py::int_(256));
  if (truth(learn_thresholds))
    py::setattr(self, "thresholds", qalix::layers::parameter(self.attr("thresholds")));
  // Learning wraps the decay factors _d_taus, not the time constants. A later set_taus on such a
  // layer is refused.
  if (truth(learn_taus))
    py::setattr(self, "_d_taus", qalix::layers::parameter(self.attr("_d_taus")));

  // _UNSET tells an omitted init apart from an explicit one, including None.
  const bool init_given = !init.is(global("_UNSET"));
  if (topology_is(layer_topology, "RC")) {
    // An uninitialised [N, N] tensor that init_weights fills in. It uses xavier_uniform_ when no
    // initialiser was given.
    py::object empty = global("torch").attr("empty")(py::make_tuple(n_neurons, n_neurons));
    py::setattr(self, "recurrent_weights", qalix::layers::parameter(empty));
    global("init_weights")(self, py::arg("init") = init_given
                                                       ? py::reinterpret_borrow<py::object>(init)
                                                       : global("nn").attr("init").attr("xavier_uniform_"));
    // Only a recurrent layer gets a fake quantizer, and build_Q applies it to recurrent_weights.
    if (!quantization_bit.is_none()) py::setattr(self, "fake_quant", fake_quantizer(quantization_bit));
  } else if (init_given) {
    // A feed-forward layer has no recurrent matrix, so passing any initialiser is refused with
    // KeyError.
    qalix::raise(PyExc_KeyError,
                 "Passed a custom initialization for recurrent weights, but using FF topology.");
  }

  // Any other mechanism binds nothing: the CPU step refuses it, the GPU path resets by
  // subtraction whatever the mechanism.
  for (auto [mechanism, method] : {std::pair{"zero", "_reset_mem_to_zero"},
                                   std::pair{"subtraction", "_reset_mem_sub"},
                                   std::pair{"none", "_reset_mem_none"}})
    if (reset_mechanism.equal(py::str(mechanism))) py::setattr(self, "reset_mem", self.attr(method));

  // The forward method is rebound on the instance. Only thresholds are moved here; forward_gpu
  // converts _d_taus and thresholds to float32 on the GPU device on every call.
  if (gpu) {
    qalix::layers::require_cuda_here("LIFLayer");
    log_reset_notice(self);
    py::setattr(self, "forward", self.attr("forward_gpu"));
    qalix::layers::move_attr(self, "thresholds", gpu_device());
  } else {
    py::setattr(self, "forward", self.attr("forward_serial"));
  }
}

void layer_set_taus(py::handle self, py::handle taus) {
  // taus is broadcast to n_neurons values and held as float32.
  const Tensor t =
      tensor(global("cast_to_tensor")(taus, self.attr("n_neurons"), "tau"), "taus").to(at::kFloat);
  const py::object dt = self.attr("dt");
  Tensor decay;
  if (THPVariable_Check(dt.ptr())) {
    // A tensor dt divides element-wise. For example, dt = 1e-3 and tau = 0.02 give exp(-0.05) ≈
    // 0.951.
    decay = at::exp(-tensor(dt, "dt") / t).to(at::kFloat);
  } else {
    const std::optional<double> step = qalix::real_number(dt);
    // real_number yields nothing for any value that is not a real number, and a TypeError follows.
    if (!step)
      qalix::raise(PyExc_TypeError, "dt must be a number or a tensor, got " + qalix::type_text(dt));
    // The number is spread over a tensor shaped like the taus before dividing, so the decay has
    // one factor per neuron.
    decay = at::exp(at::full_like(t, -*step) / t);
  }
  // A learnt decay is a registered parameter, which refuses a plain tensor: assign it first
  // so that a refused call leaves `taus` as it was.
  py::setattr(self, "_d_taus", py::cast(decay));
  py::setattr(self, "taus", py::cast(t));
}

// The three reset rules; `mem` comes back unchanged (the same object) where the rule
// leaves it.
template <bool kToZero>
py::object reset(py::handle self, py::handle mem, py::handle spk) {
  // While the membrane is free, the rule is skipped and the same object comes back.
  if (truth(get_attr(self, kFreeMem))) return py::reinterpret_borrow<py::object>(mem);
  Tensor s = tensor(spk, "spk");
  // Detached, the spikes feed the reset without passing any gradient through it.
  if (truth(get_attr(self, kDetachReset))) s = s.detach();
  const Tensor& u = tensor(mem, "mem");
  // addcmul with -1 gives u - s * c. Subtraction uses c = thresholds, so u = 1.3, th = 1.0 and s =
  // 1 give 0.3. Reset to zero uses c = u, so u(1 - s) gives 0 for the same values.
  return py::cast(at::addcmul(u, s, kToZero ? u : tensor_attr(self, kThresholds), -1));
}

py::object reset_none(py::handle, py::handle mem, py::handle) {
  return py::reinterpret_borrow<py::object>(mem);
}

// reset_mem(u, spk), the layer's own rule run directly.
py::object apply_reset(py::handle self, py::handle u, py::handle spk) {
  // reset_mem is set only for 'zero', 'subtraction' or 'none', so any other mechanism stops the
  // CPU step here.
  py::object fn = qalix::find_attr(self, kResetMem);
  if (!fn)
    qalix::raise(PyExc_ValueError,
                 "reset_mechanism must be 'subtraction', 'zero' or 'none' to run on the CPU, "
                 "passed " + qalix::str(self.attr("reset_mechanism")));
  // The layer's own rules run directly. Anything else, such as a replaced reset_mem, is called
  // through Python with (u, spk).
  if (qalix::is_own_method(fn, self, own.reset_sub)) return reset<false>(self, u, spk);
  if (qalix::is_own_method(fn, self, own.reset_zero)) return reset<true>(self, u, spk);
  if (qalix::is_own_method(fn, self, own.reset_none)) return reset_none(self, u, spk);
  return fn(u, spk);
}

// The layer's own reset rule as the fused step names it, or nothing for a replaced one.
std::optional<snn::Reset> own_reset(py::handle self) {
  py::object fn = qalix::find_attr(self, kResetMem);
  // Returns nothing when reset_mem is missing or replaced, which sends layer_forward_ff down the
  // generic path.
  if (!fn) return std::nullopt;
  const bool free = truth(get_attr(self, kFreeMem));
  // A free membrane maps to kNone, matching reset<>, which leaves mem unchanged in that case.
  if (qalix::is_own_method(fn, self, own.reset_sub)) return free ? snn::Reset::kNone : snn::Reset::kSubtract;
  if (qalix::is_own_method(fn, self, own.reset_zero)) return free ? snn::Reset::kNone : snn::Reset::kToZero;
  if (qalix::is_own_method(fn, self, own.reset_none)) return snn::Reset::kNone;
  return std::nullopt;
}

py::tuple layer_forward_ff(py::handle self, py::handle x_obj) {
  py::object state = get_attr(self, kState);
  if (state.is_none()) {
    // Reached through the attribute, so an overriding `initialize` builds the state.
    get_attr(self, kInitialize)(x_obj);
    state = get_attr(self, kState);
  }
  Tensor x = tensor(x_obj, "x");
  // state is indexed by "mem" and "spk", and both are required to be tensors.
  const Tensor v = tensor(state[kMem], "state['mem']");
  const Tensor s = tensor(state[kSpk], "state['spk']");
  // An undefined tensor stands for "no recurrent weights", both in neuron_step's arguments and in
  // the generic path below.
  const Tensor w = is_rc(self) ? tensor_attr(self, kWeightToUse) : Tensor();
  // The whole step as one node when the surrogate, the reset rule and the tensors allow.
  if (const auto surrogate = qalix::layers::known_surrogate(get_attr(self, kSpikeGrad)))
    if (const auto reset = own_reset(self)) {
      const snn::StepRule rule{snn::Membrane::kDecay, *reset, truth(get_attr(self, kDetachReset)), *surrogate};
      // neuron_step can decline and return nothing, in which case the generic path below runs.
      if (const auto out = snn::neuron_step(
              rule, {x, v, s, w, tensor_attr(self, kDecay), tensor_attr(self, kThresholds), Tensor()})) {
        const py::object spk = py::cast(out->first), mem = py::cast(out->second);
        // The state is updated in place, so the same dict holds the new membrane and spikes.
        state[kMem] = mem;
        state[kSpk] = spk;
        return py::make_tuple(spk, mem);
      }
    }
  // Recurrent input: the previous step's spikes [B, N] times weight_to_use [N, N], added to this
  // step's input.
  if (w.defined()) x = x + at::matmul(s, w);
  // u = v * d + x, in one pass (fused multiply-add where the CPU kernel has one).
  const py::object u = py::cast(at::addcmul(x, v, tensor_attr(self, kDecay)));
  // The surrogate receives the distance above threshold, u - thresholds.
  const py::object spk = get_attr(self, kSpikeGrad)(py::cast(tensor(u, "u") - tensor_attr(self, kThresholds)));
  const py::object mem = apply_reset(self, u, spk);
  state[kMem] = mem;
  state[kSpk] = spk;
  return py::make_tuple(spk, mem);
}

py::object layer_forward_serial(py::handle self, py::handle x) {
  if (is_rc(self) && !qalix::find_attr(self, kWeightToUse))
    qalix::raise(PyExc_RuntimeError, kPrepareSerial);
  // A replaced forward_ff is honoured; only the class's own one runs directly in C++.
  py::object fn = qalix::find_attr(self, kForwardFf);
  if (qalix::is_own_method(fn, self, own.forward_ff)) return layer_forward_ff(self, x);
  return get_attr(self, kForwardFf)(x);
}

py::tuple layer_forward_gpu(py::handle self, const Tensor& input) {
  qalix::layers::require_cuda_here("LIFLayer.forward_gpu");
  const at::Device dev = gpu_device();
  // A single step [B, N] becomes a sequence of length one. For example, [4, 16] becomes [4, 1,
  // 16]. The input is moved, made contiguous and made float32 before the kernels see it.
  const Tensor x = (input.dim() == 2 ? input.unsqueeze(1) : input)
                       .to(at::TensorOptions().device(dev), /*non_blocking=*/true)
                       .contiguous()
                       .to(at::kFloat);
  const auto prepared = [&](py::handle t) { return qalix::layers::to_f32(tensor(t, "value"), dev); };
  const Tensor A = prepared(self.attr("_d_taus"));
  const Tensor th = prepared(self.attr("thresholds"));
  // encode_surrogate must yield exactly two items, the surrogate id and its parameter.
  const auto code = qalix::unpack(global("encode_surrogate")(self.attr("spike_grad")), 2);
  const py::object detach = self.attr("detach_reset"), threads = self.attr("_threads");
  py::object result;
  if (topology_is(self.attr("layer_topology"), "FF")) {
    result = global("LIFGradFF").attr("apply")(x, A, th, code[0], code[1], detach, threads);
  } else {
    // A recurrent layer needs weight_to_use; the raw recurrent_weights are never used here.
    const py::object w = qalix::find_attr(self, kWeightToUse);
    if (!w) qalix::raise(PyExc_RuntimeError, kPrepareGpu);
    result = global("LIFGradRC").attr("apply")(x, A, th, prepared(w), code[0], code[1], detach,
                                               threads);
  }
  // The autograd function returns (h, y). The result is reordered to (spikes, membrane), with the
  // float16 spikes cast to float32.
  const auto hy = qalix::unpack(result, 2);
  return py::make_tuple(tensor(hy[1], "y").to(at::kFloat), hy[0]);
}

void layer_initialize(py::handle self, const Tensor& input) {
  // zero_state shapes the membrane and spike state like `input`.
  py::setattr(self, "state", qalix::layers::zero_state(input));
}

void layer_reset(py::handle self) { py::setattr(self, "state", py::none()); }

void layer_build_q(py::handle self) {
  // A feed-forward layer has no recurrent matrix, so nothing is built.
  if (!is_rc(self)) return;
  py::object w = self.attr("recurrent_weights");
  // Without a bit width, weight_to_use is the parameter object itself and follows its updates.
  // With one, it is the quantizer's output at the time of this call.
  if (!self.attr("quantization_bit").is_none()) w = self.attr("fake_quant")(w);
  py::setattr(self, "weight_to_use", w);
}

// The optional fake quantizer and the effective weights follow their parameters.
void move_built_weights(py::handle self, std::initializer_list<const char*> names,
                        const at::Device& dev) {
  // A fake quantizer, if present, moves with the weights.
  if (qalix::has_attr(self, py::str("fake_quant")))
    py::setattr(self, "fake_quant", self.attr("fake_quant").attr("to")(py::cast(dev)));
  for (const char* name : names) qalix::layers::move_attr(self, name, dev);
}

void layer_to_gpu(py::handle self) {
  qalix::layers::require_cuda_here("LIFLayer.to_gpu");
  const at::Device dev = gpu_device();
  py::setattr(self, "device", py::str("gpu"));
  py::setattr(self, "target_device", py::str(dev.str()));
  log_reset_notice(self);
  // The parameters are moved in place, so the optimiser and other holders keep referring to the
  // same objects.
  qalix::layers::move_attr(self, "thresholds", dev);
  qalix::layers::move_attr(self, "_d_taus", dev);
  const bool rc = is_rc(self);
  if (rc) {
    qalix::layers::move_parameter(self.attr("recurrent_weights"), dev);
    move_built_weights(self, {"weight_to_use"}, dev);
  }
  // Any CPU state is dropped; the GPU path starts each sequence from zero.
  py::setattr(self, "state", py::none());
  py::setattr(self, "forward", self.attr("forward_gpu"));
  // Rebuilt only if it had been built before, so a quantized weight_to_use is recomputed from the
  // moved recurrent_weights.
  if (rc && qalix::has_attr(self, kWeightToUse)) self.attr("build_Q")();
}

// ------------------------------------------------------------------ LIFSynapse

void synapse_init(py::handle self, py::handle nb_inputs, py::handle nb_outputs,
                  py::handle device, py::handle use_bias, py::handle bias_learn,
                  py::handle quantization_bit, py::handle init) {
  qalix::nn_module_class().attr("__init__")(self);
  py::setattr(self, "nb_inputs", nb_inputs);
  py::setattr(self, "nb_outputs", nb_outputs);
  py::setattr(self, "quantization_bit", quantization_bit);
  const py::object dev = checked_device(device);
  const bool gpu = dev.equal(py::str("gpu"));
  // Checked before anything is allocated on the GPU.
  if (gpu) qalix::layers::require_cuda_here("LIFSynapse");
  py::setattr(self, "device", dev);
  const py::str target(gpu ? gpu_device().str() : "cpu");
  py::setattr(self, "target_device", target);
  const py::object torch = global("torch");
  // An uninitialised [nb_inputs, nb_outputs] parameter on the target device, filled by
  // init_weights.
  py::setattr(self, "weight", qalix::layers::parameter(
                                  torch.attr("empty")(nb_inputs, nb_outputs, py::arg("device") = target)));
  global("init_weights")(self, py::arg("init") = init);
  py::setattr(self, "forward", self.attr(gpu ? "forward_gpu" : "forward_serial"));
  if (truth(use_bias)) {
    py::object ones = torch.attr("ones")(nb_outputs, py::arg("device") = target);
    // Every bias starts at 0.1, so nb_outputs = 3 gives [0.1, 0.1, 0.1]. bias_learn decides
    // whether it is trained.
    py::setattr(self, "bias", qalix::layers::parameter(qalix::num::mul(ones, py::float_(0.1)),
                                                       truth(bias_learn)));
  } else {
    py::setattr(self, "bias", py::none());
  }
  if (!quantization_bit.is_none()) py::setattr(self, "fake_quant", fake_quantizer(quantization_bit));
}

void synapse_build_q(py::handle self) {
  py::object w = self.attr("weight"), b = self.attr("bias");
  // Without a bit width, weight_to_use and bias_to_use are the parameters themselves.
  if (!self.attr("quantization_bit").is_none()) {
    const py::object fq = self.attr("fake_quant");
    if (b.is_none()) {
      w = fq(w);
    } else {
      // Given a bias, the quantizer is called on both and must return a (weight, bias) pair.
      const auto wb = qalix::unpack(fq(w, b), 2);
      w = wb[0];
      b = wb[1];
    }
  }
  py::setattr(self, "weight_to_use", w);
  py::setattr(self, "bias_to_use", b);
}

Tensor synapse_forward_serial(py::handle self, const Tensor& input) {
  const py::object w = qalix::find_attr(self, kWeightToUse);
  if (!w) qalix::raise(PyExc_RuntimeError, kPrepareSerial);
  // at::mm takes 2-D input only, [B, nb_inputs].
  const Tensor out = at::mm(input, tensor(w, "weight_to_use"));
  // Whether to add a bias is decided by `bias`, but the value added is bias_to_use, so build_Q
  // must have run after the bias was set.
  if (self.attr("bias").is_none()) return out;
  return out + tensor(self.attr("bias_to_use"), "bias_to_use");
}

Tensor synapse_forward_gpu(py::handle self, const Tensor& input) {
  // The effective weights once built, else the raw parameters.
  py::object w = qalix::find_attr(self, kWeightToUse), b;
  if (w) {
    b = self.attr("bias_to_use");
  } else {
    w = self.attr("weight");
    b = self.attr("bias");
  }
  // matmul accepts any leading dimensions, [..., nb_inputs].
  const Tensor out = at::matmul(input, tensor(w, "weight"));
  if (self.attr("bias").is_none()) return out;
  return out + tensor(b, "bias");
}

void synapse_get_quant_weights(py::handle self) {
  const py::object w = self.attr("weight");
  // Replaces the data of `weight` with its quantized values through a new quantizer. The parameter
  // object stays the same.
  w.attr("data") = fake_quantizer(self.attr("quantization_bit"))(w).attr("data");
}

void synapse_to_gpu(py::handle self) {
  qalix::layers::require_cuda_here("LIFSynapse.to_gpu");
  const at::Device dev = gpu_device();
  py::setattr(self, "device", py::str("gpu"));
  py::setattr(self, "target_device", py::str(dev.str()));
  qalix::layers::move_parameter(self.attr("weight"), dev);
  qalix::layers::move_attr(self, "bias", dev);
  // weight_to_use and bias_to_use are moved as well, together with the fake quantizer.
  move_built_weights(self, {"weight_to_use", "bias_to_use"}, dev);
  py::setattr(self, "forward", self.attr("forward_gpu"));
  // If build_Q was called before, it is called again, so the effective weights are rebuilt on the
  // new device.
  if (qalix::has_attr(self, kWeightToUse)) self.attr("build_Q")();
}

}  // namespace

QALIX_MODULE(lif, m) {
  m.doc() = "The generic LIF neuron layer and its dense synapse.";
  qalix::import_as(m, "torch");
  qalix::import_as(m, "torch.nn", "nn");
  qalix::from_import(m, "qalixsdk.backend.quantization", {"FakeQuantize"});
  qalix::from_import(m, "qalixsdk.utils.param_check", {"cast_to_tensor"});
  qalix::import_all(m, "qalixsdk.surrogate");
  // Importing lif_autograd does not yet load the GPU extension.
  qalix::from_import(m, "qalixsdk.layers.ext.lif.lif_autograd", {"LIFGradFF", "LIFGradRC"});
  qalix::from_import(m, "qalixsdk.layers.ext.common", {"encode_surrogate"});
  qalix::from_import(m, "qalixsdk.layers.SpikeStats", {"SpikeStats"});
  qalix::from_import(m, "qalixsdk.init.weight_setup", {"InitSpec"});
  qalix::from_import(m, "qalixsdk.init.lif", {"init_weights"});

  qalix::basic_config(qalix::INFO, "%(asctime)s - %(name)s - %(levelname)s - %(message)s");
  m.attr("logger") = qalix::get_logger(m.attr("__name__").cast<std::string>());
  // A fresh object that no caller can pass by accident; it serves only as the constructor's
  // default for init.
  m.attr("_UNSET") = qalix::builtin("object")();
  qalix::def(m, "is_default(init)", [](py::handle init) { return init.is(global("_UNSET")); },
             "True exactly when `init` is this module's `_UNSET` object (the constructor's\n"
             "marker for an initialiser that was not given).");
  // `_require_cuda(context)` and `_GPU_DEVICE`, the device of every tensor moved to the GPU.
  qalix::layers::define_require_cuda(m);

  // The weight range of the fake quantization of LIF weights (synapse weight and bias,
  // recurrent matrix).
  py::object quant_record = qalix::make_dataclass(
      m, "LIFQuantParams", {{"w_min", "float", py::float_(-1.0)}, {"w_max", "float", py::float_(1.0)}},
      "Weight range of the fake quantization of LIF synapses and recurrent LIF layers.");
  // One shared record with the defaults w_min = -1.0 and w_max = 1.0. Every quantizer made by
  // fake_quantizer reads it.
  m.attr("LIF_QUANT_PARAMS") = quant_record();
  // A single fast_sigmoid instance, shared by every layer built with the default spike_grad.
  m.attr("_default_spike_grad") = global("fast_sigmoid")();

  // ---------------------------------------------------------------- LIFLayer
  qalix::Class layer(m, "LIFLayer", py::make_tuple(global("SpikeStats"), global("nn").attr("Module")),
                     "Leaky integrate-and-fire neuron layer (feed-forward or recurrent).\n\n"
                     "Each step the membrane decays by exp(-dt/tau), adds the input current (and, in\n"
                     "a recurrent layer, the previous spikes times the recurrent matrix), spikes where\n"
                     "it exceeds the threshold and is reset by subtraction, to zero or not at all.\n"
                     "`forward` runs one CPU step ([B, N], state kept) or a whole GPU sequence\n"
                     "([B, T, N], subtraction reset, no kept state).");
  layer
      .def("__init__(self, n_neurons, taus, thresholds, reset_mechanism, dt, "
           "spike_grad=_default_spike_grad, layer_topology='FF', learn_taus=False, "
           "learn_thresholds=False, device='cpu', init: 'InitSpec' = _UNSET, "
           "quantization_bit=None, detach_reset=False)",
           &layer_init, "Build the layer.")
      .def("set_taus(self, taus)", &layer_set_taus,
           "Replace the time constants (seconds; one number or one per neuron) and the\n"
           "per-step decay factors exp(-dt/tau). Refused (TypeError, nothing changed) on a\n"
           "layer whose decay factors are learnt.")
      .def("forward_serial(self, x)", &layer_forward_serial,
           "One CPU time step of input current x [B, N]; returns (spikes, membrane).\n"
           "A recurrent layer must have been prepared (build_Q / net_setup) first.")
      .def("forward_ff(self, x)", &layer_forward_ff,
           "One CPU time step without the preparation check; returns (spikes, membrane).")
      .def("forward_gpu(self, x)", &layer_forward_gpu,
           "The whole sequence x [B, T, N] (or one step [B, N]) through the LIF GPU kernels,\n"
           "from a zero state, with subtraction reset; returns (spikes, membrane), float32\n"
           "[B, T, N].")
      .def("initialize(self, input_)", &layer_initialize,
           "Start a sequence: state = zero membrane and spikes shaped like `input_`.")
      .def("reset(self)", &layer_reset, "Forget the state (state = None).")
      .def("reset_state(self)", &layer_reset, "Forget the state (state = None).")
      .def("build_Q(self)", &layer_build_q,
           "Recurrent layer: rebuild `weight_to_use` from `recurrent_weights` (fake-quantized\n"
           "with a bit width, else the parameter itself). Feed-forward: nothing.")
      .def("_reset_mem_sub(self, mem, spk)", &reset<false>, "Subtraction reset: mem - spk * thresholds.")
      .def("_reset_mem_to_zero(self, mem, spk)", &reset<true>, "Reset to zero: mem - spk * mem.")
      .def("_reset_mem_none(self, mem, spk)", &reset_none, "No reset: mem unchanged.")
      .def("to_gpu(self)", &layer_to_gpu,
           "Move the layer to the GPU path (parameters keep their identity); returns None.");
  // Captured once all methods are defined. The CPU step's direct paths compare against these
  // handles.
  own = {layer.function("forward_ff").release(), layer.function("_reset_mem_sub").release(),
         layer.function("_reset_mem_to_zero").release(), layer.function("_reset_mem_none").release()};

  // ---------------------------------------------------------------- LIFSynapse
  qalix::Class synapse(m, "LIFSynapse", py::make_tuple(global("nn").attr("Module")),
                       "Dense synapse of LIF networks: input [.., nb_inputs] times `weight`\n"
                       "[nb_inputs, nb_outputs], plus an optional bias, optionally fake-quantized.");
  // forward is rebound on each instance in __init__ and to_gpu, to forward_serial or forward_gpu.
  synapse
      .def("__init__(self, nb_inputs, nb_outputs, device='cpu', use_bias=False, bias_learn=False, "
           "quantization_bit=None, init: 'InitSpec' = nn.init.xavier_uniform_)",
           &synapse_init, "Build the synapse.")
      .def("build_Q(self)", &synapse_build_q,
           "Rebuild `weight_to_use` and `bias_to_use` (fake-quantized with a bit width, else\n"
           "the parameters themselves).")
      .def("forward_serial(self, input_spikes)", &synapse_forward_serial,
           "One step: input_spikes [B, nb_inputs] -> [B, nb_outputs]. Needs build_Q first.")
      .def("forward_gpu(self, input_spikes)", &synapse_forward_gpu,
           "[..., nb_inputs] -> [..., nb_outputs] in one product (the raw parameters when\n"
           "never built).")
      .def("get_quant_weights(self)", &synapse_get_quant_weights,
           "Write the quantized values into `weight` itself.")
      .def("to_gpu(self)", &synapse_to_gpu,
           "Move the synapse to the GPU path (parameters keep their identity); returns None.");
}
