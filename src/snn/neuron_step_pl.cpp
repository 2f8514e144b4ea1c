// The one-node CPU step with PL spikes (see neuron_step.h): the plain step's leak (no
// reset of its own), then the calibrated spike and its reset as operations forward and,
// backward, by hand.
#include "neuron_step_node.h"

namespace snn {
namespace {

using namespace step_node;

// PL spikes from the membrane u: z, the calibrated distance to the threshold less its value
// at the threshold; the spike has the hard value and the gradient of sigmoid(z / T); the
// membrane is reset by the spike itself (`reset`) or kept.
struct PlValues {
  at::Tensor spk, out, z, p;
};

// The spike of p = sigmoid(z / T) at rel = u - threshold: the hard value in the
// straight-through form, so that it rounds as the formulas' does.
at::Tensor pl_spike(const at::Tensor& rel, const at::Tensor& p) {
  const at::Tensor binary = (rel > 0).to(p.scalar_type());
  return p + (binary - p).detach();
}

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
  v.spk = pl_spike(rel, v.p);
  v.out = reset ? u * (1 - v.spk) : u;
  return v;
}

// The Z7v1 step with PL spikes.  Arguments: those of the plain step (no drop), then the
// calibrator's slope0, slopesK, bias and knots, the rule and the temperature.  Outputs:
// spikes, membrane, z, then u, e and p = sigmoid(z / T) for the graph of the backward (which
// reads them, so that it reaches back through the node as the plain step's does).
enum PlInput { kSlope0 = kInputs, kSlopesK, kBias, kKnots, kPlInputs };

// The PL step's leak: its rule with no reset of its own (the PL spike resets afterwards).
StepRule leak_of(const StepRule& rule) {
  StepRule leak = rule;
  leak.reset = Reset::kNone;
  return leak;
}

// The spike's and the calibrator's derivatives from the PL values p and spk of u, as
// operations (recorded under create_graph, where p is the node's output and spk is formed
// from it): the calibrator's and the threshold's gradients in `result`, and the gradient
// that reaches u.  grads: of the node's outputs (see PlStepFn).
at::Tensor pl_grads(const at::Tensor& u, const at::Tensor& threshold, const PlTensors& pl,
                    const PlValues& v, double temperature, bool reset, const variable_list& grads,
                    const Need& need, variable_list& result) {
  const at::Tensor g_spk = or_zeros(grads[0], u), g_out = or_zeros(grads[1], u),
                   g_z = or_zeros(grads[2], u);
  // Through the reset u (1 - spk), then the straight-through spike to p = sigmoid(z / T).
  const at::Tensor rel = u - threshold;
  const at::Tensor g_u_reset = reset ? g_out * (1 - v.spk) : g_out;
  at::Tensor g_p = reset ? g_spk - g_out * u : g_spk;
  if (grads[5].defined()) g_p = g_p + grads[5];
  const at::Tensor g = g_z + at::sigmoid_backward(g_p, v.p) / temperature;
  // z = calibrated(rel) - calibrated(0) with rel = u - Vt.
  const at::Tensor s0 = at::softplus(pl.slope0), sk = at::softplus(pl.slopes_k);
  const at::Tensor offset = rel.unsqueeze(-1) - pl.knots;  // [B, N, K]
  const at::Tensor g_k = g.unsqueeze(-1) * sk.unsqueeze(0);
  const at::Tensor g_rel = g * s0 + at::where(offset >= 0, g_k, at::zeros_like(g_k)).sum(-1);
  if (need[kSlope0]) result[kSlope0] = at::softplus_backward((g * rel).sum(0), pl.slope0, 1, 20);
  if (need[kSlopesK]) {
    const at::Tensor over = at::clamp_min(offset, 0.0) - at::clamp_min(-pl.knots, 0.0);
    result[kSlopesK] = at::softplus_backward((g.unsqueeze(-1) * over).sum(0), pl.slopes_k, 1, 20);
  }
  if (need[kBias]) result[kBias] = at::zeros_like(pl.bias);  // it cancels out of z
  if (need[kThreshold]) result[kThreshold] = per_neuron_sum(-g_rel, threshold);
  return g_u_reset + g_rel;
}

// The PL step's forward: the leak's pass (the membrane before the spikes), then the PL
// values; `out` the membrane after the step (a kept membrane is the pass's own copy of u, so
// that no tensor is two outputs of the node).
struct PlForward {
  Forward leak;
  PlValues v;
  at::Tensor out;
};

PlForward pl_forward(const StepRule& rule, const StepTensors& t, const PlTensors& pl, double temperature) {
  const bool reset = rule.reset != Reset::kNone;
  PlForward f{forward_step(leak_of(rule), t), {}, {}};
  f.v = pl_formulas(f.leak.u, t.threshold, pl, temperature, reset);
  f.out = reset ? f.v.out : f.leak.out;
  return f;
}

struct PlStepFn : torch::autograd::Function<PlStepFn> {
  static variable_list forward(AutogradContext* ctx, const at::Tensor& input, const at::Tensor& mem,
                               const at::Tensor& rate, const at::Tensor& threshold,
                               const Maybe& prev, const Maybe& recurrent, const Maybe& drop,
                               const at::Tensor& slope0, const at::Tensor& slopes_k,
                               const at::Tensor& bias, const at::Tensor& knots, StepRule rule,
                               double temperature) {
    const StepTensors t = step_tensors(input, mem, rate, threshold, prev, recurrent, drop);
    const PlForward f = pl_forward(rule, t, {slope0, slopes_k, bias, knots}, temperature);
    ctx->set_materialize_grads(false);
    variable_list saved = to_list(kept(leak_of(rule), t, f.leak.u, f.leak.e, requiring_grad(t)));
    // p, not the spikes: they are an output the caller may change in place, and the
    // backward forms them again from u and p.
    saved.insert(saved.end(), {slope0, slopes_k, bias, knots, f.v.p});
    ctx->save_for_backward(saved);
    store(ctx, rule, t);
    ctx->saved_data["temperature"] = temperature;
    return {f.v.spk, f.out, f.v.z, f.leak.u, f.leak.e, f.v.p};
  }

  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    const StepRule rule = load(ctx);
    const double temperature = ctx->saved_data["temperature"].toDouble();
    const variable_list saved = ctx->get_saved_variables();
    const SavedStep s = from_list(saved);
    const PlTensors pl{saved[kSavedStep], saved[kSavedStep + 1], saved[kSavedStep + 2],
                       saved[kSavedStep + 3]};
    const bool reset = rule.reset != Reset::kNone;
    std::vector<bool> given = present(ctx);
    given.resize(kPlInputs, true);
    const Need need = needed(ctx, given);
    // The spikes (read by the reset's term) formed again from u and p; under create_graph
    // both are the node's outputs, so that the graph reaches back through the node.
    const at::Tensor& p = saved[kSavedStep + 4];
    const PlValues v{reset ? pl_spike(s.u - s.threshold, p) : at::Tensor(), {}, {}, p};
    variable_list result(kPlInputs + 2);
    const at::Tensor g_u = pl_grads(s.u, s.threshold, pl, v, temperature, reset, grads, need, result);
    // The leak, as the plain step's backward with no spike of its own and the threshold's
    // gradient left to the calibrator's share.
    const StepRule leak = leak_of(rule);
    Need leak_need = need;
    leak_need[kThreshold] = false;
    const Grads g = step_grads_any(leak, s, {at::Tensor(), g_u, grads[3], grads[4]}, leak_need);
    const variable_list step = argument_grads(s, g, leak_need, kInputs);
    for (int i = 0; i < kInputs; ++i)
      if (i != kThreshold) result[i] = step[i];
    return result;
  }
};

}  // namespace

