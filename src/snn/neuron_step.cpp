// One CPU time step of a neuron layer as a single autograd node (see neuron_step.h).
#include "snn/neuron_step.h"

#include "snn/spike_functions.h"
#include "neuron_step_passes.h"

#include <ATen/Parallel.h>
#include <torch/csrc/autograd/autograd.h>
#include <torch/csrc/autograd/custom_function.h>

#include <type_traits>
#include <vector>

namespace snn {
namespace {

using torch::autograd::AutogradContext;
using torch::autograd::variable_list;
namespace sg = qalix::surrogate;

// ------------------------------------------------------------------ the formulas as operations

at::Tensor surrogate_grad(const Surrogate& s, const at::Tensor& x, const at::Tensor& grad) {
  return s.kind == Surrogate::kFastSigmoid ? sg::fast_sigmoid_grad(x, grad, s.param)
                                           : sg::atan_grad(x, grad, s.param);
}

// The hard step with the surrogate derivative backward, twice differentiable.
struct SpikeFn : torch::autograd::Function<SpikeFn> {
  static at::Tensor forward(AutogradContext* ctx, const at::Tensor& x, int64_t kind, double param) {
    ctx->save_for_backward({x});
    ctx->saved_data["kind"] = kind;
    ctx->saved_data["param"] = param;
    return sg::spike_step(x);
  }
  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    const Surrogate s{static_cast<Surrogate::Kind>(ctx->saved_data["kind"].toInt()),
                      ctx->saved_data["param"].toDouble()};
    return {surrogate_grad(s, ctx->get_saved_variables()[0], grads[0]), {}, {}};
  }
};

// The step's whole input: x plus the previous spikes times the recurrent matrix, the
// recurrent term rounded on its own before it joins x, as in the formula.
at::Tensor total_input(const StepTensors& t) {
  return t.recurrent.defined() ? t.input + at::mm(t.prev_spk, t.recurrent) : t.input;
}

// The membrane before the reset, u, by the step's formulas as separate differentiable
// operations.
at::Tensor membrane_formula(const StepRule& r, const StepTensors& t) {
  at::Tensor x = total_input(t);
  if (r.membrane == Membrane::kDecay) return at::addcmul(x, t.mem, t.rate);
  if (r.scale) x = x / *r.scale;
  const at::Tensor e = at::exp(t.mem * -0.9 / r.vth);
  return at::relu((t.mem - t.rate * (1 - e)) + x);
}

// The whole step by its formulas: what the node computes, for the derivatives of its
// backward.
variable_list formulas(const StepRule& r, const StepTensors& t) {
  const at::Tensor u = membrane_formula(r, t);
  const at::Tensor rel = u - t.threshold;
  const at::Tensor s = SpikeFn::apply(rel, r.surrogate.kind, r.surrogate.param);
  const at::Tensor rs = r.detach_reset ? s.detach() : s;
  switch (r.reset) {
    case Reset::kSubtract: return {s, u - rs * t.threshold};
    case Reset::kToZero: return {s, u - rs * u};
    case Reset::kScale: return {s, u * (1 - rs)};
    case Reset::kNone: return {s, u};
    case Reset::kDrop: return {s, at::relu(u - (rel > 0).to(u.scalar_type()) * t.drop)};
  }
  return {s, u};
}

// PL spikes from the membrane u: z, the calibrated distance to the threshold less its value
// at the threshold; the spike has the hard value and the gradient of sigmoid(z / T); the
// membrane is reset by the spike itself (`reset`) or kept.
struct PlValues {
  at::Tensor spk, out, z, p;
};
PlValues pl_formulas(const at::Tensor& u, const at::Tensor& vt, const PlTensors& pl,
                     double temperature, bool reset) {
  const at::Tensor rel = u - vt;
  const at::Tensor s0 = at::softplus(pl.slope0), sk = at::softplus(pl.slopes_k);
  auto calibrated = [&](const at::Tensor& l) {  // the calibrator's forward
    const at::Tensor over = at::clamp_min(l.unsqueeze(-1) - pl.knots, 0.0);
    return (pl.bias + s0 * l) + (over * sk.unsqueeze(0)).sum(-1);
  };
  PlValues v;
  v.z = calibrated(rel) - calibrated(at::zeros_like(rel));
  v.p = at::sigmoid(v.z / temperature);
  const at::Tensor binary = (rel > 0).to(at::kFloat);
  v.spk = v.p + (binary - v.p).detach();
  v.out = reset ? u * (1 - v.spk) : u;
  return v;
}

// create_graph: the gradients of `outputs` (computed by the formulas from `inputs`) as a
// graph, so that they can be differentiated again; one entry per argument of the node.
variable_list graph_of_backward(const variable_list& outputs, const variable_list& grads,
                                const variable_list& inputs, const std::vector<bool>& need,
                                size_t arguments) {
  variable_list result(arguments), wrt, seeds, ends;
  std::vector<size_t> index;
  for (size_t i = 0; i < inputs.size(); ++i)
    if (need[i] && inputs[i].requires_grad()) {
      wrt.push_back(inputs[i]);
      index.push_back(i);
    }
  for (size_t i = 0; i < outputs.size(); ++i)
    if (grads[i].defined() && outputs[i].requires_grad()) {
      ends.push_back(outputs[i]);
      seeds.push_back(grads[i]);
    }
  if (wrt.empty() || ends.empty()) return result;
  const variable_list found = torch::autograd::grad(ends, wrt, seeds, /*retain_graph=*/true,
                                                    /*create_graph=*/true, /*allow_unused=*/true);
  for (size_t i = 0; i < index.size(); ++i) result[index[i]] = found[i];
  return result;
}

// Whether each tensor argument needs a gradient: the context counts only the tensors given
// (an absent optional tensor has no edge).
std::vector<bool> needed(AutogradContext* ctx, const variable_list& inputs) {
  std::vector<bool> need(inputs.size());
  for (size_t arg = 0, edge = 0; arg < inputs.size(); ++arg) {
    need[arg] = inputs[arg].defined() && ctx->needs_input_grad(edge);
    edge += inputs[arg].defined();
  }
  return need;
}

// An incoming gradient as the passes read it, row by row: a slice of a stacked sequence's
// gradient as it is, a gradient of a sum (expanded) copied, that of an unused output as
// zeros.
at::Tensor rows_of(const at::Tensor& g, const at::Tensor& like) {
  if (!g.defined()) return at::zeros_like(like);
  const at::Tensor d = g.to(like.scalar_type());
  return d.sizes() == like.sizes() && d.stride(1) == 1 ? d : d.contiguous();
}

// ------------------------------------------------------------------ the passes over [B, N]

// The threshold as N values: one value is repeated.
at::Tensor per_neuron_threshold(const StepTensors& t) {
  const int64_t n = t.input.size(1);
  if (t.threshold.numel() == n && t.threshold.dim() == 1) return t.threshold;
  return t.threshold.reshape({1}).expand({n}).contiguous();
}

// The arrays and constants of one step in the compute type T; `th` is the threshold as N
// values (it must outlive the arrays).
template <class T>
passes::StepArrays<T> arrays(const StepRule& r, const at::Tensor& x, const StepTensors& t,
                             const at::Tensor& th) {
  passes::StepArrays<T> a;
  a.rows = x.size(0);
  a.cols = x.size(1);
  a.leak = r.membrane == Membrane::kLeak;
  a.detach = r.detach_reset;
  a.fast_sigmoid = r.surrogate.kind == Surrogate::kFastSigmoid;
  a.vth = static_cast<T>(r.vth);
  a.scale = static_cast<T>(r.scale.value_or(1.0));
  a.c = static_cast<T>(a.fast_sigmoid ? r.surrogate.param : (sg::kPi / 2.0) * r.surrogate.param);
  a.half = static_cast<T>(r.surrogate.param / 2.0);
  a.x = x.data_ptr<T>();
  a.mem = t.mem.data_ptr<T>();
  a.rate = t.rate.data_ptr<T>();
  a.th = th.data_ptr<T>();
  if (t.drop.defined()) a.drop = t.drop.data_ptr<T>();
  return a;
}

template <class T>
const passes::PassTable<T>& table() {
  if constexpr (std::is_same_v<T, float>) return passes::passes().f32;
  else return passes::passes().f64;
}

// Runs `pass` over column ranges of [rows, cols]: in the caller's thread below ATen's grain
// size (the steps of the layers' usual sizes), else split across ATen's threads.
template <class T>
void run(passes::Columns<T> pass, const passes::StepArrays<T>& a) {
  const int64_t grain = std::max<int64_t>(1, at::internal::GRAIN_SIZE / std::max<int64_t>(a.rows, 1));
  at::parallel_for(0, a.cols, grain, [&](int64_t j0, int64_t j1) { pass(a, j0, j1); });
}

struct Saved {
  at::Tensor u, e;  // membrane before the reset; exp(-0.9 mem / vth) of a leak
};

template <class T>
Saved forward_pass(const StepRule& r, const at::Tensor& x, const StepTensors& t, at::Tensor& spk,
                   at::Tensor& out) {
  const at::Tensor th = per_neuron_threshold(t);
  passes::StepArrays<T> a = arrays<T>(r, x, t, th);
  Saved s{at::empty_like(x), a.leak ? at::empty_like(x) : at::Tensor()};
  if (a.leak) {
    a.e = s.e.data_ptr<T>();
    run(table<T>().leak_argument, a);
    s.e.exp_();
  }
  a.u = s.u.data_ptr<T>();
  a.spk = spk.data_ptr<T>();
  a.out = out.data_ptr<T>();
  run(table<T>().forward[static_cast<int>(r.reset)][a.leak][a.fast_sigmoid], a);
  return s;
}

// Gradients of one step: x of the step's whole input (x plus the recurrent term), mem of
// the previous membrane, sums over the batch for the layer tensors.
struct Grads {
  at::Tensor x, mem, rate, threshold, drop;
};

template <class T>
void backward_pass(const StepRule& r, const at::Tensor& g_spk, const at::Tensor& g_out,
                   const Saved& s, const StepTensors& t, const std::vector<bool>& need, Grads& g) {
  const at::Tensor th = per_neuron_threshold(t);
  passes::StepArrays<T> a = arrays<T>(r, t.input, t, th);
  a.u = s.u.data_ptr<T>();
  if (s.e.defined()) a.e = s.e.data_ptr<T>();
  a.g_spk = g_spk.data_ptr<T>();
  a.g_spk_row = g_spk.stride(0);
  a.g_out = g_out.data_ptr<T>();
  a.g_out_row = g_out.stride(0);
  g.x = at::empty_like(t.input);
  g.mem = at::empty_like(t.mem);
  a.g_x = g.x.data_ptr<T>();
  a.g_mem = g.mem.data_ptr<T>();
  // Sums per neuron, in double.
  std::vector<double> acc_rate(a.cols), acc_th(a.cols), acc_drop(a.cols);
  a.acc_rate = acc_rate.data();
  a.acc_th = acc_th.data();
  a.acc_drop = acc_drop.data();
  run(table<T>().backward[static_cast<int>(r.reset)][a.leak][a.fast_sigmoid], a);
  // A sum per neuron, shaped and typed like the layer tensor it belongs to.
  auto per_neuron = [](const std::vector<double>& acc, const at::Tensor& like) {
    at::Tensor sums = at::tensor(acc, at::kDouble);
    if (like.numel() == 1) sums = sums.sum();
    return sums.to(like.scalar_type()).reshape(like.sizes());
  };
  if (need[0]) g.rate = per_neuron(acc_rate, t.rate);
  if (need[1]) g.threshold = per_neuron(acc_th, t.threshold);
  if (need[2]) g.drop = per_neuron(acc_drop, t.drop);
}

// ------------------------------------------------------------------ the node

// The node's tensor arguments, in order: the first four always, the others when defined.
enum Input { kInput, kMem, kRate, kThreshold, kPrev, kRecurrent, kDrop, kInputs };

void store(AutogradContext* ctx, const StepRule& r) {
  auto& d = ctx->saved_data;
  d["membrane"] = static_cast<int64_t>(r.membrane);
  d["reset"] = static_cast<int64_t>(r.reset);
  d["detach"] = r.detach_reset;
  d["kind"] = static_cast<int64_t>(r.surrogate.kind);
  d["param"] = r.surrogate.param;
  d["vth"] = r.vth;
  d["scaled"] = r.scale.has_value();
  d["scale"] = r.scale.value_or(1.0);
}

StepRule load(AutogradContext* ctx) {
  auto& d = ctx->saved_data;
  StepRule r{static_cast<Membrane>(d["membrane"].toInt()), static_cast<Reset>(d["reset"].toInt()),
             d["detach"].toBool(),
             {static_cast<Surrogate::Kind>(d["kind"].toInt()), d["param"].toDouble()},
             d["vth"].toDouble(), std::nullopt};
  if (d["scaled"].toBool()) r.scale = d["scale"].toDouble();
  return r;
}

using Maybe = std::optional<at::Tensor>;

// The gradients of the inputs of the membrane update from g.x (of the whole input): x
// itself and, in a recurrent layer, the previous spikes and the matrix.
void input_grads(const StepTensors& t, const Grads& g, const std::vector<bool>& need,
                 variable_list& result) {
  if (need[kInput]) result[kInput] = g.x;
  if (need[kMem]) result[kMem] = g.mem;
  if (need[kRate]) result[kRate] = g.rate;
  if (need[kPrev]) result[kPrev] = at::mm(g.x, t.recurrent.t());
  if (need[kRecurrent]) result[kRecurrent] = at::mm(t.prev_spk.t(), g.x);
}

StepTensors saved_step(const variable_list& saved) {
  return {saved[kInput], saved[kMem],      saved[kPrev], saved[kRecurrent],
          saved[kRate],  saved[kThreshold], saved[kDrop]};
}

struct NeuronStepFn : torch::autograd::Function<NeuronStepFn> {
  static variable_list forward(AutogradContext* ctx, const at::Tensor& input, const at::Tensor& mem,
                               const at::Tensor& rate, const at::Tensor& threshold, const Maybe& prev,
                               const Maybe& recurrent, const Maybe& drop, StepRule rule) {
    const StepTensors t{input, mem, prev.value_or(at::Tensor()), recurrent.value_or(at::Tensor()),
                        rate, threshold, drop.value_or(at::Tensor())};
    const at::Tensor x = total_input(t);
    at::Tensor spk = at::empty_like(input), out = at::empty_like(input);
    Saved s;
    AT_DISPATCH_FLOATING_TYPES(input.scalar_type(), "neuron_step", [&] {
      s = forward_pass<scalar_t>(rule, x, t, spk, out);
    });
    ctx->save_for_backward({input, mem, rate, threshold, t.prev_spk, t.recurrent, t.drop, s.u, s.e});
    store(ctx, rule);
    return {spk, out};
  }

  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    const StepRule rule = load(ctx);
    variable_list saved = ctx->get_saved_variables();
    const Saved s{saved[kInputs], saved[kInputs + 1]};
    saved.resize(kInputs);
    const StepTensors t = saved_step(saved);
    const std::vector<bool> need = needed(ctx, saved);
    if (at::GradMode::is_enabled())
      return graph_of_backward(formulas(rule, t), grads, saved, need, kInputs + 1);

