// What the two hardware layer modules (z7v1_neurons, z7v2_neurons) share: the module
// objects, the construction steps of a neuron layer and of a synapse, the saturating leak
// of the step, the preparation guard, the state, the sequence handed to the GPU kernels,
// the device move and the BPTT stability check and warning.  Each module reads its own namespace
// (records, quantizer, initialiser, autograd functions) at call time.
#pragma once

#include "qalix/native.h"
#include "snn/layer_tools.h"
#include "qalix/tensor_args.h"

#include <torch/csrc/autograd/custom_function.h>
#include <torch/csrc/autograd/python_variable.h>

namespace qalix::hw {
namespace py = pybind11;
using layers::gpu_device;
using layers::placement;
using layers::topology_is;

inline const at::Tensor& tensor(py::handle obj) { return THPVariable_Unpack(obj.ptr()); }
inline py::object obj(const at::Tensor& t) { return py::cast(t); }
inline py::object attr(py::handle self, const Name& name) { return get_attr(self, name); }
inline at::Tensor tensor_of(py::handle self, const Name& name) { return tensor_attr(self, name); }
// Where the object's derived tensors live (its target_device as a placement).
inline at::Device target_of(py::handle self) {
  static const Name target("target_device");
  return placement(get_attr(self, target));
}

// The layer class's own forward_ff, set when the class is made: forward_serial runs it
// directly unless a subclass or the instance replaced it.
inline py::object& own_forward_ff() {
  static py::object* f = new py::object();
  return *f;
}

// ------------------------------------------------------------------ module objects

// The root-logger configuration of the layer modules, the module logger and `_UNSET`.
inline void logging_and_sentinel(py::module_& m) {
  basic_config(INFO, "%(asctime)s - %(name)s - %(levelname)s - %(message)s");
  m.attr("logger") = get_logger(m.attr("__name__").cast<std::string>());
  m.attr("_UNSET") = builtin("object")();
}

inline void define_is_default(py::module_& m) {
  def(m, "is_default(init, lif_threshold)",
      [](py::handle init, py::handle lif_threshold) {
        py::object unset = global("_UNSET");
        return py::make_tuple(py::bool_(init.is(unset)), py::bool_(lif_threshold.is(unset)));
      },
      "(init is _UNSET, lif_threshold is _UNSET): which initialiser arguments the caller\n"
      "left out.");
}

// The start of a hardware layer module's body: torch and nn; the family's constant
// records from `consts` (DSP = its SynapticParams, HWParams, QuantParams), FakeQuantize,
// cast_to_tensor, the surrogate factories, init_weights (init.hardware), InitSpec,
// SpikeStats and Union as module globals; then the root-logger configuration, `logger`,
// `_UNSET`, `is_default`, `_require_cuda` and `_GPU_DEVICE`.  Returns torch.nn.
inline py::object start_module(py::module_& m, const char* consts) {
  py::module_ torch = torch_module();
  py::object nn = torch.attr("nn");
  m.attr("torch") = torch;
  m.attr("nn") = nn;
  m.attr("DSP") = py::module_::import(consts).attr("SynapticParams");
  from_import(m, consts, {"HWParams", "QuantParams"});
  from_import(m, "qalixsdk.backend.quantization", {"FakeQuantize"});
  from_import(m, "qalixsdk.utils.param_check", {"cast_to_tensor"});
  import_all(m, "qalixsdk.surrogate");
  from_import(m, "qalixsdk.init.hardware", {"init_weights"});
  from_import(m, "qalixsdk.init.weight_setup", {"InitSpec"});
  from_import(m, "qalixsdk.layers.SpikeStats", {"SpikeStats"});
  from_import(m, "typing", {"Union"});
  logging_and_sentinel(m);
  define_is_default(m);
  layers::define_require_cuda(m);
  return nn;
}

// ------------------------------------------------------------------ construction

// Plain attributes set in the order given.
inline void store(py::handle self, std::initializer_list<std::pair<const char*, py::handle>> values) {
  for (const auto& [name, value] : values) py::setattr(self, name, value);
}

inline bool is_gpu(py::handle device) {
  return PyUnicode_Check(device.ptr()) && py::str(device).equal(py::str("gpu"));
}

// The first steps of a layer constructor: nn.Module's and SpikeStats's initialisations
// (each by class), the thread count under `threads_name`, metrics off, the topology
// check, then which initialiser arguments the caller left out (init, lif_threshold).
struct Defaults {
  bool init, lif_threshold;
};
inline Defaults start_layer(py::handle self, const char* threads_name, py::handle threads,
                            py::handle layer_topology, py::handle init, py::handle lif_threshold) {
  nn_module_class().attr("__init__")(self);
  global("SpikeStats").attr("__init__")(self);
  py::setattr(self, threads_name, threads);
  self.attr("enable_metrics")(false);
  layers::check_topology(layer_topology);
  auto flags = unpack(global("is_default")(init, lif_threshold), 2);
  return {truth(flags[0]), truth(flags[1])};
}

inline void make_records(py::handle self) {
  py::setattr(self, "dsp", global("DSP")());
  py::setattr(self, "qp", global("QuantParams")());
  py::setattr(self, "hwp", global("HWParams")());
}

// Stores `device`; for "gpu" (exactly) checks the GPU with `context`; sets target_device.
inline bool store_device(py::handle self, py::handle device, const char* context) {
  py::setattr(self, "device", device);
  const bool gpu = is_gpu(device);
  if (gpu) layers::require_cuda_here(context);
  py::setattr(self, "target_device", py::str(gpu ? "cuda" : "cpu"));
  return gpu;
}

// The recurrent matrix [N, N] (row = sending neuron): made on the CPU, filled by the
// module's init_weights (xavier_uniform_ and 1.0 when not given), moved to target_device.
inline void make_recurrent_weights(py::handle self, py::handle n_neurons, py::object init,
                                   py::object lif_threshold, bool def_init, bool def_thr) {
  py::module_ torch = torch_module();
  if (def_init) init = torch.attr("nn").attr("init").attr("xavier_uniform_");
  if (def_thr) lif_threshold = py::float_(1.0);
  py::object empty = torch.attr("empty")(py::make_tuple(n_neurons, n_neurons));
  py::setattr(self, "recurrent_weights", layers::parameter(empty));
  global("init_weights")(self, py::arg("init") = init, py::arg("lif_threshold") = lif_threshold);
  layers::move_weight(self, "recurrent_weights", placement(self.attr("target_device")));
}

// Stores quantization_bit and, with a bit width, the quantizer over the layer's range.
inline void make_quantizer(py::handle self, py::handle quantization_bit) {
  py::setattr(self, "quantization_bit", quantization_bit);
  if (!quantization_bit.is_none())
    py::setattr(self, "fake_quant", global("FakeQuantize")(py::arg("bits") = quantization_bit,
                                                            py::arg("quant_params") = self.attr("qp")));
}

// The feed-forward checks of the recurrent-only arguments, in order; `stddev` is null for
// a layer without one.
inline void reject_ff_arguments(py::handle quantization_bit, py::handle stddev, bool init_given,
                                bool threshold_given) {
  if (!quantization_bit.is_none())
    raise(PyExc_KeyError,
          "Passed a quantization_bit initialization for recurrent weights, but using FF topology.");
  if (stddev && !stddev.is_none())
    raise(PyExc_KeyError,
          "Passed a stddev for mismatch of the reccurent weights, but using FF topology. ");
  if (init_given)
    raise(PyExc_KeyError,
          "Passed a custom initialization for recurrent weights, but using FF topology. ");
  if (threshold_given)
    raise(PyExc_KeyError,
          "Passed a custom lif threshold used for initialization for recurrent weights, but "
          "using FF topology. ");
}

inline void bind_forward(py::handle self, const char* method) {
  py::setattr(self, "forward", self.attr(method));
}

// ------------------------------------------------------------------ mismatch

// `into` = the module's _sample_mismatch of `source` (on target_device), kept there.
inline void sample_mismatch(py::handle self, const Name& source, const Name& into) {
  const at::Device dev = target_of(self);
  py::object drawn = global("_sample_mismatch")(obj(tensor_attr(self, source).to(dev)));
  py::setattr(self, into, drawn.attr("to")(py::cast(dev)));
}

// ------------------------------------------------------------------ effective matrix

// The weight a matrix is built from: fake-quantized with a bit width, else itself.
inline at::Tensor quantized(py::handle self, const char* weight) {
  static const Name bits("quantization_bit"), fq("fake_quant");
  py::object w = get_attr(self, py::str(weight));
  if (!get_attr(self, bits).is_none()) w = get_attr(self, fq)(w);
  return w.cast<at::Tensor>();
}

// ------------------------------------------------------------------ CPU step

// Attribute names read on the hot path, interned once; a module's own list extends it.
struct Names {
  Name state{"state"}, mem{"mem"}, spk{"spk"}, topology{"layer_topology"}, q_syn{"Q_syn"},
      vleak{"Vleak"}, vt{"_vt"}, vth{"_vth"}, spike_grad{"spike_grad"},
      detach_reset{"detach_reset"}, initialize{"initialize"}, forward_ff{"forward_ff"},
      dt{"dt"}, dsp{"dsp"}, mismatch_on{"ileak_mismatch"};
};
inline const Names& names() {
  static const Names* n = new Names();
  return *n;
}

inline bool is_rc(py::handle self) { return topology_is(get_attr(self, names().topology), "RC"); }

// forward_serial: RuntimeError `message` for a recurrent layer without Q_syn (presence
// first), then forward_ff: the class's own (`own`, run as `step`) directly, an override
// through Python.
template <class Step>
py::object guarded_step(py::handle self, py::handle input, const char* message, py::handle own,
                        Step step) {
  if (!find_attr(self, names().q_syn) && is_rc(self)) raise(PyExc_RuntimeError, message);
  py::object fn = find_attr(self, names().forward_ff);
  if (is_own_method(fn, self, own)) return step(self, input);
  return get_attr(self, names().forward_ff)(input);
}

// forward_serial(self, input) of a layer whose step is `Step` and whose guard says `Message`.
template <const char* Message, py::tuple (*Step)(py::handle, py::handle)>
py::object forward_serial(py::handle self, py::handle input) {
  return guarded_step(self, input, Message, own_forward_ff(), Step);
}

inline void initialize(py::handle self, const at::Tensor& input) {
  py::setattr(self, names().state, layers::zero_state(input));
}
inline void reset(py::handle self) { py::setattr(self, names().state, py::none()); }

// The layer methods reset() and initialize(input_), in this order.
inline void def_state_methods(Class& layer) {
  layer.def("reset(self)", &reset, "Forget the state (state = None).")
      .def("initialize(self, input_)",
           [](py::handle self, py::handle input_) { initialize(self, as_tensor(input_, "input_")); },
           "state = zero membrane and spikes shaped like `input_`.");
}

// The start of a step: the input ([N] read as [1, N]), the state (initialised when None),
// the membrane and the previous spikes, and in a recurrent layer Q_syn.
struct StepStart {
  at::Tensor input;
  py::object state;
  at::Tensor mem, prev_spk, recurrent;
};
inline StepStart start_step(py::handle self, const at::Tensor& x) {
  const Names& n = names();
  StepStart s;
  s.input = x.dim() == 1 ? x.unsqueeze(0) : x;
  s.state = get_attr(self, n.state);
  if (s.state.is_none()) {
    get_attr(self, n.initialize)(obj(s.input));
    s.state = get_attr(self, n.state);
  }
  s.mem = s.state[n.mem].cast<at::Tensor>();
  s.prev_spk = s.state[n.spk].cast<at::Tensor>();
  if (is_rc(self)) s.recurrent = tensor_attr(self, n.q_syn);
  return s;
}

// The input plus, in a recurrent layer, the previous spikes times Q_syn.
inline at::Tensor total_input(const StepStart& s) {
  return s.recurrent.defined() ? s.input + at::mm(s.prev_spk, s.recurrent) : s.input;
}

// The rule of a hardware layer's step as one node: its surrogate must be one the node
// knows and its leak scale `_vth` a constant; `scale` divides the input when given.
inline std::optional<snn::StepRule> leak_rule(py::handle self, snn::Reset reset,
                                              std::optional<double> scale = std::nullopt) {
  const Names& n = names();
  const std::optional<snn::Surrogate> surrogate = layers::known_surrogate(get_attr(self, n.spike_grad));
  const std::optional<double> vth = layers::constant(get_attr(self, n.vth));
  if (!surrogate || !vth) return std::nullopt;
  return snn::StepRule{snn::Membrane::kLeak, reset, truth(get_attr(self, n.detach_reset)),
                       *surrogate, *vth, scale};
}

// The state's entries replaced by the step's spikes and membrane; returns (spk, mem).
inline py::tuple finish_step(py::handle state, py::object spk, const at::Tensor& new_mem) {
  py::object mem = obj(new_mem);
  layers::update_state(state, mem, spk);
  return py::make_tuple(spk, mem);
}

// The step of `s` as one node with these layer tensors, the state updated; nothing when
// the node does not take them.
inline std::optional<py::tuple> fused_step(const StepStart& s, const snn::StepRule& rule,
                                           const at::Tensor& vleak, const at::Tensor& threshold,
                                           const at::Tensor& drop = at::Tensor()) {
  const auto out = snn::neuron_step(
      rule, {s.input, s.mem, s.prev_spk, s.recurrent, vleak, threshold, drop});
  if (!out) return std::nullopt;
  return finish_step(s.state, obj(out->first), out->second);
}

// t / d for a divisor that is a tensor or a number (a record field).
inline at::Tensor divided(const at::Tensor& t, py::handle d) {
  return THPVariable_Check(d.ptr()) ? at::div(t, tensor(d)) : at::div(t, as_double(d));
}

// relu((mem - Vleak * (1 - exp(-mem * 0.9 / vth))) + input): the saturating leak, zero at
// an empty membrane and approaching Vleak above vth, taken from the previous membrane.
// One autograd node instead of nine: the values are those of the formula's operations in
// this order; backward recomputes exp(-0.9 mem / vth) from the saved membrane, so a graph
// of the backward (create_graph) still reaches it.
struct LeakIntegrate : torch::autograd::Function<LeakIntegrate> {
  // exp(mem * -0.9 / vth), bit for bit exp(-mem * 0.9 / vth).
  static at::Tensor saturation(const at::Tensor& mem, const std::optional<at::Tensor>& vth_t,
                               double vth) {
    const at::Tensor a = at::mul(mem, -0.9);
    return at::exp(vth_t ? at::div(a, *vth_t) : at::div(a, vth));
  }