std::optional<std::tuple<at::Tensor, at::Tensor, at::Tensor>> pl_step(const StepRule& rule,
                                                                      const StepTensors& t,
                                                                      const PlTensors& pl,
                                                                      double temperature) {
  const std::optional<StepTensors> p = prepared(rule, t);
  if (!p) return std::nullopt;
  const at::ScalarType dtype = p->input.scalar_type();
  const int64_t n = p->input.size(1);
  for (const at::Tensor* a : {&pl.slope0, &pl.slopes_k, &pl.bias, &pl.knots})
    if (!a->defined() || !plain_cpu(*a) || !at::isFloatingType(a->scalar_type())) return std::nullopt;
  if (pl.knots.requires_grad() || pl.slope0.sizes() != at::IntArrayRef{n} ||
      pl.bias.sizes() != at::IntArrayRef{n} || pl.slopes_k.dim() != 2 || pl.slopes_k.size(0) != n ||
      pl.knots.dim() != 2 || pl.knots.size(0) != 1 || pl.knots.size(1) != pl.slopes_k.size(1))
    return std::nullopt;
  const std::optional<at::Tensor> slope0 = in_dtype(pl.slope0, dtype),
                                  slopes_k = in_dtype(pl.slopes_k, dtype),
                                  bias = in_dtype(pl.bias, dtype), knots = in_dtype(pl.knots, dtype);
  if (!slope0 || !slopes_k || !bias || !knots) return std::nullopt;
  if (!recorded({&p->input, &p->mem, &p->rate, &p->threshold, &p->prev_spk, &p->recurrent,
                 &*slope0, &*slopes_k, &*bias})) {
    const PlForward f = pl_forward(rule, *p, {*slope0, *slopes_k, *bias, *knots}, temperature);
    return std::tuple{f.v.spk, f.out, f.v.z};
  }
  const variable_list out = PlStepFn::apply(
      p->input, p->mem, p->rate, p->threshold, maybe(p->prev_spk), maybe(p->recurrent), Maybe(),
      slope0->contiguous(), slopes_k->contiguous(), bias->contiguous(), knots->contiguous(), rule,
      temperature);
  return std::tuple{out[0], out[1], out[2]};
}

}  // namespace snn
