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

// The step's formulas as separate differentiable operations: what the node computes, for
// the derivatives of its backward.
std::pair<at::Tensor, at::Tensor> formulas(const StepRule& r, const StepTensors& t) {
  at::Tensor x = t.recurrent.defined() ? t.input + at::mm(t.prev_spk, t.recurrent) : t.input;
  at::Tensor u;
  if (r.membrane == Membrane::kDecay) {
    u = at::addcmul(x, t.mem, t.rate);
  } else {
    if (r.scale) x = x / *r.scale;
    const at::Tensor e = at::exp(t.mem * -0.9 / r.vth);
    u = at::relu((t.mem - t.rate * (1 - e)) + x);
  }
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

// ------------------------------------------------------------------ the passes over [B, N]

// The arrays and constants of one step in the compute type T.
// The threshold as N values: one value is repeated.
at::Tensor per_neuron_threshold(const StepTensors& t) {
  const int64_t n = t.input.size(1);
  if (t.threshold.numel() == n && t.threshold.dim() == 1) return t.threshold;
  return t.threshold.reshape({1}).expand({n}).contiguous();
}

// `th`: the threshold as N values (it must outlive the arrays).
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

struct NeuronStepFn : torch::autograd::Function<NeuronStepFn> {
  static variable_list forward(AutogradContext* ctx, const at::Tensor& input, const at::Tensor& mem,
                               const at::Tensor& rate, const at::Tensor& threshold, const Maybe& prev,
                               const Maybe& recurrent, const Maybe& drop, StepRule rule) {
    const StepTensors t{input, mem, prev.value_or(at::Tensor()), recurrent.value_or(at::Tensor()),
                        rate, threshold, drop.value_or(at::Tensor())};
    // The recurrent term is rounded on its own before it joins the input, as in the formula.
    const at::Tensor x = t.recurrent.defined() ? input + at::mm(t.prev_spk, t.recurrent) : input;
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
    const variable_list saved = ctx->get_saved_variables();
    const StepTensors t{saved[kInput], saved[kMem],      saved[kPrev], saved[kRecurrent],
                        saved[kRate],  saved[kThreshold], saved[kDrop]};
    // Whether argument `arg` needs a gradient: the context counts only the tensors given.
    bool need[kInputs];
    for (int arg = 0, edge = 0; arg < kInputs; ++arg) {
      need[arg] = saved[arg].defined() && ctx->needs_input_grad(edge);
      edge += saved[arg].defined();
    }
    if (at::GradMode::is_enabled()) return graph_of_backward(rule, t, saved, need, grads);

    Grads g;
    g.x = at::empty_like(t.input);
    g.mem = at::empty_like(t.mem);
    AT_DISPATCH_FLOATING_TYPES(t.input.scalar_type(), "neuron_step_backward", [&] {
      // The pass reads both gradients row by row: a slice of a stacked sequence's gradient
      // as it is, a gradient of a sum (expanded) copied, that of an unused output as zeros.
      const auto dense = [&](const at::Tensor& g) {
        if (!g.defined()) return at::zeros_like(t.input);
        const at::Tensor d = g.to(t.input.scalar_type());
        return d.sizes() == t.input.sizes() && d.stride(1) == 1 ? d : d.contiguous();
      };
      backward_pass<scalar_t>(rule, dense(grads[0]), dense(grads[1]), {saved[kInputs], saved[kInputs + 1]}, t,
                              {need[kRate], need[kThreshold], need[kDrop]}, g);
    });
    variable_list result(kInputs + 1);
    if (need[kInput]) result[kInput] = g.x;
    if (need[kMem]) result[kMem] = g.mem;
    if (need[kPrev]) result[kPrev] = at::mm(g.x, t.recurrent.t());
    if (need[kRecurrent]) result[kRecurrent] = at::mm(t.prev_spk.t(), g.x);
    result[kRate] = g.rate;
    result[kThreshold] = g.threshold;
    result[kDrop] = g.drop;
    return result;
  }

  // create_graph: the gradients as a graph of the formulas' operations, so that they can
  // be differentiated again.
  static variable_list graph_of_backward(const StepRule& rule, const StepTensors& t,
                                         const variable_list& saved, const bool* need,
                                         const variable_list& grads) {
    variable_list result(kInputs + 1), wrt;
    std::vector<int> index;
    for (int i = 0; i < kInputs; ++i)
      if (need[i] && saved[i].requires_grad()) {
        wrt.push_back(saved[i]);
        index.push_back(i);
      }
    const auto [spk, out] = formulas(rule, t);
    variable_list outputs, seeds;
    for (const auto& [o, g] : {std::pair{spk, grads[0]}, std::pair{out, grads[1]}})
      if (g.defined() && o.requires_grad()) {
        outputs.push_back(o);
        seeds.push_back(g);
      }
    if (wrt.empty() || outputs.empty()) return result;
    const variable_list found = torch::autograd::grad(outputs, wrt, seeds, /*retain_graph=*/true,
                                                      /*create_graph=*/true, /*allow_unused=*/true);
    for (size_t i = 0; i < index.size(); ++i) result[index[i]] = found[i];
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

}  // namespace

std::optional<std::pair<at::Tensor, at::Tensor>> neuron_step(const StepRule& rule,
                                                             const StepTensors& t) {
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

  std::optional<at::Tensor> recurrent = rc ? in_dtype(t.recurrent, dtype) : at::Tensor();
  std::optional<at::Tensor> rate = in_dtype(t.rate, dtype), threshold = in_dtype(t.threshold, dtype);
  std::optional<at::Tensor> drop = rule.reset == Reset::kDrop ? in_dtype(t.drop, dtype) : at::Tensor();
  if (!recurrent || !rate || !threshold || !drop) return std::nullopt;
  auto c = [](const at::Tensor& a) { return a.contiguous(); };
  auto maybe = [](const at::Tensor& a) { return a.defined() ? Maybe(a.contiguous()) : Maybe(); };
  const variable_list out = NeuronStepFn::apply(c(x), c(t.mem), c(*rate), c(*threshold),
                                                maybe(rc ? t.prev_spk : at::Tensor()),
                                                maybe(*recurrent), maybe(*drop), rule);
  return std::pair{out[0], out[1]};
}

}  // namespace snn
