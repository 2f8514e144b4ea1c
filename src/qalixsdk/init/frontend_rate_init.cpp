// Frontend firing-rate initialisation of Z7v1 / Z7v2 networks.
//
// The gains of a network's frontend (one per filter, each the diagonal weight into one
// neuron of the layer the frontend feeds) are searched so that every neuron of that layer
// spikes in a fraction target_fr of the time steps of the user's data.  All neurons are
// searched at once: a per-neuron bisection on [0, w_max], one measurement pass per step,
// every pass on the same few batches taken from the loader once.  During the search the
// layer runs without its recurrent input and the frontend without quantization.
//
// The module's private functions are read from the module namespace at every call, so a
// rebinding of one of them is seen by the others.
#include "qalix/flow.h"
#include "snn/hw_stages.h"
#include "qalix/native.h"
#include "qalix/tensor_args.h"

#include <cctype>

namespace py = pybind11;
using qalix::Name;

namespace {

constexpr const char kContext[] = "frontend_rate_init";

py::object fn(const char* name) { return qalix::global(name); }

std::string text(py::handle obj) { return qalix::format(obj); }
std::string percent(py::handle obj) { return qalix::format(obj, ".1%"); }
std::string percent(double value) { return qalix::format(value, ".1%"); }

const Name& weight_name() {
  static const Name n("weight");
  return n;
}

// frontend.weight.data: the gains, written in place with copy_ and read back from here.
at::Tensor gains_of(py::handle frontend) {
  static const Name data("data");
  return frontend.attr(weight_name()).attr(data).cast<at::Tensor>();
}

// ------------------------------------------------------------------ measurement

py::object module_family(py::handle module) {
  static const Name family("hw_family");
  py::object tag = qalix::getattr_or_null(module, family);
  return tag ? tag : py::none();
}

py::list collect_batches(py::handle dataloader, py::handle n_batches, py::handle target_device) {
  py::list collected;
  qalix::hw::for_each_batch(dataloader, n_batches, [&](py::handle item) {
    py::object x = qalix::hw::batch_input(item).attr("float")().attr("to")(target_device);
    // A rate is a mean over samples and steps: an input without either has none.
    const at::Tensor t = qalix::as_tensor(x, "x");
    if (t.dim() >= 2 && (t.size(0) == 0 || t.size(1) == 0))
      qalix::raise(PyExc_ValueError, "frontend_rate_init: batch " + std::to_string(py::len(collected)) +
                                         " holds no samples (input shape " +
                                         qalix::str(py::module_::import("builtins").attr("tuple")(x.attr("shape"))) +
                                         "); every batch needs at least one sample and one time step.");
    collected.append(x);
  });
  if (collected.empty())
    qalix::raise(PyExc_ValueError, "frontend_rate_init: dataloader yielded no batches.");
  return collected;
}

// Per neuron, the plain average over the collected tensors of each tensor's spike
// probability per time step (its mean over batch items and steps).
at::Tensor measure_fr_per_neuron(py::handle frontend, py::handle frontend_lyr, py::handle batches) {
  static const Name n_name("n"), state("state");
  py::object stage = fn("nn").attr("Sequential")(frontend, frontend_lyr);
  const int64_t n = qalix::index_value(frontend.attr(n_name), "n").value();
  const at::Device dev = qalix::tensor_attr(frontend, weight_name()).device();
  at::Tensor total = at::zeros({n}, at::TensorOptions().device(dev));
  {
    at::NoGradGuard no_grad;
    for (py::handle x : py::iter(batches)) {
      fn("_net_setup")(stage);
      const at::Tensor spikes = qalix::hw::run_stage(frontend, frontend_lyr, qalix::as_tensor(x, "x"));
      total.add_(spikes.to(at::kFloat).mean({0, 1}));
    }
  }
  frontend_lyr.attr(state) = py::none();
  return at::div(total, static_cast<int64_t>(py::len(batches)));
}

// ------------------------------------------------------------------ entry

struct Targets {
  double target_fr, epsilon;
};

// One row of the table: "  neuron  i | w=...  fr=...[  →q]  [OK  ]".
std::string table_row(int64_t i, double w, double fr, const std::optional<double>& fr_quant,
                      bool ok) {
  std::string row = "  neuron " + qalix::format(py::int_(i), "2d") + " | w=" +
                    qalix::format(w, ".4f") + "  fr=" + qalix::format(fr, ".3f");
  if (fr_quant) row += "  →" + qalix::format(*fr_quant, ".3f");
  return row + "  [" + (ok ? "OK  " : "WARN") + "]";
}

// Steps 18 to 20: per-neuron warnings, the range warning and, with verbose, the table.
void report(py::handle frontend, py::handle target_fr, py::handle n_batches, py::handle epsilon,
            py::handle verbose, py::handle w_min, py::handle w_max, const Targets& t,
            const at::Tensor& w_final, const at::Tensor& fr_at_max, const at::Tensor& fr_final,
            const std::optional<at::Tensor>& fr_quant) {
  const at::Tensor cannot = at::lt(fr_at_max, t.target_fr).cpu();
  const at::Tensor miss = at::abs(at::sub(fr_final, t.target_fr));
  const at::Tensor off = at::gt(miss, t.epsilon).cpu();
  const at::Tensor ok = at::le(miss, t.epsilon).cpu();
  const at::Tensor at_max = fr_at_max.to(at::kCPU, at::kDouble);
  const at::Tensor final_fr = fr_final.to(at::kCPU, at::kDouble);
  const int64_t n = final_fr.numel();
  for (int64_t i = 0; i < n; ++i) {
    if (cannot[i].item<bool>()) {
      qalix::warn("frontend_rate_init: neuron " + std::to_string(i) + " cannot reach target_fr=" +
                      percent(target_fr) + " even at w_max=" + text(w_max) +
                      " (best achievable: " + percent(at_max[i].item<double>()) +
                      "). Consider a higher input amplitude or a lower target_fr.",
                  2);
    } else if (off[i].item<bool>()) {
      qalix::warn("frontend_rate_init: neuron " + std::to_string(i) +
                      " did not converge within epsilon=" + percent(epsilon) + " (target=" +
                      percent(target_fr) + ", final=" + percent(final_fr[i].item<double>()) +
                      "). Try increasing n_batches (current: " + text(n_batches) +
                      ") for a more stable firing-rate estimate.",
                  2);
    }
  }

  const at::Tensor w = gains_of(frontend);
  const int64_t n_bad =
      at::bitwise_or(at::lt(w, qalix::to_float(w_min)), at::gt(w, qalix::to_float(w_max)))
          .sum()
          .item<int64_t>();
  if (n_bad > 0)
    qalix::warn("frontend_rate_init: " + std::to_string(n_bad) + "/" + std::to_string(w.numel()) +
                    " frontend weights are outside the hardware range [" + text(w_min) + ", " +
                    text(w_max) + "] (actual range [" +
                    qalix::format(w.min().item<double>(), ".3f") + ", " +
                    qalix::format(w.max().item<double>(), ".3f") +
                    "]). These weights will be clipped or saturate on hardware.",
                2);

  if (!qalix::truth(verbose)) return;
  qalix::print(std::string("  neuron | w         fr(cont)") + (fr_quant ? "  fr(quant)" : ""));
  const at::Tensor w_out = w_final.to(at::kCPU, at::kDouble);
  const std::optional<at::Tensor> quant_out =
      fr_quant ? std::optional<at::Tensor>(fr_quant->to(at::kCPU, at::kDouble)) : std::nullopt;
  for (int64_t i = 0; i < n; ++i)
    qalix::print(table_row(i, w_out[i].item<double>(), final_fr[i].item<double>(),
                           quant_out ? std::optional<double>((*quant_out)[i].item<double>())
                                     : std::nullopt,
                           ok[i].item<bool>()));
  qalix::print("[frontend_rate_init] done.");
}

void frontend_rate_init(py::handle model, py::handle dataloader, py::handle target_fr,
                        py::handle n_batches, py::handle epsilon, py::handle verbose) {
  using qalix::num::compare;
  static const Name n_name("n"), target_device("target_device"), topology("layer_topology"),
      bits("quantization_bit"), state("state"), w_min_name("w_min"), w_max_name("w_max");

  // 1-4: the sibling rule, then the arguments.
  fn("_check_no_foreign_siblings")(model, kContext);
  if (!(compare(py::float_(0.0), target_fr, Py_LT) && compare(target_fr, py::float_(1.0), Py_LT)))
    qalix::raise(PyExc_ValueError, "frontend_rate_init: target_fr must be in (0, 1) (got " +
                                       text(target_fr) +
                                       "). A target of 0 or 1 is not achievable.");
  // A NaN fails every comparison; it is refused with the message of its range.
  if (compare(n_batches, py::int_(1), Py_LT) || qalix::num::is_nan(n_batches))
    qalix::raise(PyExc_ValueError,
                 "frontend_rate_init: n_batches must be >= 1 (got " + text(n_batches) + ").");
  if (compare(epsilon, py::int_(0), Py_LE) || qalix::num::is_nan(epsilon))
    qalix::raise(PyExc_ValueError,
                 "frontend_rate_init: epsilon must be > 0 (got " + text(epsilon) + ").");

  // 5-7: the stage, its family's weight range, the sizes.
  py::object stage = fn("_get_frontend_stage")(model);
  if (stage.is_none())
    qalix::raise(PyExc_ValueError,
                 "frontend_rate_init: no (Z7v1/Z7v2Frontend, Z7v1Layer/Z7v2Layer) stage found. "
                 "Pass a model that contains a frontend followed immediately by a layer, or set "
                 "a model.frontend_stage = (frontend, layer) attribute.");
  const std::vector<py::object> pair = qalix::unpack(stage, 2);
  const py::object &frontend = pair[0], &frontend_lyr = pair[1];
  py::object family_tag = fn("_module_family")(frontend);
  std::string family;
  py::object qp;
  if (compare(family_tag, py::str("z7v1"), Py_EQ)) {
    family = "z7v1";
    qp = fn("_Z7QP")();
  } else if (compare(family_tag, py::str("z7v2"), Py_EQ)) {
    family = "z7v2";
    qp = fn("_Z8QP")();
  } else {
    qalix::raise(PyExc_TypeError, "frontend_rate_init: unsupported frontend type " +
                                      qalix::hw::class_name(frontend) +
                                      ". Expected a frontend module tagged with hw_family='z7v1' "
                                      "or 'z7v2'.");
  }
  py::object w_min = qp.attr(w_min_name), w_max = qp.attr(w_max_name);
  py::object n_obj = frontend.attr(n_name);
  const at::Device dev = qalix::tensor_attr(frontend, weight_name()).device();

  // 8-9: the header, then the batches every pass reads.
  if (qalix::truth(verbose)) {
    std::string upper = family;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    qalix::print("[frontend_rate_init] target_fr=" + percent(target_fr) + "  n_batches=" +
                 text(n_batches) + "  epsilon=" + percent(epsilon) + "  n_filters=" +
                 text(n_obj) + "  [" + upper + "]");
  }
  py::object batches = fn("_collect_batches")(dataloader, n_batches, frontend.attr(target_device));

  // 10-16: the search changes the model.  A failure in it sets back the gains held now, the
  // quantization, the topology and the state, and the error propagates.  Once the settings
  // are back (step 16) the final gains stand: a later failure (the quantized pass, a warning
  // turned into an error) undoes nothing but the layer's state.
  const at::Tensor saved_gains = gains_of(frontend).clone();
  py::object saved_topology = frontend_lyr.attr(topology);
  py::object saved_qbit;
  const auto measure = [&] {
    return fn("_measure_fr_per_neuron")(frontend, frontend_lyr, batches).cast<at::Tensor>();
  };
  const auto restore = [&] {
    gains_of(frontend).copy_(saved_gains);
    if (saved_qbit) frontend.attr(bits) = saved_qbit;
    frontend_lyr.attr(topology) = saved_topology;
    frontend_lyr.attr(state) = py::none();
  };
  const int64_t n = qalix::index_value(n_obj, "n").value();
  const double top = qalix::to_float(w_max);
  const Targets t{qalix::to_float(target_fr), qalix::to_float(epsilon)};
  at::Tensor fr_at_max, w_final, fr_final;
  qalix::with_undo(
      [&] {
        frontend_lyr.attr(topology) = py::str("FF");
        saved_qbit = qalix::getattr_or_null(frontend, bits);
        if (!saved_qbit) saved_qbit = py::none();
        frontend.attr(bits) = py::none();

        const auto options = at::TensorOptions().device(dev);
        gains_of(frontend).copy_(at::full({n}, top, options));
        fr_at_max = measure();

        at::Tensor lo = at::zeros({n}, options), hi = at::full({n}, top, options);
        const int64_t steps = qalix::index_value(fn("_N_ITER"), "_N_ITER").value();
        for (int64_t k = 0; k < steps; ++k) {
          const at::Tensor w_mid = at::div(at::add(lo, hi), 2.0);
          gains_of(frontend).copy_(w_mid);
          const at::Tensor fr = measure();
          lo = at::where(at::lt(fr, t.target_fr), w_mid, lo);
          hi = at::where(at::ge(fr, t.target_fr), w_mid, hi);
        }
        w_final = at::div(at::add(lo, hi), 2.0);
        gains_of(frontend).copy_(w_final);
        fr_final = measure();

        frontend.attr(bits) = saved_qbit;
        frontend_lyr.attr(topology) = saved_topology;
        frontend_lyr.attr(state) = py::none();
      },
      restore);

  // 17: the quantized pass, from rest again should it fail.
  std::optional<at::Tensor> fr_quant;
  if (!saved_qbit.is_none())
    qalix::with_undo([&] { fr_quant = measure(); }, [&] { frontend_lyr.attr(state) = py::none(); });

  // 18-20.
  report(frontend, target_fr, n_batches, epsilon, verbose, w_min, w_max, t, w_final, fr_at_max,
         fr_final, fr_quant);
}

}  // namespace

