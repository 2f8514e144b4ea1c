// Fluctuation-driven initialisation of Z7v1 / Z7v2 networks.
//
// Stage by stage, in forward order, the weights of every dense (synapse, layer) stage are
// drawn so that each neuron's mean membrane potential lies xi standard deviations of its
// fluctuation below the threshold:
//
//   mu_U    = n_F mu_W nu_mean eps_bar
//   sigma_U = (theta - mu_U) / xi
//   sigma_W_ff^2 = alpha sigma_U^2 / (n_F nu_var eps_hat) - mu_W^2
//   sigma_V_rc^2 = (1 - alpha) sigma_U^2 / (n_R nu_var eps_hat)
//
// with the PSP integrals eps_bar = sum(psp) dt and eps_hat = sum(psp^2) dt of a kernel
// measured on the layer itself.  The mean mu_W is searched by bisection for the smallest
// value at which no neuron of the stage stays silent on the user's data.  The input rate
// of each stage after the first is the output rate of the stage before it, measured with
// its new weights.
//
// The module's private functions call one another through the module namespace, so a
// rebinding of one of them is seen by the others.  Arithmetic on rates, PSP integrals and
// weight moments is in doubles, left to right as written, without contraction into fused
// multiply-adds (the module is compiled with -ffp-contract=off).
#include "snn/hw_stages.h"
#include "snn/layer_tools.h"
#include "qalix/native.h"

#include <cmath>

namespace py = pybind11;
using qalix::Name;