  // `scale`, when given, divides the input first (input / C).
  static at::Tensor forward(torch::autograd::AutogradContext* ctx, const at::Tensor& mem,
                            const at::Tensor& vleak, const at::Tensor& input,
                            const std::optional<at::Tensor>& scale,
                            const std::optional<at::Tensor>& vth_t, double vth) {
    const at::Tensor in = scale ? at::div(input, *scale) : input;
    const at::Tensor leak = at::mul(vleak, at::rsub(saturation(mem, vth_t, vth), 1));
    at::Tensor out = at::relu(at::add(at::sub(mem, leak), in));
    ctx->save_for_backward({mem, vleak, out, vth_t ? *vth_t : at::Tensor(),
                            scale ? *scale : at::Tensor()});
    ctx->saved_data["vth"] = vth;
    return out;
  }

  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list grads) {
    const auto saved = ctx->get_saved_variables();
    const at::Tensor &mem = saved[0], &vleak = saved[1], &out = saved[2];
    const std::optional<at::Tensor> vth_t =
        saved[3].defined() ? std::optional<at::Tensor>(saved[3]) : std::nullopt;
    const double vth = ctx->saved_data["vth"].toDouble();
    const at::Tensor g = at::threshold_backward(grads[0], out, 0);  // relu
    const at::Tensor e = saturation(mem, vth_t, vth);
    at::Tensor grad_mem, grad_vleak;
    if (ctx->needs_input_grad(0)) {
      // d/dmem: 1 - Vleak * 0.9 / vth * e
      const at::Tensor slope = at::mul(at::mul(vleak, e), 0.9);
      grad_mem = at::sub(g, at::mul(g, vth_t ? at::div(slope, *vth_t) : at::div(slope, vth)));
    }
    if (ctx->needs_input_grad(1)) grad_vleak = at::neg(at::mul(g, at::rsub(e, 1)));
    at::Tensor grad_input;
    if (ctx->needs_input_grad(2)) grad_input = saved[4].defined() ? at::div(g, saved[4]) : g;
    return {grad_mem, grad_vleak, grad_input, at::Tensor(), at::Tensor(), at::Tensor()};
  }
};

