// One CPU time step of a neuron layer as a single autograd node (see neuron_step.h); the
// step with PL spikes is neuron_step_pl.cpp.
#include "neuron_step_node.h"

#include "snn/spike_functions.h"
#include "neuron_step_passes.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <type_traits>

namespace snn::step_node {

namespace sg = qalix::surrogate;

variable_list to_list(const SavedStep& s) {
  return {s.u, s.e, s.mem, s.rate, s.threshold, s.prev, s.recurrent, s.drop};
}
SavedStep from_list(const variable_list& v) {
  return {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
}

SavedStep kept(const StepRule& r, const StepTensors& t, const at::Tensor& u, const at::Tensor& e,
               const Need& need) {
  const bool leak = r.membrane == Membrane::kLeak;
  SavedStep s;
  s.u = u;
  if (leak && (need[kMem] || need[kRate])) s.e = e;
  if (!leak && need[kRate]) s.mem = t.mem;
  if (need[kMem]) s.rate = t.rate;
  s.threshold = t.threshold;
  if (need[kRecurrent]) s.prev = t.prev_spk;
  if (need[kPrev]) s.recurrent = t.recurrent;
  if (r.reset == Reset::kDrop) s.drop = t.drop;
  return s;
}

Need requiring_grad(const StepTensors& t) {
  const at::Tensor* args[kInputs] = {&t.input, &t.mem,       &t.rate, &t.threshold,
                                     &t.prev_spk, &t.recurrent, &t.drop};
  Need need(kInputs);
  for (int i = 0; i < kInputs; ++i) need[i] = args[i]->defined() && args[i]->requires_grad();
  return need;
}

Need needed(AutogradContext* ctx, const std::vector<bool>& present) {
  Need need(present.size());
  for (size_t arg = 0, edge = 0; arg < present.size(); ++arg) {
    need[arg] = present[arg] && ctx->needs_input_grad(edge);
    edge += present[arg];
  }
  return need;
}

at::Tensor per_neuron_sum(const at::Tensor& terms, const at::Tensor& like) {
  return (like.numel() == 1 ? terms.sum() : terms.sum(0)).reshape(like.sizes());
}

variable_list argument_grads(const SavedStep& s, const Grads& g, const Need& need, size_t arguments) {
  variable_list result(arguments);
  if (need[kInput]) result[kInput] = g.x;
  if (need[kMem]) result[kMem] = g.mem;
  if (need[kRate]) result[kRate] = g.rate;
  if (need[kThreshold]) result[kThreshold] = g.threshold;
  if (need[kPrev]) result[kPrev] = at::mm(g.x, s.recurrent.t());
  if (need[kRecurrent]) result[kRecurrent] = at::mm(s.prev.t(), g.x);
  if (need[kDrop]) result[kDrop] = g.drop;
  return result;
}

at::Tensor or_zeros(const at::Tensor& g, const at::Tensor& like) {
  return g.defined() ? g : at::zeros_like(like);
}

namespace {

// The step's whole input: x plus the previous spikes times the recurrent matrix, the
// recurrent term rounded on its own before it joins x, as in the formula.
at::Tensor total_input(const StepTensors& t) {
  return t.recurrent.defined() ? t.input + at::mm(t.prev_spk, t.recurrent) : t.input;
}

// ------------------------------------------------------------------ the backward as operations
//
// The derivatives of the step's formulas written as operations on what the node kept and
// the incoming gradients: what a graph of the backward records (create_graph), so that
// second derivatives are those of the formulas, and what runs when gradients come for the
// node's u and e outputs (from such a graph).  The passes below compute the same values
// with the same operations, element by element.

at::Tensor surrogate_grad(const Surrogate& s, const at::Tensor& x, const at::Tensor& grad) {
  return s.kind == Surrogate::kFastSigmoid ? sg::fast_sigmoid_grad(x, grad, s.param)
                                           : sg::atan_grad(x, grad, s.param);
}

// The hard step with the surrogate derivative backward, twice differentiable: the spike in
// the reset's terms of a graph of the backward, whose derivative is the surrogate's as it
// is in the formulas.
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

// The membrane update's share: from g_u (of u) and g_e (of a leak's e output, or undefined)
// to the whole input, the previous membrane and the rate.
void membrane_grads(const StepRule& r, const SavedStep& s, const at::Tensor& g_u,
                    const at::Tensor& g_e, const Need& need, Grads& g) {
  if (r.membrane == Membrane::kDecay) {  // u = mem rate + x
    g.x = g_u;
    if (need[kMem]) g.mem = g_u * s.rate;
    if (need[kRate]) g.rate = (g_u * s.mem).sum(0);
    return;
  }
  // u = relu((mem - rate (1 - e)) + x / scale), e = exp(mem * -0.9 / vth)
  const at::Tensor v = at::threshold_backward(g_u, s.u, 0);  // the floor: NaN passes
  g.x = r.scale ? v / *r.scale : v;
  if (need[kMem]) {
    g.mem = v - v * (s.rate * s.e * 0.9 / r.vth);
    if (g_e.defined()) g.mem = g.mem + g_e * (s.e * (-0.9 / r.vth));
  }
  if (need[kRate]) g.rate = -(v * (1 - s.e)).sum(0);
}

// The whole step's derivatives: the spike (surrogate), the reset, the membrane update.
// grads: of the spikes, the membrane after the reset, u and (a leak's) e.
Grads step_grads(const StepRule& r, const SavedStep& s, const variable_list& grads, const Need& need) {
  const at::Tensor& u = s.u;
  const at::Tensor g_spk = or_zeros(grads[0], u), g_out = or_zeros(grads[1], u);
  const at::Tensor rel = u - s.threshold;
  // A detached reset's term is left out, not times 0.
  const bool keep = !r.detach_reset && passes::reset_takes_spike(static_cast<int>(r.reset));
  // The spike in the reset's terms: in a graph, with the surrogate derivative where the
  // reset's term carries it.
  const at::Tensor hard = (rel > 0).to(u.scalar_type());
  const at::Tensor spk = keep && at::GradMode::is_enabled()
                             ? SpikeFn::apply(rel, r.surrogate.kind, r.surrogate.param)
                             : hard;
  at::Tensor g_u = g_out, g_spike = g_spk, g_th = at::zeros_like(u);
  Grads g;
  switch (r.reset) {
    case Reset::kSubtract:  // u - s theta
      if (keep) g_spike = g_spk - g_out * s.threshold;
      g_th = -(g_out * spk);
      break;
    case Reset::kToZero:  // u - s u
    case Reset::kScale:   // u (1 - s): the same derivatives
      g_u = g_out * (1 - spk);
      if (keep) g_spike = g_spk - g_out * u;
      break;
    case Reset::kNone:
      break;
    case Reset::kDrop:  // relu(u - [rel > 0] drop)
      g_u = at::threshold_backward(g_out, u - hard * s.drop, 0);
      if (need[kDrop]) g.drop = per_neuron_sum(-(g_u * hard), s.drop);
      break;
  }
  // Only where a gradient reaches the spike (of the spikes, or through the reset).
  if (grads[0].defined() || keep) {
    const at::Tensor through_spike = surrogate_grad(r.surrogate, rel, g_spike);
    g_u = g_u + through_spike;
    g_th = g_th - through_spike;
  }
  if (grads[2].defined()) g_u = g_u + grads[2];
  if (need[kThreshold]) g.threshold = per_neuron_sum(g_th, s.threshold);
  membrane_grads(r, s, g_u, grads.size() > 3 ? grads[3] : at::Tensor(), need, g);
  return g;
}

// ------------------------------------------------------------------ the passes over [B, N]

// The threshold as N values: one value is repeated, in a row of this thread's kept from
// step to step.
template <class T>
const T* per_neuron_threshold(const at::Tensor& threshold, int64_t n) {
  if (threshold.numel() == n && threshold.dim() == 1) return threshold.data_ptr<T>();
  thread_local std::vector<T> row;
  row.assign(n, *threshold.data_ptr<T>());
  return row.data();
}

template <class T>
T* data(const at::Tensor& t) {
  return t.defined() ? t.data_ptr<T>() : nullptr;
}

// The rule and constants of one step in the compute type T.
template <class T>
passes::StepArrays<T> arrays(const StepRule& r, const at::Tensor& like) {
  passes::StepArrays<T> a;
  a.rows = like.size(0);
  a.cols = like.size(1);
  a.leak = r.membrane == Membrane::kLeak;
  a.detach = r.detach_reset;
  a.fast_sigmoid = r.surrogate.kind == Surrogate::kFastSigmoid;
  a.vth = static_cast<T>(r.vth);
  a.scale = static_cast<T>(r.scale.value_or(1.0));
  a.c = static_cast<T>(a.fast_sigmoid ? r.surrogate.param : (sg::kPi / 2.0) * r.surrogate.param);
  a.half = static_cast<T>(r.surrogate.param / 2.0);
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
  if (a.cols <= grain) return pass(a, 0, a.cols);
  at::parallel_for(0, a.cols, grain, [&](int64_t j0, int64_t j1) { pass(a, j0, j1); });
}

// The forward passes: the membrane before the reset u and a leak's e, the spikes and the
// membrane after the reset.
template <class T>
void forward_pass(const StepRule& r, const at::Tensor& x, const StepTensors& t, at::Tensor& u,
                  at::Tensor& e, at::Tensor& spk, at::Tensor& out) {
  passes::StepArrays<T> a = arrays<T>(r, x);
  a.x = x.data_ptr<T>();
  a.mem = t.mem.data_ptr<T>();
  a.rate = t.rate.data_ptr<T>();
  a.th = per_neuron_threshold<T>(t.threshold, a.cols);
  a.drop = data<T>(t.drop);
  if (a.leak) {
    a.e = e.data_ptr<T>();
    run(table<T>().leak_argument, a);
    e.exp_();
  }
  a.u = u.data_ptr<T>();
  a.spk = spk.data_ptr<T>();
  a.out = out.data_ptr<T>();
  run(table<T>().forward[static_cast<int>(r.reset)][a.leak][a.fast_sigmoid], a);
}

// An incoming gradient as the passes read it, row by row: a slice of a stacked sequence's
// gradient as it is, a gradient of a sum (expanded) copied; that of an unused output stays
// undefined, or, with `zeros`, becomes zeros.
at::Tensor rows_of(const at::Tensor& g, const at::Tensor& like, bool zeros) {
  if (!g.defined()) return zeros ? at::zeros_like(like) : g;
  const at::Tensor d = g.to(like.scalar_type());
  return d.sizes() == like.sizes() && d.stride(1) == 1 ? d : d.contiguous();
}

// step_grads by the passes, for a backward that records nothing.
template <class T>
Grads backward_pass(const StepRule& r, const at::Tensor& g_spk, const at::Tensor& g_out,
                    const SavedStep& s, const Need& need) {
  passes::StepArrays<T> a = arrays<T>(r, s.u);
  a.u = s.u.data_ptr<T>();
  a.e = data<T>(s.e);
  a.mem = data<T>(s.mem);
  a.rate = data<T>(s.rate);
  a.th = per_neuron_threshold<T>(s.threshold, a.cols);
  a.drop = data<T>(s.drop);
  // No gradient for the spikes where the reset's term reads it: one row of zeros serves
  // every row.
  const bool keep = !r.detach_reset && passes::reset_takes_spike(static_cast<int>(r.reset));
  const at::Tensor spk_rows =
      g_spk.defined() || !keep ? g_spk : at::zeros({1, a.cols}, s.u.options());
  a.g_spk = data<T>(spk_rows);
  a.g_spk_row = g_spk.defined() ? g_spk.stride(0) : 0;
  a.g_spk_given = g_spk.defined();
  a.g_out = g_out.data_ptr<T>();
  a.g_out_row = g_out.stride(0);
  Grads g;
  g.x = at::empty_like(s.u);
  a.g_x = g.x.data_ptr<T>();
  if (need[kMem]) {
    g.mem = at::empty_like(s.u);
    a.g_mem = g.mem.data_ptr<T>();
  }
  // Sums per neuron, in double: the threshold's, the rate's and the drop's, in a buffer of
  // this thread's kept from step to step.
  const int64_t n = a.cols;
  thread_local std::vector<double> acc;
  acc.assign(3 * n, 0.0);
  a.acc_th = acc.data();
  a.acc_rate = need[kRate] ? acc.data() + n : nullptr;
  a.acc_drop = r.reset == Reset::kDrop ? acc.data() + 2 * n : nullptr;
  run(table<T>().backward[static_cast<int>(r.reset)][a.leak][a.fast_sigmoid], a);
  // The sums rounded to the compute type, shaped like their layer tensors ([N]; a
  // threshold of one value takes the sum of all).
  auto sums = [&](const double* sum, at::IntArrayRef sizes) {
    at::Tensor out = at::empty(sizes, s.u.options());
    T* o = out.data_ptr<T>();
    if (out.numel() == n) {
      for (int64_t j = 0; j < n; ++j) o[j] = static_cast<T>(sum[j]);
    } else {
      double all = 0.0;
      for (int64_t j = 0; j < n; ++j) all += sum[j];
      o[0] = static_cast<T>(all);
    }
    return out;
  };
  if (need[kRate]) g.rate = sums(a.acc_rate, {n});
  if (need[kThreshold]) g.threshold = sums(a.acc_th, s.threshold.sizes());
  if (need[kDrop]) g.drop = sums(a.acc_drop, s.drop.sizes());
  return g;
}

}  // namespace

Grads step_grads_any(const StepRule& r, const SavedStep& s, const variable_list& grads, const Need& need) {
  const bool extra = grads[2].defined() || (grads.size() > 3 && grads[3].defined());
  // Batched gradients (a vectorised Jacobian) have no memory of their own for the passes.
  const bool unreadable = std::any_of(grads.begin(), grads.end(),
                                      [](const at::Tensor& g) { return g.defined() && !plain_cpu(g); });
  if (at::GradMode::is_enabled() || extra || unreadable) return step_grads(r, s, grads, need);
  Grads g;
  AT_DISPATCH_FLOATING_TYPES(s.u.scalar_type(), "neuron_step_backward", [&] {
    g = backward_pass<scalar_t>(r, rows_of(grads[0], s.u, false), rows_of(grads[1], s.u, true), s, need);
  });
  return g;
}

// ------------------------------------------------------------------ the node

// The rule's choices and which optional tensors were given, packed in one number (fewer
// entries in the context, whose keys are strings): the reset in the low bits, then a bit
// for each of these.
enum RuleBit : int64_t {
  kResetBits = 0x7,
  kLeakBit = 1 << 3,
  kDetachBit = 1 << 4,
  kAtanBit = 1 << 5,
  kScaledBit = 1 << 6,
  kRecurrentBit = 1 << 7,
  kDropBit = 1 << 8,
};
static_assert(passes::kResetRules <= kResetBits + 1, "a reset rule outside its bits");

void store(AutogradContext* ctx, const StepRule& r, const StepTensors& t) {
  auto& d = ctx->saved_data;
  int64_t bits = static_cast<int64_t>(r.reset);
  if (r.membrane == Membrane::kLeak) bits |= kLeakBit;
  if (r.detach_reset) bits |= kDetachBit;
  if (r.surrogate.kind == Surrogate::kAtan) bits |= kAtanBit;
  if (r.scale) bits |= kScaledBit;
  if (t.recurrent.defined()) bits |= kRecurrentBit;
  if (t.drop.defined()) bits |= kDropBit;
  d["rule"] = bits;
  d["param"] = r.surrogate.param;
  d["vth"] = r.vth;
  d["scale"] = r.scale.value_or(1.0);
}

StepRule load(AutogradContext* ctx) {
  auto& d = ctx->saved_data;
  const int64_t bits = d["rule"].toInt();
  StepRule r{bits & kLeakBit ? Membrane::kLeak : Membrane::kDecay,
             static_cast<Reset>(bits & kResetBits),
             (bits & kDetachBit) != 0,
             {bits & kAtanBit ? Surrogate::kAtan : Surrogate::kFastSigmoid, d["param"].toDouble()},
             d["vth"].toDouble(),
             std::nullopt};
  if (bits & kScaledBit) r.scale = d["scale"].toDouble();
  return r;
}

std::vector<bool> present(AutogradContext* ctx) {
  const int64_t bits = ctx->saved_data["rule"].toInt();
  const bool rc = bits & kRecurrentBit, drop = bits & kDropBit;
  return {true, true, true, true, rc, rc, drop};
}

Maybe maybe(const at::Tensor& a) { return a.defined() ? Maybe(a) : Maybe(); }

StepTensors step_tensors(const at::Tensor& input, const at::Tensor& mem, const at::Tensor& rate,
                         const at::Tensor& threshold, const Maybe& prev, const Maybe& recurrent,
                         const Maybe& drop) {
  return {input, mem, prev.value_or(at::Tensor()), recurrent.value_or(at::Tensor()),
          rate, threshold, drop.value_or(at::Tensor())};
}

Forward forward_step(const StepRule& r, const StepTensors& t) {
  const at::Tensor x = total_input(t);
  Forward f{at::empty_like(x), at::empty_like(x), at::empty_like(x),
            r.membrane == Membrane::kLeak ? at::empty_like(x) : at::Tensor()};
  AT_DISPATCH_FLOATING_TYPES(x.scalar_type(), "neuron_step", [&] {
    forward_pass<scalar_t>(r, x, t, f.u, f.e, f.spk, f.out);
  });
  return f;
}

// ------------------------------------------------------------------ taking the step

bool recorded(std::initializer_list<const at::Tensor*> tensors) {
  const bool grad_mode = at::GradMode::is_enabled();
  return std::any_of(tensors.begin(), tensors.end(), [&](const at::Tensor* t) {
    return t->defined() && ((grad_mode && t->requires_grad()) || t->_fw_grad(0).defined());
  });
}

std::optional<at::Tensor> in_dtype(const at::Tensor& t, at::ScalarType dtype) {
  if (!t.defined() || t.scalar_type() == dtype) return t;
  if (!at::isFloatingType(t.scalar_type()) || at::promote_types(t.scalar_type(), dtype) != dtype)
    return std::nullopt;
  return t.to(dtype);
}

bool plain_cpu(const at::Tensor& t) {
  return t.device().type() == at::kCPU && t.layout() == at::kStrided && t.has_storage() &&
         !t.key_set().has_any(c10::DispatchKeySet({c10::DispatchKey::Python,
                                                   c10::DispatchKey::PythonTLSSnapshot}));
}

std::optional<StepTensors> prepared(const StepRule& rule, const StepTensors& t) {
  const at::Tensor& x = t.input;
  if (!x.defined() || x.dim() != 2) return std::nullopt;
  const at::ScalarType dtype = x.scalar_type();
  if (dtype != at::kFloat && dtype != at::kDouble) return std::nullopt;
  const int64_t n = x.size(1);
  const bool rc = t.recurrent.defined();
  for (const at::Tensor* a : {&t.input, &t.mem, &t.prev_spk, &t.recurrent, &t.rate, &t.threshold, &t.drop})
    if (a->defined() && !plain_cpu(*a)) return std::nullopt;
  auto same_step = [&](const at::Tensor& a) {
    return a.defined() && a.sizes() == x.sizes() && a.scalar_type() == dtype;
  };
  auto per_neuron = [&](const at::Tensor& a, bool one_allowed) {
    return a.defined() && ((a.dim() == 1 && a.size(0) == n) || (one_allowed && a.numel() == 1 && a.dim() <= 1));
  };
  if (!same_step(t.mem) || (rc && !same_step(t.prev_spk))) return std::nullopt;
  if (rc && (t.recurrent.dim() != 2 || t.recurrent.size(0) != n || t.recurrent.size(1) != n ||
             t.recurrent.scalar_type() != dtype))
    return std::nullopt;
  if (!per_neuron(t.rate, false) || !per_neuron(t.threshold, true)) return std::nullopt;
  if (rule.reset == Reset::kDrop && !per_neuron(t.drop, false)) return std::nullopt;

  const std::optional<at::Tensor> rate = in_dtype(t.rate, dtype), threshold = in_dtype(t.threshold, dtype);
  const std::optional<at::Tensor> drop =
      rule.reset == Reset::kDrop ? in_dtype(t.drop, dtype) : at::Tensor();
  if (!rate || !threshold || !drop) return std::nullopt;
  auto c = [](const at::Tensor& a) { return a.defined() ? a.contiguous() : a; };
  return StepTensors{c(x), c(t.mem), rc ? c(t.prev_spk) : at::Tensor(), c(t.recurrent),
                     c(*rate), c(*threshold), c(*drop)};
}

}  // namespace snn::step_node

namespace snn {
namespace {

using namespace step_node;

// Outputs: spikes, membrane after the reset, u and, with a leak, e (the last two for the
// graph of the backward only).
struct NeuronStepFn : torch::autograd::Function<NeuronStepFn> {
  static variable_list forward(AutogradContext* ctx, const at::Tensor& input, const at::Tensor& mem,
                               const at::Tensor& rate, const at::Tensor& threshold, const Maybe& prev,
                               const Maybe& recurrent, const Maybe& drop, StepRule rule) {
    const StepTensors t = step_tensors(input, mem, rate, threshold, prev, recurrent, drop);
    const Forward f = forward_step(rule, t);
    ctx->set_materialize_grads(false);  // an unused output's gradient stays undefined
    ctx->save_for_backward(to_list(kept(rule, t, f.u, f.e, requiring_grad(t))));
    store(ctx, rule, t);
    if (f.e.defined()) return {f.spk, f.out, f.u, f.e};
    return {f.spk, f.out, f.u};
  }

  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    const StepRule rule = load(ctx);
    const SavedStep s = from_list(ctx->get_saved_variables());
    const Need need = needed(ctx, present(ctx));
    return argument_grads(s, step_grads_any(rule, s, grads, need), need, kInputs + 1);
  }
};

}  // namespace

std::optional<std::pair<at::Tensor, at::Tensor>> neuron_step(const StepRule& rule,
                                                             const StepTensors& t) {
  const std::optional<StepTensors> p = prepared(rule, t);
  if (!p) return std::nullopt;
  if (!recorded({&p->input, &p->mem, &p->rate, &p->threshold, &p->prev_spk, &p->recurrent, &p->drop})) {
    const Forward f = forward_step(rule, *p);
    return std::pair{f.spk, f.out};
  }
  const variable_list out = NeuronStepFn::apply(p->input, p->mem, p->rate, p->threshold,
                                                maybe(p->prev_spk), maybe(p->recurrent),
                                                maybe(p->drop), rule);
  return std::pair{out[0], out[1]};
}

}  // namespace snn