namespace {

// The comparison is done on Python objects, so a tensor, an int or a float can be passed as a.
bool less(py::handle a, double b) { return qalix::num::compare(a, py::float_(b), Py_LT); }

// The name is resolved in the module namespace on every call and never cached.
py::object fn(const char* name) { return qalix::global(name); }

// The float32 mean of a tensor as a double.
double mean_of(const at::Tensor& t) { return t.to(at::kFloat).mean().item<double>(); }

// x.float() of a loader input, as the interpreter would call it.
at::Tensor as_float(py::handle x) { return x.attr("float")().cast<at::Tensor>(); }

// ------------------------------------------------------------------ stage discovery

py::object detect_family(py::handle syn) {
  // A synapse without hw_family is treated as None, which is not a key and so is rejected.
  static const Name family_name("hw_family");
  py::object family = qalix::getattr_or_null(syn, family_name);
  if (!family) family = py::none();
  // The accepted families are the keys of _FAMILY_QP, which the module sets to "z7v1" and "z7v2".
  if (!qalix::contains(fn("_FAMILY_QP"), family))
    qalix::raise(PyExc_TypeError, "fluctuation_init: unsupported synapse type " +
                                      qalix::hw::class_name(syn) +
                                      ". Expected Z7v1Synapse or Z7v2Synapse.");
  return family;
}

// (parent, synapse, layer) for every synapse registered just before a layer: a level's
// own stages first, then those of its children's subtrees, in registration order.
void find_pairs(py::handle module, std::vector<py::tuple>& found) {
  // Only neighbours count: a synapse must be immediately followed by a layer among its siblings.
  // The search then recurses depth-first into every child, including the ones already paired.
  const auto children = qalix::hw::named_children(module);
  auto kind_is = [](py::handle child, const char* kind) {
    return qalix::num::compare(fn("_module_kind")(child), py::str(kind), Py_EQ);
  };
  // Writing the bound as i + 1 < size keeps the unsigned arithmetic from wrapping when there are
  // no children.
  for (size_t i = 0; i + 1 < children.size(); ++i)
    if (kind_is(children[i].second, "synapse") && kind_is(children[i + 1].second, "layer"))
      found.push_back(py::make_tuple(module, children[i].second, children[i + 1].second));
  for (const auto& child : children) find_pairs(child.second, found);
}

py::list get_layer_pairs(py::handle model) {
  static const Name declared("layer_pairs");
  py::list pairs;
  py::object given = qalix::getattr_or_null(model, declared);
  // A non-empty layer_pairs is used as given. An empty or missing one falls back to discovery.
  if (given && qalix::truth(given)) {
    for (py::handle item : py::iter(given)) pairs.append(item);
  } else {
    std::vector<py::tuple> found;
    find_pairs(model, found);
    // Every triple must share the parent of the first triple. For example, stages found under two
    // sibling containers raise this error.
    for (const auto& triple : found)
      if (triple[0].ptr() != found.front()[0].ptr())
        qalix::raise(PyExc_ValueError,
                     "fluctuation_init: hw stage pairs were found under different parent "
                     "modules — the topology is ambiguous (parallel branches cannot be "
                     "auto-detected). Set model.layer_pairs explicitly as a list of (Synapse, "
                     "Layer) tuples in forward-pass order.");
    for (const auto& triple : found) pairs.append(py::make_tuple(triple[1], triple[2]));
  }
  if (pairs.empty())
    qalix::raise(PyExc_ValueError,
                 "fluctuation_init: no supported hardware stages found. Add "
                 "(Z7v1Synapse|Z7v2Synapse, Z7v1Layer|Z7v2Layer) pairs to the model, either via "
                 "a `layer_pairs` attribute or by registering each synapse immediately before "
                 "its corresponding layer.");
  py::set families;
  // _detect_family raises TypeError for an unsupported synapse. A set with more than one entry
  // means the families are mixed.
  for (py::handle pair : pairs) families.add(fn("_detect_family")(qalix::unpack(pair, 2)[0]));
  if (families.size() > 1)
    qalix::raise(PyExc_ValueError,
                 "fluctuation_init: mixed Z7v1/Z7v2 families detected — all layers in a model "
                 "must belong to the same hardware family.");
  return pairs;
}

// ------------------------------------------------------------------ measurement passes

py::tuple estimate_moments(py::handle dataloader, py::handle dt, py::handle n_batches) {
  // Each batch contributes its own mean, so batches weigh the same whatever their size. For 0/1
  // spikes firing with probability 0.02 per step and dt=0.001, both values come to 20 Hz, since x²
  // equals x.
  double s1 = 0.0, s2 = 0.0;
  const size_t count = qalix::hw::for_each_batch(dataloader, n_batches, [&](py::handle batch) {
    const at::Tensor x = as_float(batch[py::int_(0)]);
    s1 += x.mean().item<double>();
    s2 += x.pow(2).mean().item<double>();
  });
  // The empty case raises before the division by count.
  if (count == 0)
    qalix::raise(PyExc_ValueError, "dataloader yielded no batches — cannot estimate ν.");
  const double step = qalix::to_float(dt);
  return py::make_tuple(qalix::fdiv(s1 / count, step), qalix::fdiv(s2 / count, step));
}

py::tuple estimate_frontend_nu(py::handle /*model*/, py::handle frontend, py::handle frontend_lyr,
                               py::handle dataloader, py::handle dt, py::handle n_batches) {
  static const Name target_device("target_device");
  double s1 = 0.0;
  // The frontend layer runs with the flag false. The batch count is returned from the inner lambda
  // through with_feedforward.
  const size_t count = qalix::hw::with_feedforward(frontend_lyr, false, py::none(), [&] {
    py::object stage = fn("nn").attr("Sequential")(frontend, frontend_lyr);
    at::NoGradGuard no_grad;
    return qalix::hw::for_each_batch(dataloader, n_batches, [&](py::handle batch) {
      py::object x = py::reinterpret_borrow<py::object>(batch[py::int_(0)]);
      x = x.attr("float")().attr("to")(frontend.attr(target_device));
      // _net_setup is called on the combined stage before every batch.
      fn("_net_setup")(stage);
      s1 += mean_of(qalix::hw::run_stage(frontend, frontend_lyr, x.cast<at::Tensor>()));
    });
  });
  if (count == 0) qalix::raise(PyExc_ValueError, "dataloader yielded no batches.");
  const double nu = qalix::fdiv(s1 / count, qalix::to_float(dt));
  // One rate fills both slots. For 0/1 spikes the mean and the mean square per step are equal.
  return py::make_tuple(nu, nu);
}

py::object model_device(py::handle model) {
  py::iterator params = py::iter(model.attr("parameters")());
  if (params == py::iterator::sentinel())
    return qalix::torch_module().attr("device")("cpu");
  return (*params).attr("device");
}

// The function reads _fluct_frontend and _fluct_pairs, which fluctuation_init sets, so it needs
// those attributes to be present. The model is set up again and put in eval mode on every call.
at::Tensor partial_forward(py::handle model, py::handle x_in, py::handle up_to_k) {
  static const Name fluct_frontend("_fluct_frontend"), fluct_pairs("_fluct_pairs");
  fn("_net_setup")(model);
  model.attr("eval")();
  at::Tensor x = x_in.attr("to")(fn("_model_device")(model)).cast<at::Tensor>();
  at::NoGradGuard no_grad;

  py::object frontend = qalix::getattr_or_null(model, fluct_frontend);
  // When a frontend stage is present, its output replaces the input before the first dense stage.
  if (frontend && !frontend.is_none()) {
    std::vector<py::object> stage = qalix::unpack(frontend, 2);
    x = qalix::hw::with_feedforward(stage[1], true, py::none(),
                                    [&] { return qalix::hw::run_stage(stage[0], stage[1], x); });
  }

  at::Tensor spikes;
  int64_t k = 0;
  for (py::handle pair : py::iter(model.attr(fluct_pairs))) {
    // Stages 0 to up_to_k inclusive are run, each feeding its spikes to the next. For example,
    // up_to_k=1 runs stages 0 and 1.
    if (qalix::num::compare(py::int_(k), up_to_k, Py_GT)) break;
    std::vector<py::object> stage = qalix::unpack(pair, 2);
    spikes = qalix::hw::run_stage(stage[0], stage[1], x);
    x = spikes;
    ++k;
  }
  // spikes stays undefined when up_to_k is negative or _fluct_pairs is empty.
  if (!spikes.defined())
    qalix::raise(PyExc_IndexError, "_partial_forward: up_to_k=" + qalix::str(up_to_k) +
                                       " selects no dense stage");
  return spikes;
}

double estimate_output_nu(py::handle model, py::handle dataloader, py::handle up_to_k,
                          py::handle n_batches, py::handle dt) {
  double total = 0.0;
  const size_t count = qalix::hw::for_each_batch(dataloader, n_batches, [&](py::handle item) {
    py::object x = qalix::hw::batch_input(item).attr("float")();
    // Each batch adds its mean spike value per step, so batches weigh equally.
    total += mean_of(fn("_partial_forward")(model, x, up_to_k).cast<at::Tensor>());
  });
  if (count == 0) qalix::raise(PyExc_ValueError, "dataloader yielded no batches.");
  return qalix::fdiv(total / count, qalix::to_float(dt));
}

int64_t count_dead(py::handle model, py::handle dataloader, py::handle layer_idx,
                   py::handle n_batches) {
  static const Name fluct_pairs("_fluct_pairs"), n_neurons("n_neurons");
  fn("_net_setup")(model);
  model.attr("eval")();
  py::object layer = model.attr(fluct_pairs)[layer_idx][py::int_(1)];
  // The sum is kept on the CPU, and each batch's rates are moved there before they are added.
  at::Tensor spike_sum = at::zeros({layer.attr(n_neurons).cast<int64_t>()});
  at::NoGradGuard no_grad;
  const size_t count = qalix::hw::for_each_batch(dataloader, n_batches, [&](py::handle item) {
    py::object x = qalix::hw::batch_input(item).attr("float")();
    const at::Tensor spikes = fn("_partial_forward")(model, x, layer_idx).cast<at::Tensor>();
    // The mean over axes 0 and 1 gives one firing probability per neuron for the batch.
    spike_sum.add_(spikes.to(at::kFloat).mean({0, 1}).cpu());
  });
  // With no batch read every neuron would count as dead and the solve would judge its
  // weights on no data.
  if (count == 0) qalix::raise(PyExc_ValueError, "dataloader yielded no batches.");
  const at::Tensor mean_rate = spike_sum / static_cast<int64_t>(count);
  // A neuron whose mean spike probability per step is below 0.001 counts as dead. For example, 2
  // spikes in 4000 steps (0.0005) is dead.
  return (mean_rate < 0.001).sum().item<int64_t>();
}

// ------------------------------------------------------------------ PSP kernel

py::list measure_psp(py::handle lyr, py::handle n_steps) {
  static const Name dsp("dsp"), fo_name("fo"), n_neurons("n_neurons"), state("state"),
      target_device("target_device");
  // The probe is scaled by fo at the input, and each response is divided by w_probe, which gives a
  // response per unit of probe weight.
  constexpr double w_probe = 0.01;
  const double fo = qalix::to_float(lyr.attr(dsp).attr(fo_name));
  py::object n = lyr.attr(n_neurons);
  py::object saved_state = lyr.attr(state);
  py::list psp;
  qalix::hw::with_feedforward(lyr, true, saved_state, [&] {
    // target_device is used when the layer has one. Otherwise the first parameter's device is
    // used, and the CPU when the layer has no parameters.
    py::object device_name = qalix::getattr_or_null(lyr, target_device);
    py::object device;
    if (device_name) {
      device = qalix::torch_module().attr("device")(device_name);
    } else {
      py::iterator params = py::iter(lyr.attr("parameters")());
      device = params == py::iterator::sentinel() ? qalix::torch_module().attr("device")("cpu")
                                                  : (*params).attr("device");
    }
    // PyNumber_Index accepts only integer-like values, so a float n_steps raises TypeError.
    const int64_t count = qalix::checked(PyNumber_Index(n_steps.ptr())).cast<int64_t>();
    const auto options = at::TensorOptions().device(device.cast<at::Device>());
    const int64_t width = n.cast<int64_t>();
    at::NoGradGuard no_grad;
    for (int64_t t = 0; t < count; ++t) {
      // Only step 0 carries input and every later step is zero, so the recorded values trace how
      // one impulse decays.
      const at::Tensor input = t == 0 ? at::ones({1, width}, options) * (w_probe * fo)
                                      : at::zeros({1, width}, options);
      std::vector<py::object> out = qalix::unpack(lyr.attr("forward_serial")(input), 2);
      // The second output of forward_serial is the response recorded, averaged over the neurons.
      psp.append(out[1].cast<at::Tensor>().mean().item<double>() / w_probe);
    }
  });
  return psp;
}

// ------------------------------------------------------------------ weight solve

py::tuple sigma_from_mu_W(double mu_W, double vt, double xi, double n_F, double n_R,
                          double nu_mean, double nu_var, double eps_bar, double eps_hat,
                          double alpha, bool is_rc) {
  // Example: n_F=100, mu_W=0.01, nu_mean=20 and eps_bar=0.05 give mu_U=1.0. With vt=2 and xi=2,
  // sigma_U=0.5.
  const double mu_U = n_F * mu_W * nu_mean * eps_bar;
  const double sigma_U = qalix::fdiv(vt - mu_U, xi);
  // When mu_U reaches vt, sigma_U ≤ 0 and both spreads are fixed at 1e-6.
  if (sigma_U <= 0) return py::make_tuple(1e-06, 1e-06);
  const double var_ff =
      qalix::fdiv(alpha * qalix::fpow(sigma_U, 2), n_F * nu_var * eps_hat) - qalix::fpow(mu_W, 2);
  const double sigma_W_ff = std::sqrt(1e-12 > var_ff ? 1e-12 : var_ff);
  double sigma_V_rc = 0.0;
  // A recurrent spread is computed only for RC layers. alpha=1 gives var_rc=0, which also ends at
  // the 1e-6 floor.
  if (is_rc) {
    const double var_rc =
        qalix::fdiv((1.0 - alpha) * qalix::fpow(sigma_U, 2), n_R * nu_var * eps_hat);
    sigma_V_rc = std::sqrt(1e-12 > var_rc ? 1e-12 : var_rc);
  }
  return py::make_tuple(sigma_W_ff, sigma_V_rc);
}

void apply_weights(py::handle syn, py::handle lyr, py::handle mu_W, py::handle sigma_W_ff,
                   py::handle sigma_V_rc, py::handle alpha, bool is_rc) {
  static const Name weight("weight"), recurrent("recurrent_weights"), data("data");
  at::NoGradGuard no_grad;
  py::object normal = fn("nn").attr("init").attr("normal_");
  normal(syn.attr(weight).attr(data), py::arg("mean") = mu_W, py::arg("std") = sigma_W_ff);
  // Recurrent weights are redrawn only for an RC layer with alpha below 1 and a recurrent_weights
  // attribute that is not None. Otherwise they keep their values.
  if (is_rc && less(alpha, 1.0)) {
    py::object rc = qalix::getattr_or_null(lyr, recurrent);
    if (rc && !rc.is_none())
      normal(rc.attr(data), py::arg("mean") = 0.0, py::arg("std") = sigma_V_rc);
  }
}

// The n_batches argument is not read. Each dead count below reads a fixed 4 batches.
void adaptive_init_layer(py::handle model, py::handle layer_idx, py::handle syn, py::handle lyr,
                         py::handle dataloader, py::handle xi, py::handle alpha,
                         py::handle nu_mean, py::handle nu_var, py::handle /*n_batches*/,
                         py::handle verbose) {
  static const Name dt_name("dt"), hwp("hwp"), vt_name("vt"), nb_inputs("nb_inputs"),
      n_neurons("n_neurons"), topology("layer_topology");
  const double dt = qalix::to_float(lyr.attr(dt_name));
  const double vt = qalix::to_float(lyr.attr(hwp).attr(vt_name));
  py::object n_F = syn.attr(nb_inputs);
  py::object n_R = lyr.attr(n_neurons);
  const bool is_rc = qalix::layers::topology_is(lyr.attr(topology), "RC");

  double psp_sum = 0.0, psp_sq_sum = 0.0;
  for (py::handle p : py::iter(fn("_measure_psp")(lyr))) {
    const double v = qalix::to_float(p);
    psp_sum = psp_sum + v;
    psp_sq_sum = psp_sq_sum + qalix::fpow(v, 2);
  }
  // These are the PSP integrals of the overview: dt times the sum of the measured psp and dt times
  // the sum of its squares.
  const double eps_bar = psp_sum * dt, eps_hat = psp_sq_sum * dt;

  const double a = qalix::to_float(alpha), x = qalix::to_float(xi), nf = qalix::to_float(n_F),
               nm = qalix::to_float(nu_mean), nv = qalix::to_float(nu_var);
  // budget is alpha/(xi² n_F nu_var eps_hat). Setting var_ff to 0 and solving for mu_W gives
  // mu_W_ff_lim = A_ff vt/(1 + A_ff n_F nu_mean eps_bar). Above that mean the feed-forward spread
  // would be only the floor.
  const double budget = qalix::fdiv(a, qalix::fpow(x, 2) * nf * nv * eps_hat);
  const double A_ff = std::sqrt(0.0 > budget ? 0.0 : budget);
  const double mu_W_ff_lim = qalix::fdiv(A_ff * vt, 1.0 + A_ff * nf * nm * eps_bar);
  // mu_W_full is the mean at which mu_U equals vt/2.
  const double mu_W_full = qalix::fdiv(0.5 * vt, nf * nm * eps_bar);

  auto sigmas = [&](double mu) {
    std::vector<py::object> s = qalix::unpack(
        fn("_sigma_from_mu_W")(mu, vt, xi, n_F, n_R, nu_mean, nu_var, eps_bar, eps_hat, alpha,
                               is_rc),
        2);
    return std::make_pair(s[0], s[1]);
  };
  auto dead_count = [&] {
    return fn("_count_dead")(model, dataloader, layer_idx, py::arg("n_batches") = 4);
  };

  // Bisection starts from [0, min(mu_W_full, mu_W_ff_lim)], and 12 halvings narrow the interval to
  // 1/4096 of its start. If no midpoint ever leaves every neuron firing, mu_hi stays at the
  // starting bound.
  double mu_lo = 0.0, mu_hi = mu_W_full < mu_W_ff_lim ? mu_W_full : mu_W_ff_lim;
  for (int step = 0; step < 12; ++step) {
    const double mu_mid = (mu_lo + mu_hi) / 2.0;
    auto [s_ff, s_rc] = sigmas(mu_mid);
    // Each trial draws fresh random weights, so the dead count also depends on the draw.
    fn("_apply_weights")(syn, lyr, mu_mid, s_ff, s_rc, alpha, is_rc);
    if (qalix::num::compare(dead_count(), py::int_(0), Py_EQ))
      mu_hi = mu_mid;
    else
      mu_lo = mu_mid;
  }

  // The final mean is 10 % above the bisection result, capped at mu_W_ff_lim.
  const double mu_grown = mu_hi * 1.1;
  const double mu_final = mu_W_ff_lim < mu_grown ? mu_W_ff_lim : mu_grown;
  auto [s_ff_obj, s_rc] = sigmas(mu_final);
  const double s_ff = qalix::to_float(s_ff_obj);
  const double sigma_floor = 0.1 * mu_final;
  // The feed-forward spread is at least 10 % of the mean. For example, mu_final=0.01 with a
  // formula spread of 1e-6 is drawn with 0.001.
  const double s_ff_used = sigma_floor > s_ff ? sigma_floor : s_ff;
  fn("_apply_weights")(syn, lyr, mu_final, s_ff_used, s_rc, alpha, is_rc);
  // Neurons are counted again on the weights actually drawn, and the warnings report that count.
  py::object n_dead = dead_count();
  const bool some_dead = qalix::num::compare(n_dead, py::int_(0), Py_GT);

  // Stages are numbered from 1 in the messages.
  const std::string stage = "fluctuation_init layer " + qalix::str(qalix::num::add(layer_idx, py::int_(1)));
  // The test uses the formula spread, not the floored one, so this branch means the floor replaced
  // the formula.
  if (s_ff < sigma_floor) {
    std::string message =
        stage + ": FF variance budget exhausted (n_F=" + qalix::str(n_F) +
        ", µ_W=" + qalix::format(mu_final, ".4f") + " at ff-limit " +
        qalix::format(mu_W_ff_lim, ".4f") + "). σ_FF set to symmetry-breaking floor " +
        qalix::format(s_ff_used, ".4f") +
        " (10 %·µ_W) instead of formula value ≈ 0. Init is mean-driven. Try a smaller ξ "
        "(current ξ=" + qalix::str(xi) + ") to widen the budget.";
    if (some_dead)
      message += " " + qalix::str(n_dead) + "/" + qalix::str(n_R) + " neurons still dead after floor.";
    qalix::warn(message, 2);
  } else if (some_dead) {
    qalix::warn(stage + ": " + qalix::str(n_dead) + "/" + qalix::str(n_R) +
                    " neurons are dead after init. The fluctuation-driven regime (σ_FF > 0) "
                    "requires µ_W ≤ " + qalix::format(mu_W_ff_lim, ".4f") +
                    ", but avoiding dead neurons needs µ_W > " + qalix::format(mu_lo, ".4f") +
                    ". Consider a smaller ξ, lower α, or more input neurons (n_F=" +
                    qalix::str(n_F) + ").",
                2);
  }

  if (qalix::truth(verbose)) {
    // mu_U is recomputed from the final mean for the report only.
    const double mu_U = nf * mu_final * nm * eps_bar;
    const std::string rc_str = is_rc ? "  σ_RC=" + qalix::format(s_rc, ".4f") : "";
    qalix::print("  Layer " + qalix::str(qalix::num::add(layer_idx, py::int_(1))) +
                 " | ν_in=" + qalix::format(nu_mean, ".1f") + "Hz  µ_W=" +
                 qalix::format(mu_final, ".4f") + "  σ_FF=" + qalix::format(s_ff_used, ".4f") +
                 rc_str + "  µ_U=" + qalix::format(mu_U, ".3f"));
  }
}

// ------------------------------------------------------------------ entry

// One report line of the range test, or nothing when every value of w is in range.
std::optional<std::string> range_entry(const at::Tensor& w, double w_min, double w_max,
                                       const std::string& head, const std::string& what,
                                       const std::string& bounds) {
  // n_bad counts the entries below w_min or above w_max.
  const int64_t n_bad = ((w < w_min) | (w > w_max)).sum().item<int64_t>();
  if (n_bad == 0) return std::nullopt;
  return head + ": " + std::to_string(n_bad) + "/" + std::to_string(w.numel()) + " " + what +
         " weights outside " + bounds + "  (actual range [" +
         qalix::format(w.min().item<double>(), ".3f") + ", " +
         qalix::format(w.max().item<double>(), ".3f") + "])";
}

void fluctuation_init(py::handle model, py::handle dataloader, py::handle xi_target,
                      py::handle alpha, py::handle n_batches, py::handle verbose_arg) {
  using qalix::num::compare;
  // Sibling modules are checked before any argument is validated.
  fn("_check_no_foreign_siblings")(model, "fluctuation_init");

  // A NaN fails every comparison; it is refused with the message of its range.
  if (compare(xi_target, py::int_(0), Py_LE) || qalix::num::is_nan(xi_target))
    qalix::raise(PyExc_ValueError,
                 "fluctuation_init: xi_target must be > 0 (got " + qalix::str(xi_target) +
                     "). ξ = (θ − µ_U) / σ_U: non-positive means mean potential ≥ threshold.");
  // Writing this as a negated in-range test also refuses a NaN alpha, because both comparisons are
  // then false.
  if (!(compare(py::float_(0.0), alpha, Py_LE) && compare(alpha, py::float_(1.0), Py_LE)))
    qalix::raise(PyExc_ValueError,
                 "fluctuation_init: alpha must be in [0, 1] (got " + qalix::str(alpha) + ").");
  if (compare(n_batches, py::int_(1), Py_LT) || qalix::num::is_nan(n_batches))
    qalix::raise(PyExc_ValueError,
                 "fluctuation_init: n_batches must be >= 1 (got " + qalix::str(n_batches) + ").");
  if (less(xi_target, 1.0))
    qalix::warn("fluctuation_init: xi_target=" + qalix::str(xi_target) +
                    " < 1.0 (below recommended minimum). Very small ξ may cause extremely high "
                    "firing rates and training instability. Recommended: 1 ≤ ξ ≤ 3.",
                2);

  auto verbose = [&] { return qalix::truth(verbose_arg); };
  py::object frontend = fn("_get_frontend_stage")(model);
  py::object pairs;
  // Only a ValueError from discovery with a frontend present is rewritten, chained to the
  // original. Every other error propagates unchanged.
  try {
    pairs = fn("_get_layer_pairs")(model);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) || frontend.is_none()) throw;
    qalix::raise_while_handling(
        e, PyExc_ValueError,
        "fluctuation_init: detected a frontend-first network but no later dense "
        "(Z7v1Synapse|Z7v2Synapse, Z7v1Layer|Z7v2Layer) pairs. Add at least one dense "
        "(Synapse, Layer) stage after the frontend.");
  }
  // The first stage supplies the family for the header and the range check. Its layer's dt is used
  // for every rate estimate.
  py::object first = pairs[py::int_(0)];
  py::object family = fn("_detect_family")(first[py::int_(0)]);
  const double dt = qalix::to_float(first[py::int_(1)].attr("dt"));

  // These attributes are what _partial_forward and _count_dead read while the stages are solved.
  // They are deleted after the loop.
  model.attr("_fluct_pairs") = pairs;
  model.attr("_fluct_frontend") = frontend;

  const std::string header = "[fluctuation_init] ξ=" + qalix::str(xi_target) +
                             "  α=" + qalix::str(alpha) + "  dt=" +
                             qalix::format(dt * 1000.0, ".1f") + "ms  (stacked, adaptive µ)  [" +
                             qalix::str(family.attr("upper")()) + "]";
  py::object nu_mean, nu_var;
  py::object fe_stage = model.attr("_fluct_frontend");
  if (!fe_stage.is_none()) {
    std::vector<py::object> fe = qalix::unpack(fe_stage, 2);
    std::vector<py::object> nu = qalix::unpack(
        fn("_estimate_frontend_nu")(model, fe[0], fe[1], dataloader, dt, n_batches), 2);
    nu_mean = nu[0];
    nu_var = nu[1];
    if (verbose()) {
      qalix::print(header);
      qalix::print("  Frontend stage skipped — nu_out=" + qalix::format(nu_mean, ".1f") +
                   "Hz used as nu_in for layer 1");
    }
  } else {
    std::vector<py::object> nu =
        qalix::unpack(fn("_estimate_moments")(dataloader, dt, n_batches), 2);
    nu_mean = nu[0];
    nu_var = nu[1];
    if (verbose()) {
      // The ratio's divisor is kept at 1e-9 or above.
      py::object ratio = qalix::num::div(nu_var, less(nu_mean, 1e-9) ? py::float_(1e-9) : nu_mean);
      qalix::print(header);
      qalix::print("  Input → ν_mean=" + qalix::format(nu_mean, ".1f") + "Hz  ν_var=" +
                   qalix::format(nu_var, ".1f") + "Hz  ratio=" + qalix::format(ratio, ".1f") +
                   "x");
    }
  }

  int64_t k = 0;
  // Stage k is solved with input rates measured through stages 0 to k-1, which already carry their
  // new weights.
  for (py::handle pair : py::iter(pairs)) {
    std::vector<py::object> stage = qalix::unpack(pair, 2);
    fn("_adaptive_init_layer")(model, k, stage[0], stage[1], dataloader, xi_target, alpha,
                               nu_mean, nu_var, n_batches, verbose_arg);
    // No output rate is measured after the last stage, because nothing consumes it.
    if (k < static_cast<int64_t>(py::len(pairs)) - 1) {
      py::object nu_out = fn("_estimate_output_nu")(model, dataloader, k, n_batches, dt);
      // The spike rate serves as both mean and mean square for the next stage.
      nu_mean = nu_var = nu_out;
      if (verbose())
        qalix::print("           → nu_" + std::to_string(k + 2) + " = " +
                     qalix::format(nu_out, ".1f") + " Hz");
    }
    ++k;
  }
  if (verbose()) qalix::print("[fluctuation_init] done.");
  py::delattr(model, "_fluct_pairs");
  py::delattr(model, "_fluct_frontend");

  static const Name weight("weight"), recurrent("recurrent_weights"), data("data");
  // The family's QuantParams class is instantiated to read its weight bounds.
  py::object qp = fn("_FAMILY_QP")[family]();
  py::object w_min = qp.attr("w_min"), w_max = qp.attr("w_max");
  const double lo = qalix::to_float(w_min), hi = qalix::to_float(w_max);
  const std::string bounds = "[" + qalix::str(w_min) + ", " + qalix::str(w_max) + "]";
  // All out-of-range stages are collected into one warning. The weights themselves are left as
  // drawn.
  std::vector<std::string> out_of_range;
  for (py::handle pair : py::iter(pairs)) {
    std::vector<py::object> stage = qalix::unpack(pair, 2);
    const py::object& syn = stage[0];
    const py::object& lyr = stage[1];
    if (auto entry = range_entry(syn.attr(weight).attr(data).cast<at::Tensor>(), lo, hi,
                                 qalix::hw::class_name(syn) + " (" + qalix::str(syn.attr("nb_inputs")) +
                                     "→" + qalix::str(syn.attr("nb_outputs")) + ")",
                                 "FF", bounds))
      out_of_range.push_back(*entry);
    py::object rc = qalix::getattr_or_null(lyr, recurrent);
    if (rc && !rc.is_none()) {
      const std::string n = qalix::str(lyr.attr("n_neurons"));
      if (auto entry = range_entry(rc.attr(data).cast<at::Tensor>(), lo, hi,
                                   qalix::hw::class_name(lyr) + " RC (" + n + "→" + n + ")", "RC",
                                   bounds))
        out_of_range.push_back(*entry);
    }
  }
  if (!out_of_range.empty()) {
    std::string message = "fluctuation_init: some initialized weights fall outside the hardware "
                          "range " + bounds + " for " + qalix::str(family.attr("upper")()) +
                          ". These weights cannot be programmed on chip and will be flagged by "
                          "is_net_deployable(). Add weight_magnitude_loss(model) to your "
                          "training loss to softly enforce the constraint.";
    for (const auto& line : out_of_range) message += "\n  " + line;
    qalix::warn(message, 2);
  }
}

}  // namespace