// `scale`: a divisor of the input (a record field, tensor or number), or null.
inline at::Tensor leak_and_integrate(const at::Tensor& mem, const at::Tensor& vleak,
                                     py::handle vth, const at::Tensor& input,
                                     py::handle scale = py::handle()) {
  const bool vth_tensor = THPVariable_Check(vth.ptr());
  const bool scale_tensor = scale && THPVariable_Check(scale.ptr());
  if ((vth_tensor && tensor(vth).requires_grad()) || (scale && !scale_tensor) ||
      (scale_tensor && tensor(scale).requires_grad())) {
    // Other kinds of constants: the formula's own operations.
    const at::Tensor in = scale ? divided(input, scale) : input;
    const at::Tensor b = divided(at::mul(at::neg(mem), 0.9), vth);
    return at::relu(at::add(at::sub(mem, at::mul(vleak, at::rsub(at::exp(b), 1))), in));
  }
  const std::optional<at::Tensor> s = scale_tensor ? std::optional<at::Tensor>(tensor(scale)) : std::nullopt;
  if (!vth_tensor) return LeakIntegrate::apply(mem, vleak, input, s, std::nullopt, as_double(vth));
  return LeakIntegrate::apply(mem, vleak, input, s, std::optional<at::Tensor>(tensor(vth)), 0.0);
}