    Grads g;
    AT_DISPATCH_FLOATING_TYPES(t.input.scalar_type(), "neuron_step_backward", [&] {
      backward_pass<scalar_t>(rule, rows_of(grads[0], t.input), rows_of(grads[1], t.input), s, t,
                              {need[kRate], need[kThreshold], need[kDrop]}, g);
    });
    variable_list result(kInputs + 1);
    input_grads(t, g, need, result);
    result[kThreshold] = g.threshold;
    result[kDrop] = g.drop;
    return result;
  }
};

// The Z7v1 step with PL spikes.  Arguments: those of the plain step (no drop), then the
// calibrator's slope0, slopesK, bias and knots, the rule and the temperature.
enum PlInput { kSlope0 = kInputs, kSlopesK, kBias, kKnots, kPlInputs };

struct PlStepFn : torch::autograd::Function<PlStepFn> {
  static variable_list forward(AutogradContext* ctx, const at::Tensor& input, const at::Tensor& mem,
                               const at::Tensor& rate, const at::Tensor& threshold,
                               const Maybe& prev, const Maybe& recurrent, const Maybe& /*drop*/,
                               const at::Tensor& slope0, const at::Tensor& slopes_k,
                               const at::Tensor& bias, const at::Tensor& knots, StepRule rule,
                               double temperature) {
    const StepTensors t{input, mem, prev.value_or(at::Tensor()), recurrent.value_or(at::Tensor()),
                        rate, threshold, at::Tensor()};
    StepRule leak = rule;
    leak.reset = Reset::kNone;  // the pass gives the membrane before the spikes
    at::Tensor hard = at::empty_like(input), u = at::empty_like(input);
    Saved s;
    AT_DISPATCH_FLOATING_TYPES(input.scalar_type(), "pl_step", [&] {
      s = forward_pass<scalar_t>(leak, total_input(t), t, hard, u);
    });
    const PlValues v = pl_formulas(s.u, threshold, {slope0, slopes_k, bias, knots}, temperature,
                                   rule.reset != Reset::kNone);
    ctx->save_for_backward({input, mem, rate, threshold, t.prev_spk, t.recurrent, at::Tensor(),
                            slope0, slopes_k, bias, knots, s.u, s.e, v.p, v.spk});
    store(ctx, rule);
    ctx->saved_data["temperature"] = temperature;
    return {v.spk, v.out, v.z};
  }

  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    const StepRule rule = load(ctx);
    const double temperature = ctx->saved_data["temperature"].toDouble();
    variable_list saved = ctx->get_saved_variables();
    const at::Tensor u = saved[kPlInputs], e = saved[kPlInputs + 1], p = saved[kPlInputs + 2],
                     spk = saved[kPlInputs + 3];
    saved.resize(kPlInputs);
    const StepTensors t = saved_step(saved);
    const PlTensors pl{saved[kSlope0], saved[kSlopesK], saved[kBias], saved[kKnots]};
    const std::vector<bool> need = needed(ctx, saved);
    const bool reset = rule.reset != Reset::kNone;
    if (at::GradMode::is_enabled()) {
      const PlValues v = pl_formulas(membrane_formula(rule, t), t.threshold, pl, temperature, reset);
      return graph_of_backward({v.spk, v.out, v.z}, grads, saved, need, kPlInputs + 2);
    }