// Every helper is registered under its underscored name, so fn() resolves these entries at call
// time. _FAMILY_QP maps "z7v1" to the Z7 QuantParams and "z7v2" to the Z8 QuantParams.
QALIX_MODULE(fluctuation_init, m) {
  m.doc() = "Fluctuation-driven initialisation of Z7v1 / Z7v2 networks from data.";
  qalix::import_as(m, "math");
  qalix::import_as(m, "warnings");
  qalix::import_as(m, "torch");
  qalix::import_as(m, "torch.nn", "nn");
  m.attr("_Z7QP") = qalix::import_from("qalixsdk.backend.Z7.consts", "QuantParams");
  m.attr("_Z8QP") = qalix::import_from("qalixsdk.backend.Z8.consts", "QuantParams");

  py::dict families;
  families["z7v1"] = m.attr("_Z7QP");
  families["z7v2"] = m.attr("_Z8QP");
  m.attr("_FAMILY_QP") = families;

  // Stage discovery.
  qalix::hw::def_module_kind(m);
  qalix::def(m, "_detect_family(syn)", &detect_family,
             "The synapse's hw_family when it is a supported family (a key of _FAMILY_QP); "
             "TypeError otherwise.");
  qalix::hw::def_check_no_foreign_siblings(m, "fluctuation_init");
  qalix::def(m, "_get_layer_pairs(model)", &get_layer_pairs,
             "The dense (synapse, layer) stages in forward order: model.layer_pairs when set, "
             "else every synapse registered just before a layer under one parent.");
  qalix::hw::def_get_frontend_stage(m);

  // Measurement passes.
  qalix::hw::def_net_setup(m);
  qalix::def(m, "_model_device(model)", &model_device,
             "Device of the model's first parameter; the CPU for a model without parameters.");
  qalix::def(m, "_estimate_moments(dataloader, dt, n_batches)", &estimate_moments,
             "(nu_mean, nu_var) in Hz: mean input value and mean squared input value per step, "
             "averaged over the first n_batches batches (each batch weighs the same), over dt.");
  qalix::def(m,
             "_estimate_frontend_nu(model, frontend, frontend_lyr, dataloader, dt, n_batches)",
             &estimate_frontend_nu,
             "(nu, nu): the spike rate in Hz of the frontend stage's layer, run without its "
             "recurrent input over the first n_batches batches.");
  qalix::def(m, "_partial_forward(model, x, up_to_k)", &partial_forward,
             "Spikes [B, T, N] of dense stage up_to_k, after the frontend stage and the dense "
             "stages before it, run step by step without gradients on a freshly prepared "
             "model.");
  qalix::def(m, "_estimate_output_nu(model, dataloader, up_to_k, n_batches, dt)",
             &estimate_output_nu,
             "Mean spike rate in Hz of dense stage up_to_k over the first n_batches batches.");
  qalix::def(m, "_count_dead(model, dataloader, layer_idx, n_batches)", &count_dead,
             "Number of neurons of dense stage layer_idx whose spike probability per step, "
             "averaged over the first n_batches batches, is below 0.001.");
  qalix::def(m, "_measure_psp(lyr, n_steps=500)", &measure_psp,
             "Mean membrane response per unit weight of the layer, step by step, to one probe "
             "input of weight 0.01 at the first step (n_steps values, recurrence off).");

  // Weight solve.
  qalix::def(m,
             "_sigma_from_mu_W(mu_W, vt, xi, n_F, n_R, nu_mean, nu_var, eps_bar, eps_hat, "
             "alpha, is_rc)",
             &sigma_from_mu_W,
             "(sigma_W_ff, sigma_V_rc): the feed-forward and recurrent weight spreads that put "
             "the mean potential xi standard deviations below vt for a feed-forward mean mu_W.");
  qalix::def(m, "_apply_weights(syn, lyr, mu_W, sigma_W_ff, sigma_V_rc, alpha, is_rc)",
             &apply_weights,
             "Draw the synapse weights from N(mu_W, sigma_W_ff) and, for a recurrent layer with "
             "alpha below 1, its recurrent weights from N(0, sigma_V_rc), in place.");
  qalix::def(m,
             "_adaptive_init_layer(model, layer_idx, syn, lyr, dataloader, xi, alpha, nu_mean, "
             "nu_var, n_batches, verbose)",
             &adaptive_init_layer,
             "Solve and draw the weights of one dense stage: bisection of the feed-forward mean "
             "for the smallest value that leaves no neuron silent, plus 10 %, capped at the "
             "ff-limit.");

  qalix::def(m,
             "fluctuation_init(model, dataloader, xi_target=2.0, alpha=1, n_batches=1, "
             "verbose=True)",
             &fluctuation_init,
             "Initialise the weights of every dense stage of a Z7v1 or Z7v2 network in place, "
             "in forward order, from the data of `dataloader`.\n\n"
             "Each stage's mean membrane potential is put xi_target standard deviations below "
             "the threshold; alpha is the share of the membrane variance given to the "
             "feed-forward weights (the rest goes to recurrent weights); n_batches is the number "
             "of loader batches per rate estimate.  Returns None.");
}