// ------------------------------------------------------------------ GPU path

// The sequence the kernels take: a [B, N] step read as [B, 1, N] (and, with `widen_1d`,
// [N] as [1, 1, N]), moved to the GPU without waiting, contiguous float32.
inline at::Tensor gpu_sequence(const at::Tensor& input, bool widen_1d) {
  at::Tensor x = input;
  if (widen_1d && x.dim() == 1) x = x.unsqueeze(0).unsqueeze(1);
  else if (x.dim() == 2) x = x.unsqueeze(1);
  return x.to(gpu_device(), x.scalar_type(), /*non_blocking=*/true).contiguous().to(at::kFloat);
}

// encode_surrogate(spike_grad) as (id, parameter).
inline std::vector<py::object> encoded_surrogate(py::handle self) {
  return unpack(global("encode_surrogate")(get_attr(self, names().spike_grad)), 2);
}

// (spikes as float32, membrane) from the autograd function's (membrane, spikes, ...).
inline py::tuple spikes_first(py::handle result, size_t n) {
  auto out = unpack(result, n);
  py::object spikes = obj(out[1].cast<at::Tensor>().to(at::kFloat));
  if (n == 2) return py::make_tuple(spikes, out[0]);
  return py::make_tuple(spikes, out[0], out[2]);
}