    const at::Tensor g_spk = rows_of(grads[0], u), g_out = rows_of(grads[1], u),
                     g_z = rows_of(grads[2], u);
    // Through the reset u (1 - spk), then the straight-through spike to p = sigmoid(z / T).
    const at::Tensor rel = u - t.threshold;
    const at::Tensor g_u_reset = reset ? g_out * (1 - spk) : g_out;
    const at::Tensor g_p = reset ? g_spk - g_out * u : g_spk;
    const at::Tensor g = g_z + at::sigmoid_backward(g_p, p) / temperature;
    // z = calibrated(rel) - calibrated(0) with rel = u - Vt.
    const at::Tensor s0 = at::softplus(pl.slope0), sk = at::softplus(pl.slopes_k);
    const at::Tensor offset = rel.unsqueeze(-1) - pl.knots;  // [B, N, K]
    const at::Tensor g_k = g.unsqueeze(-1) * sk.unsqueeze(0);
    const at::Tensor g_rel = g * s0 + at::where(offset >= 0, g_k, at::zeros_like(g_k)).sum(-1);
    variable_list result(kPlInputs + 2);
    if (need[kSlope0]) result[kSlope0] = at::softplus_backward((g * rel).sum(0), pl.slope0, 1, 20);
    if (need[kSlopesK]) {
      const at::Tensor over = at::clamp_min(offset, 0.0) - at::clamp_min(-pl.knots, 0.0);
      result[kSlopesK] = at::softplus_backward((g.unsqueeze(-1) * over).sum(0), pl.slopes_k, 1, 20);
    }
    if (need[kBias]) result[kBias] = at::zeros_like(pl.bias);  // it cancels out of z
    if (need[kThreshold]) {
      const at::Tensor sums = (-g_rel).sum(0);
      result[kThreshold] = (t.threshold.numel() == 1 ? sums.sum() : sums).reshape(t.threshold.sizes());
    }
    // The leak, as the plain step's backward with no spike of its own.
    StepRule leak = rule;
    leak.reset = Reset::kNone;
    Grads gl;
    AT_DISPATCH_FLOATING_TYPES(t.input.scalar_type(), "pl_step_backward", [&] {
      backward_pass<scalar_t>(leak, at::zeros_like(u), (g_u_reset + g_rel).contiguous(), {u, e}, t,
                              {need[kRate], false, false}, gl);
    });
    input_grads(t, gl, need, result);
    return result;
  }
};