QALIX_MODULE(frontend_rate_init, m) {
  m.doc() = "Frontend firing-rate initialisation of Z7v1 / Z7v2 networks: per-neuron gains "
            "for a target spike probability per time step.";
  qalix::import_as(m, "warnings");
  qalix::import_as(m, "torch");
  qalix::import_as(m, "torch.nn", "nn");
  m.attr("_Z7QP") = qalix::import_from("qalixsdk.backend.Z7.consts", "QuantParams");
  m.attr("_Z8QP") = qalix::import_from("qalixsdk.backend.Z8.consts", "QuantParams");
  m.attr("_N_ITER") = py::int_(16);

  qalix::hw::def_module_kind(m);
  qalix::hw::def_check_no_foreign_siblings(m, kContext);
  qalix::def(m, "_module_family(module)", &module_family,
             "The module's hw_family tag ('z7v1', 'z7v2'), or None when it has none.");
  qalix::hw::def_net_setup(m);
  qalix::hw::def_get_frontend_stage(m);
  qalix::def(m, "_collect_batches(dataloader, n_batches, target_device)", &collect_batches,
             "The inputs of the first n_batches loader items (element 0 of a list or tuple item, "
             "else the item), as float32 on target_device; the loader is asked for one item "
             "more when it has one.  ValueError when it yields nothing.");
  qalix::def(m, "_measure_fr_per_neuron(frontend, frontend_lyr, batches)", &measure_fr_per_neuron,
             "Spike probability per time step of every neuron of frontend_lyr, run step by step "
             "after the frontend on each collected input from a fresh preparation, without "
             "gradients; the plain average over the inputs.  Leaves the layer's state None.");
  qalix::def(m,
             "frontend_rate_init(model, dataloader, target_fr=0.2, n_batches=1, epsilon=0.02, "
             "verbose=True)",
             &frontend_rate_init,
             "Set the gains of the model's frontend in place so that every neuron of the layer "
             "it feeds spikes in a fraction target_fr of the time steps of the data.\n\n"
             "A per-neuron bisection on [0, w_max] of the frontend's family, one measurement "
             "pass over the first n_batches loader batches per step, with the layer "
             "feed-forward and the frontend unquantized during the search (both set back).  "
             "Neurons that end further than epsilon from the target, or cannot reach it, are "
             "warned about; verbose prints a header and a per-neuron table.  Returns None.");
}