// ------------------------------------------------------------------ device move

// The start of every to_gpu: the GPU check, then device "gpu", target_device "cuda", and
// for a recurrent layer its weights (their parameters kept) and its quantizer.
inline bool to_gpu_start(py::handle self, const char* context) {
  layers::require_cuda_here(context);
  py::setattr(self, "device", py::str("gpu"));
  py::setattr(self, "target_device", py::str("cuda"));
  const bool rc = is_rc(self);
  if (rc) {
    const at::Device dev = gpu_device();
    layers::move_weight(self, "recurrent_weights", dev);
    if (py::object fq = find_attr(self, py::str("fake_quant")))
      py::setattr(self, "fake_quant", fq.attr("to")(py::cast(dev)));
  }
  return rc;
}

// The end of a layer's to_gpu: Q_syn moved (contiguous float32), state cleared, forward
// bound to forward_gpu, Q_syn rebuilt when `rebuild`.
inline void to_gpu_finish(py::handle self, bool rebuild) {
  layers::move_attr(self, "Q_syn", gpu_device(), /*f32=*/true);
  reset(self);
  bind_forward(self, "forward_gpu");
  if (rebuild) self.attr("build_Q")();
}

// ------------------------------------------------------------------ synapse

// The synapse's construction up to its weight: module base, quantization_bit, sizes,
// records.
inline void synapse_start(py::handle self, py::handle quantization_bit, py::handle nb_inputs,
                          py::handle nb_outputs) {
  nn_module_class().attr("__init__")(self);
  py::setattr(self, "quantization_bit", quantization_bit);
  py::setattr(self, "nb_inputs", nb_inputs);
  py::setattr(self, "nb_outputs", nb_outputs);
  make_records(self);
}

// `forward` bound, then the weight [nb_inputs, nb_outputs] made on target_device and
// filled by the module's init_weights.
inline void synapse_weight(py::handle self, bool gpu, py::handle init, py::handle lif_threshold) {
  bind_forward(self, gpu ? "forward_gpu" : "forward");
  py::module_ torch = torch_module();
  py::object empty = torch.attr("empty")(
      self.attr("nb_inputs"), self.attr("nb_outputs"),
      py::arg("device") = py::cast(placement(self.attr("target_device"))));
  py::setattr(self, "weight", layers::parameter(empty));
  global("init_weights")(self, py::arg("init") = init, py::arg("lif_threshold") = lif_threshold);
}

inline at::Tensor prepared_matrix(py::handle self, const char* message) {
  py::object q = find_attr(self, names().q_syn);
  if (!q) raise(PyExc_RuntimeError, message);
  return q.cast<at::Tensor>();
}

inline void get_quant_weights(py::handle self);