// `t` in the compute dtype, or nothing when it is wider than it (the formulas would then
// compute in the wider type).
std::optional<at::Tensor> in_dtype(const at::Tensor& t, at::ScalarType dtype) {
  if (!t.defined() || t.scalar_type() == dtype) return t;
  if (!at::isFloatingType(t.scalar_type()) || at::promote_types(t.scalar_type(), dtype) != dtype)
    return std::nullopt;
  return t.to(dtype);
}


// The step's tensors checked and made ready for a node: contiguous, layer tensors in the
// input's dtype; nothing when the node does not take them.
std::optional<StepTensors> prepared(const StepRule& rule, const StepTensors& t) {
  const at::Tensor& x = t.input;
  if (!x.defined() || x.dim() != 2) return std::nullopt;
  const at::ScalarType dtype = x.scalar_type();
  if (dtype != at::kFloat && dtype != at::kDouble) return std::nullopt;
  const int64_t n = x.size(1);
  const bool rc = t.recurrent.defined();
  for (const at::Tensor* a : {&t.input, &t.mem, &t.prev_spk, &t.recurrent, &t.rate, &t.threshold, &t.drop})
    if (a->defined() && (a->device().type() != at::kCPU || a->layout() != at::kStrided)) return std::nullopt;
  auto same_step = [&](const at::Tensor& a) {
    return a.defined() && a.sizes() == x.sizes() && a.scalar_type() == dtype;
  };
  auto per_neuron = [&](const at::Tensor& a, bool one_allowed) {
    return a.defined() && ((a.dim() == 1 && a.size(0) == n) || (one_allowed && a.numel() == 1 && a.dim() <= 1));
  };
  if (!same_step(t.mem) || (rc && !same_step(t.prev_spk))) return std::nullopt;
  if (rc && (t.recurrent.dim() != 2 || t.recurrent.size(0) != n || t.recurrent.size(1) != n))
    return std::nullopt;
  if (!per_neuron(t.rate, false) || !per_neuron(t.threshold, true)) return std::nullopt;
  if (rule.reset == Reset::kDrop && !per_neuron(t.drop, false)) return std::nullopt;

  const std::optional<at::Tensor> recurrent = rc ? in_dtype(t.recurrent, dtype) : at::Tensor();
  const std::optional<at::Tensor> rate = in_dtype(t.rate, dtype), threshold = in_dtype(t.threshold, dtype);
  const std::optional<at::Tensor> drop =
      rule.reset == Reset::kDrop ? in_dtype(t.drop, dtype) : at::Tensor();
  if (!recurrent || !rate || !threshold || !drop) return std::nullopt;
  auto c = [](const at::Tensor& a) { return a.defined() ? a.contiguous() : a; };
  return StepTensors{c(x), c(t.mem), rc ? c(t.prev_spk) : at::Tensor(), c(*recurrent),
                     c(*rate), c(*threshold), c(*drop)};
}

Maybe maybe(const at::Tensor& a) { return a.defined() ? Maybe(a) : Maybe(); }

}  // namespace

std::optional<std::pair<at::Tensor, at::Tensor>> neuron_step(const StepRule& rule,
                                                             const StepTensors& t) {
  const std::optional<StepTensors> p = prepared(rule, t);
  if (!p) return std::nullopt;
  const variable_list out = NeuronStepFn::apply(p->input, p->mem, p->rate, p->threshold,
                                                maybe(p->prev_spk), maybe(p->recurrent),
                                                maybe(p->drop), rule);
  return std::pair{out[0], out[1]};
}

std::optional<std::tuple<at::Tensor, at::Tensor, at::Tensor>> pl_step(const StepRule& rule,
                                                                      const StepTensors& t,
                                                                      const PlTensors& pl,
                                                                      double temperature) {
  const std::optional<StepTensors> p = prepared(rule, t);
  if (!p) return std::nullopt;
  const at::ScalarType dtype = p->input.scalar_type();
  const int64_t n = p->input.size(1);
  for (const at::Tensor* a : {&pl.slope0, &pl.slopes_k, &pl.bias, &pl.knots})
    if (!a->defined() || a->device().type() != at::kCPU || a->layout() != at::kStrided ||
        !at::isFloatingType(a->scalar_type()))
      return std::nullopt;
  if (pl.knots.requires_grad() || pl.slope0.sizes() != at::IntArrayRef{n} ||
      pl.bias.sizes() != at::IntArrayRef{n} || pl.slopes_k.dim() != 2 || pl.slopes_k.size(0) != n ||
      pl.knots.dim() != 2 || pl.knots.size(0) != 1 || pl.knots.size(1) != pl.slopes_k.size(1))
    return std::nullopt;
  const std::optional<at::Tensor> slope0 = in_dtype(pl.slope0, dtype),
                                  slopes_k = in_dtype(pl.slopes_k, dtype),
                                  bias = in_dtype(pl.bias, dtype), knots = in_dtype(pl.knots, dtype);
  if (!slope0 || !slopes_k || !bias || !knots) return std::nullopt;
  const variable_list out = PlStepFn::apply(
      p->input, p->mem, p->rate, p->threshold, maybe(p->prev_spk), maybe(p->recurrent), Maybe(),
      slope0->contiguous(), slopes_k->contiguous(), bias->contiguous(), knots->contiguous(), rule,
      temperature);
  return std::tuple{out[0], out[1], out[2]};
}

}  // namespace snn