// The synapse methods forward (one step [B, nb_inputs] -> [B, nb_outputs]), forward_gpu
// (any leading dimensions, a whole [B, T, nb_inputs] sequence among them) and
// get_quant_weights, in this order; both paths refuse an unprepared synapse with `Message`.
template <const char* Message>
void def_synapse_paths(Class& synapse) {
  synapse
      .def("forward(self, input_spikes)",
           [](py::handle self, const at::Tensor& x) { return at::mm(x, prepared_matrix(self, Message)); },
           "One step: input_spikes [B, nb_inputs] -> [B, nb_outputs]. Needs build_Q first.")
      .def("forward_gpu(self, input_spikes)",
           [](py::handle self, const at::Tensor& x) {
             return at::matmul(x, prepared_matrix(self, Message));
           },
           "[..., nb_inputs] -> [..., nb_outputs] in one product. Needs build_Q first.")
      .def("get_quant_weights(self)", &get_quant_weights,
           "Write the quantized values into `weight` itself.");
}

// weight.data = fake_quant(weight).  A parametrized weight is computed, so writing its
// data would change nothing: that is refused.
inline void get_quant_weights(py::handle self) {
  if (layers::is_parametrized(self, "weight"))
    raise(PyExc_RuntimeError,
          "get_quant_weights: 'weight' is parametrized, so its values are computed and cannot "
          "be overwritten; quantize the parametrization's tensors or remove the "
          "parametrization first");
  py::object w = self.attr("weight");
  py::object q = get_attr(self, py::str("fake_quant"))(w);
  w.attr("data") = q.attr("data");
}

// The synapse's to_gpu: GPU check, device strings, weight (parameter kept), quantizer, the
// buffers named in `buffers`, Q_syn (contiguous float32 with `f32`), forward, and a
// rebuild of a Q_syn that existed.
inline void synapse_to_gpu(py::handle self, const char* context,
                           std::initializer_list<const char*> buffers, bool f32) {
  layers::require_cuda_here(context);
  py::setattr(self, "device", py::str("gpu"));
  py::setattr(self, "target_device", py::str("cuda"));
  const at::Device dev = gpu_device();
  layers::move_weight(self, "weight", dev);
  if (py::object fq = find_attr(self, py::str("fake_quant")))
    py::setattr(self, "fake_quant", fq.attr("to")(py::cast(dev)));
  for (const char* name : buffers) layers::move_attr(self, name, dev);
  layers::move_attr(self, "Q_syn", dev, f32);
  bind_forward(self, "forward_gpu");
  if (find_attr(self, names().q_syn)) self.attr("build_Q")();
}

// ------------------------------------------------------------------ stability warning

// The BPTT stability warning, attributed to the user's line: every frame between it and
// the user's call (constructor, set_taus, net_setup) is C++, not Python.
inline void stability_warning(const std::string& layer, py::handle worst, py::handle limit,
                              py::handle j_at_zero, py::handle dt, const std::string& tail) {
  py::object ms = py::float_(1000.0);
  const std::string text =
      layer + ": dt/taus ratio " + format(worst, ".3f") + " exceeds the BPTT stability limit " +
      format(limit, ".3f") + " (J at mem=0 = " + format(j_at_zero, ".2f") +
      ", need |J| < 1). With dt=" + format(num::mul(dt, ms), ".1f") +
      " ms the minimum safe taus is " + format(num::mul(num::div(dt, limit), ms), ".1f") +
      " ms. " + tail;
  warn(text, 2);
}

// What a layer's stability test found past the limit: the largest effective dt / tau, the
// limit and the step's Jacobian at mem = 0 (numbers, or tensors, printed as they are).
struct Instability {
  py::object worst, limit, j_at_zero;
};

// A layer's dt/taus stability check: nothing for a layer without neurons (its per-neuron
// tensor `per_neuron` empty); otherwise `test(values, vt)`, with vt the tensor attribute
// `vt_name` as a number, and the warning above, with the layer's dt, when the test finds the
// layer past the limit.
inline void check_stability(
    py::handle self, const std::string& layer, const Name& per_neuron, const Name& vt_name,
    const std::function<std::optional<Instability>(const at::Tensor&, double)>& test,
    const std::string& tail) {
  const at::Tensor values = tensor_of(self, per_neuron);
  if (values.numel() == 0) return;  // no neurons, no ratio
  const double vt = tensor_of(self, vt_name).item<double>();
  const std::optional<Instability> found = test(values, vt);
  if (found) stability_warning(layer, found->worst, found->limit, found->j_at_zero, attr(self, names().dt), tail);
}

}  // namespace qalix::hw
