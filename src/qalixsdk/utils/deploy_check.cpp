// Deployability of a hardware network: frontend input count, layer order, neuron budgets,
// weight range and row-block sign topology, with a printed report.
//
// The settings max_frontend_inputs, sign_topology_block and verbose, the family classes,
// the constant records and the Z7v2 budget check are module globals, read at every call.
#include "snn/hw_stages.h"
#include "snn/layer_tools.h"
#include "snn/row_blocks.h"

#include <torch/csrc/autograd/python_variable.h>

#include <cctype>
#include <climits>
#include <cmath>

namespace py = pybind11;

namespace {

using qalix::global;
using qalix::is_instance;

// Builds a tuple of three classes looked up by name, so that one isinstance call matches a module
// of any of the three.
py::tuple classes(const char* a, const char* b, const char* c) {
  return py::make_tuple(global(a), global(b), global(c));
}

// A frontend of either family counts, not only the model's own family; checked_modules relies on
// this to keep every frontend out of the weight checks.
bool is_frontend(py::handle mod) {
  return is_instance(mod, py::make_tuple(global("Z7v1Frontend"), global("Z7v2Frontend")));
}

// ------------------------------------------------------------------ sign topology

// True when, in every column, every block of `block` consecutive rows holds one sign
// (the last block may be shorter).  The per-block verdicts are computed on x's device and
// in its dtype (snn::RowBlocks::parts); only their conjunction reaches the host.  torch.sign
// maps NaN to 0, so NaN entries are marked apart: a block holding one fails.
bool uniform_row_blocks(const at::Tensor& x, int64_t block) {
  const int64_t rows = x.size(0), cols = x.size(1);
  // With no rows or no columns there are no blocks to compare, so an empty weight passes.
  if (rows == 0 || cols == 0) return true;
  at::Tensor s = at::sign(x);
  // NaN never compares equal, even to itself. A block holding a NaN therefore fails whether the
  // NaN is its first entry or a later one. Integer dtypes cannot hold NaN and skip this step.
  if (at::isFloatingType(x.scalar_type())) s.masked_fill_(at::isnan(x), NAN);

  // The verdict starts as a zero-dimensional true on x's device. Each part's result is combined
  // with & there, so the host waits only once, at item().
  at::Tensor ok = at::ones({}, x.options().dtype(at::kBool));
  // Each part's entries are compared with that part's slice at index 0 of dimension 1, and all()
  // reduces the comparison to one boolean.
  for (const at::Tensor& blocks : snn::RowBlocks::of(rows, cols, block).parts(s))
    ok = ok & (blocks == blocks.narrow(1, 0, 1)).all();
  return ok.item<bool>();
}

bool check_sign_topology(py::handle x, py::handle block) {
  // Checks run in a fixed order: the type of block, then the tensor's rank, then block's value,
  // then the tensor's type. A call with several faults reports the first of them.
  qalix::require_int(block, "block");
  // The rank is compared as a Python value, so any object with an ndim attribute gets the shape
  // message rather than a type error.
  if (qalix::num::compare(x.attr("ndim"), py::int_(2), Py_NE)) {
    const py::object shape = qalix::checked(PySequence_Tuple(x.attr("shape").ptr()));
    qalix::raise(PyExc_ValueError, "Expected a 2D tensor, got shape " + qalix::str(shape));
  }
  int overflow = 0;
  // Overflow reports the sign of a value too large for int64_t. For example, block=2**70 gives
  // overflow=1 and becomes one block per column. block=-2**70 gives overflow=-1 and, like block=0,
  // raises ValueError.
  int64_t height = PyLong_AsLongLongAndOverflow(block.ptr(), &overflow);
  if (overflow > 0) height = LLONG_MAX;  // taller than any tensor: one block per column
  if (overflow < 0 || height < 1) {
    qalix::raise(PyExc_ValueError, "block must be at least 1, got " + qalix::str(block));
  }
  // For a non-tensor, torch.sign runs first, so its own TypeError wins for inputs it rejects.
  // Inputs it accepts, such as arrays, still end in the TypeError below.
  if (!THPVariable_Check(x.ptr())) {
    global("torch").attr("sign")(x);  // raises its own TypeError for what it refuses
    qalix::raise(PyExc_TypeError, "check_sign_topology() expects a tensor, got " + qalix::type_text(x));
  }
  return uniform_row_blocks(THPVariable_Unpack(x.ptr()), height);
}

// ------------------------------------------------------------------ chain, family, records

py::list top_level_chain(py::handle model) {
  // Sequential entries are named by their position ("0", "1", …), not by their registered names.
  py::list chain;
  if (is_instance(model, global("nn").attr("Sequential"))) {
    int64_t i = 0;
    for (py::handle mod : model) chain.append(py::make_tuple(py::str(std::to_string(i++)), mod));
    return chain;
  }
  chain = py::list(model.attr("named_children")());
  // A module with no children becomes a one-entry chain of itself, so module_at(0) always exists.
  // The one exception is an empty Sequential, which makes the family lookup fail in
  // is_net_deployable.
  if (chain.empty()) chain.append(py::make_tuple(py::str(""), model));
  return chain;
}

// The hardware family of a module or a chain: "z7v1", "z7v2", or none (nullptr).
constexpr const char* kZ7v1 = "z7v1";
// hw_family returns only these two pointers or nullptr. Callers can therefore compare the result
// with == kZ7v1 as pointers, without comparing strings.
constexpr const char* kZ7v2 = "z7v2";

const char* hw_family(py::handle mod) {
  // The Z7v1 classes are tested first, so a module that is an instance of classes from both
  // families reports "z7v1".
  if (is_instance(mod, classes("Z7v1Frontend", "Z7v1Layer", "Z7v1Synapse"))) return kZ7v1;
  if (is_instance(mod, classes("Z7v2Frontend", "Z7v2Layer", "Z7v2Synapse"))) return kZ7v2;
  return nullptr;
}

py::object family_object(const char* family) {
  return family ? py::object(py::str(family)) : py::object(py::none());
}

// The chain must be exactly a list of 2-item pairs. Modules of neither family are ignored. For
// example, [Z7v2Frontend, Z7v2Layer, ReLU] gives "z7v2", and a chain with no hardware module gives
// nullptr.
const char* model_family(py::handle chain) {
  qalix::require_exact(chain, "chain", &PyList_Type);
  bool v1 = false, v2 = false;
  for (py::handle element : chain) {
    const char* family = hw_family(qalix::unpack(element, 2)[1]);
    v1 = v1 || family == kZ7v1;
    v2 = v2 || family == kZ7v2;
  }
  if (v1 && v2) {
    qalix::raise(PyExc_ValueError, "Mixed Z7v1/Z7v2 models are not supported by is_net_deployable.");
  }
  return v1 ? kZ7v1 : v2 ? kZ7v2 : nullptr;
}

py::object quant_params(py::handle mod) {
  const char* family = hw_family(mod);
  if (!family) qalix::raise(PyExc_ValueError, "Unsupported module type: " + qalix::hw::class_name(mod));
  // Calls the class each time, so every caller gets a new record.
  return global(family == kZ7v1 ? "QP1" : "QP2")();
}

py::object net_constraints(py::handle family) {
  qalix::require_str(family, "family");
  // Unlike model_family, this compares text, so any str equal to "z7v1" or "z7v2" is accepted.
  const std::string tag = family.cast<std::string>();
  if (tag == kZ7v1) return global("NC1")();
  if (tag == kZ7v2) return global("NC2")();
  qalix::raise(PyExc_ValueError, "Unsupported hardware family: " + tag);
}

// ------------------------------------------------------------------ the check

constexpr const char* kPass = "PASS \u2705";
constexpr const char* kFail = "FAIL \u274C";

py::object attr_or_none(py::handle obj, const char* name) {
  // A missing attribute gives None instead of raising.
  py::object v = qalix::getattr_or_null(obj, py::str(name));
  return v ? v : py::none();
}

bool is_weight_name(const std::string& name) { return name == "weight" || name == "recurrent_weights"; }

// A parameter of the root module keeps its bare name: ("", "weight") gives "weight", while ("fc",
// "weight") gives "fc.weight".
std::string dotted(const std::string& mod_name, const std::string& p_name) {
  return mod_name.empty() ? p_name : mod_name + "." + p_name;
}

// The (name, module) pairs of model.named_modules() that the weight checks visit: every
// module but the network itself and the frontends.
std::vector<std::pair<std::string, py::object>> checked_modules(py::handle model) {
  std::vector<std::pair<std::string, py::object>> out;
  for (py::handle item : model.attr("named_modules")()) {
    const std::vector<py::object> pair = qalix::unpack(item, 2);
    // The model is skipped by identity. A model that is itself a single hardware layer therefore
    // has none of its own weights checked.
    if (pair[1].is(model) || is_frontend(pair[1])) continue;
    out.emplace_back(pair[0].cast<std::string>(), pair[1]);
  }
  return out;
}

// The direct parameters of `mod` named "weight" or "recurrent_weights", in order.
std::vector<std::pair<std::string, at::Tensor>> weights_of(py::handle mod) {
  std::vector<std::pair<std::string, at::Tensor>> out;
  // With recurse=False, each parameter is reported once, under the module that owns it directly,
  // even though named_modules visits parents and children alike.
  for (py::handle item : mod.attr("named_parameters")(py::arg("recurse") = false)) {
    const std::vector<py::object> pair = qalix::unpack(item, 2);
    std::string name = pair[0].cast<std::string>();
    if (is_weight_name(name)) out.emplace_back(std::move(name), pair[1].cast<at::Tensor>());
  }
  return out;
}

// A weight held under a parametrization is no direct parameter, so neither weight check
// sees it: say so rather than let the report pass it silently.
void warn_parametrized(const std::vector<std::pair<std::string, py::object>>& modules) {
  for (const auto& [mod_name, mod] : modules) {
    // Modules without a parametrizations attribute have nothing registered, so both names are
    // skipped.
    if (!qalix::has_attr(mod, py::str("parametrizations"))) continue;
    for (const char* name : {"weight", "recurrent_weights"}) {
      if (!qalix::layers::is_parametrized(mod, name)) continue;
      qalix::warn("is_net_deployable: '" + dotted(mod_name, name) +
                      "' is held under a parametrization and was not checked (weight range, "
                      "sign topology); write plain weights first (e.g. "
                      "SignTempering.bake_hardware_weights_).",
                  2);
    }
  }
}

// Holds the first weight out of range, its observed minimum and maximum, and the bounds it broke,
// all for the verbose report.
struct BadParam {
  std::string full_name, cls_name;
  py::object pmin, pmax, lo, hi;
};

// Uses Python truth because some results are the objects returned by comparisons, not bools. An
// empty dict counts as all true.
bool all_true(const py::dict& results) {
  for (auto item : results)
    if (!qalix::truth(item.second)) return false;
  return true;
}

bool is_net_deployable(py::handle model) {
  py::dict results;

  const py::list chain = top_level_chain(model);
  const char* family = model_family(chain);
  if (!family) qalix::raise(PyExc_ValueError, "Could not determine whether model is Z7v1 or Z7v2.");
  const bool v1 = family == kZ7v1;
  const py::object layer_cls = global(v1 ? "Z7v1Layer" : "Z7v2Layer");
  const py::object synapse_cls = global(v1 ? "Z7v1Synapse" : "Z7v2Synapse");
  const py::tuple frontend_cls = py::make_tuple(global(v1 ? "Z7v1Frontend" : "Z7v2Frontend"));
  const std::string layer_name = qalix::str(layer_cls.attr("__name__"));
  const std::string synapse_name = qalix::str(synapse_cls.attr("__name__"));
  const py::object constraints = net_constraints(py::str(family));
  const py::object max_total_neurons = constraints.attr("max_total_neurons");
  // Each chain element is a (name, module) pair. Index 0 is always valid here, because a chain
  // without a family has already raised.
  auto module_at = [&](size_t i) { return py::tuple(chain[i])[1]; };

  // c1: frontend input count.
  bool c1 = false;
  if (is_instance(module_at(0), frontend_cls)) {
    const py::object first = module_at(0);
    // Falls back from n to in_features to nb_inputs whenever a value is falsy. A frontend without
    // nb_inputs ends with None and fails c1, but one whose last value is 0 is compared as 0.
    py::object nb_in = attr_or_none(first, "n");
    if (!qalix::truth(nb_in)) nb_in = attr_or_none(first, "in_features");
    if (!qalix::truth(nb_in)) nb_in = attr_or_none(first, "nb_inputs");
    if (!nb_in.is_none()) {
      const py::object count = qalix::num::to_int(nb_in);
      c1 = qalix::num::compare(count, global("max_frontend_inputs"), Py_LE);
    }
  }
  results["First layer is Frontend and nb_inputs <= 16"] = py::bool_(c1);

  // c2: second layer.
  results[py::str("Second layer is " + layer_name)] =
      py::bool_(chain.size() >= 2 && is_instance(module_at(1), layer_cls));

  // c3: frontend, layer, then alternating synapses and layers.
  bool c3 = true;
  // The expected class by index is frontend at 0, layer at odd indices, and synapse at even
  // indices from 2 on. For example, [F, L, S, L] passes, while [F, L, L] fails at index 2 and
  // stops the loop. A one-entry chain needs only its frontend.
  for (size_t i = 0; i < chain.size() && c3; ++i) {
    const py::handle want = i == 0 ? py::handle(frontend_cls)
                            : i == 1 || i % 2 == 1 ? py::handle(layer_cls)
                                                   : py::handle(synapse_cls);
    c3 = is_instance(module_at(i), want);
  }
  results[py::str("Only " + synapse_name + "/" + layer_name +
                  " allowed and alternating (after first layer)")] = py::bool_(c3);

  // c4: core neurons, every layer but the one at index 1.
  py::object total_neurons = py::int_(0);
  py::list layer_sizes;
  for (size_t i = 0; i < chain.size(); ++i) {
    // Only layers of the model's family count, and a layer without n_neurons is skipped. For
    // example, [F, L(16), S, L(40), S, L(10)] gives a total of 50 and layer_sizes [40, 10],
    // because the 16 at index 1 is excluded.
    if (i == 1 || !is_instance(module_at(i), layer_cls)) continue;
    const py::object n = attr_or_none(module_at(i), "n_neurons");
    if (n.is_none()) continue;
    const py::object size = qalix::num::to_int(n);
    total_neurons = qalix::num::add(total_neurons, size);
    layer_sizes.append(size);
  }
  const py::object c4 =
      qalix::checked(PyObject_RichCompare(total_neurons.ptr(), max_total_neurons.ptr(), Py_LE));
  results[py::str("Total core neurons (excluding frontend " + layer_name + ") <= " +
                  qalix::str(max_total_neurons))] = c4;

  // c4b, c4c: Z7v2 hidden and output budgets.
  if (!v1) {
    py::object max_hidden = qalix::getattr_or_null(constraints, py::str("max_hidden_neurons"));
    // When the record lacks a budget, 50 hidden and 100 output neurons apply. The second and third
    // returned values become the hidden and output verdicts.
    if (!max_hidden) max_hidden = py::int_(50);
    py::object max_output = qalix::getattr_or_null(constraints, py::str("max_output_neurons"));
    if (!max_output) max_output = py::int_(100);
    const std::vector<py::object> verdicts = qalix::unpack(
        global("validate_z8_layer_neuron_limits")(py::arg("layer_sizes") = layer_sizes,
                                                  py::arg("max_hidden_neurons") = max_hidden,
                                                  py::arg("max_output_neurons") = max_output),
        3);
    results[py::str("Z7v2 hidden core layers (all post-frontend " + layer_name +
                    " except last) <= " + qalix::str(max_hidden) + " neurons")] = verdicts[1];
    results[py::str("Z7v2 output core layer (last post-frontend " + layer_name + ") <= " +
                    qalix::str(max_output) + " neurons")] = verdicts[2];
  }

  // Listed once and shared by the parametrization warning and both weight checks, so all three see
  // the same modules in the same order.
  const auto modules = checked_modules(model);
  warn_parametrized(modules);

  // c5: weight range of every hardware layer and synapse, its own family's range.
  std::optional<BadParam> bad_param;
  {
    at::NoGradGuard no_grad;
    for (const auto& [mod_name, mod] : modules) {
      // Only hardware modules are range-checked. Each uses its own family's bounds from
      // quant_params, not the model's family.
      if (!hw_family(mod)) continue;
      const py::object qp = quant_params(mod);
      const py::object lo = qp.attr("w_min"), hi = qp.attr("w_max");
      for (const auto& [p_name, p] : weights_of(mod)) {
        const auto [wmin, wmax] = at::aminmax(p.detach());
        // Both extremes travel to the host in one transfer, as doubles.
        const at::Tensor range = at::stack({wmin, wmax}).to(at::kDouble).cpu();
        const py::float_ pmin(range[0].item<double>()), pmax(range[1].item<double>());
        // Values exactly at a bound pass. For example, with w_min=-1, a minimum of -1.0 passes and
        // -1.2 fails. The first failure ends both loops.
        if (qalix::num::compare(pmin, lo, Py_LT) || qalix::num::compare(pmax, hi, Py_GT)) {
          bad_param = BadParam{dotted(mod_name, p_name),
                               qalix::hw::class_name(mod), pmin, pmax,
                               lo, hi};
          break;
        }
      }
      if (bad_param) break;
    }
  }
  results["All synapse parameters within corresponding layer weight range"] = py::bool_(!bad_param);

  // c6: row-block sign topology of every 2-D weight.
  std::optional<std::pair<std::string, std::string>> bad_topology;
  const py::object label_block = global("sign_topology_block");
  {
    at::NoGradGuard no_grad;
    // Unlike the range check, this visits every non-frontend module, hardware or not, but only its
    // 2-D weights.
    for (const auto& [mod_name, mod] : modules) {
      for (const auto& [p_name, p] : weights_of(mod)) {
        if (p.dim() != 2) continue;
        // The weight goes through the Python-facing check, so block is validated there just as for
        // Python callers. sign_topology_block is read again for each weight.
        if (!check_sign_topology(py::cast(p.detach()), global("sign_topology_block"))) {
          bad_topology.emplace(mod_name, p_name);
          break;
        }
      }
      if (bad_topology) break;
    }
  }
  results[py::str("Sign-topology per-column blocks (block=" + qalix::str(label_block) +
                  ") on all non-Frontend 2D weights")] = py::bool_(!bad_topology);

  if (qalix::truth(global("verbose"))) {
    qalix::print("=== HW SNN Constraint Check ===");
    std::string upper = family;
    // Uppercases the family name for the header, so "z7v2" is printed as "Z7V2".
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    qalix::print("Detected HW family: " + upper);
    py::list items;
    for (py::handle element : chain) {
      const py::tuple pair(py::reinterpret_borrow<py::object>(element));
      items.append(py::str(qalix::str(pair[0]) + ":" +
                           qalix::hw::class_name(pair[1])));
    }
    qalix::print("Layer chain detected (top-level): " + qalix::str(items));
    qalix::print("Total core neurons (excluding frontend " + layer_name +
                 "): " + qalix::str(total_neurons) + " (limit " + qalix::str(max_total_neurons) +
                 ")\n");
    // Prints one line per check, in the order the checks ran, because the dict keeps insertion
    // order.
    for (auto item : results) {
      qalix::print(std::string("[") + (qalix::truth(item.second) ? kPass : kFail) + "] " +
                   qalix::str(item.first));
    }
    if (bad_param) {
      qalix::print("  -> First out-of-range param: '" + bad_param->full_name + "' (" +
                   bad_param->cls_name + ") with min=" + qalix::format(bad_param->pmin, ".6f") +
                   ", max=" + qalix::format(bad_param->pmax, ".6f") + ", allowed=[" +
                   qalix::str(bad_param->lo) + ", " + qalix::str(bad_param->hi) + "]");
    }
    if (bad_topology) {
      qalix::print("  -> First sign-topology failure at module='" + bad_topology->first +
                   "', param='" + bad_topology->second + "'");
    }
    qalix::print(std::string("\nOVERALL: ") + (all_true(results) ? kPass : kFail));
  }
  // Gives the same verdict as the OVERALL line, recomputed from the results.
  return all_true(results);
}

}  // namespace

QALIX_MODULE(deploy_check, m) {
  // Binds torch, nn, the family classes, the constant records and the budget check as module
  // globals. The functions above look these up by name at each call, so the bindings must exist
  // before any of them runs.
  qalix::import_as(m, "torch");
  qalix::import_as(m, "torch.nn", "nn");
  qalix::from_import(m, "typing", {"Dict", "List", "Tuple", "Optional"});
  qalix::from_import(m, "qalixsdk.layers",
                     {"Z7v1Frontend", "Z7v2Frontend", "Z7v1Layer", "Z7v2Layer", "Z7v1Synapse",
                      "Z7v2Synapse"});
  qalix::from_import_as(m, "qalixsdk.backend.Z7.consts",
                        {{"QuantParams", "QP1"}, {"NetConstraints", "NC1"}});
  qalix::from_import_as(m, "qalixsdk.backend.Z8.consts",
                        {{"QuantParams", "QP2"}, {"NetConstraints", "NC2"}});
  qalix::from_import(m, "qalixsdk.utils.z8_constraints", {"validate_z8_layer_neuron_limits"});

  qalix::def(m, "check_sign_topology(x: torch.Tensor, block: int = 5) -> bool",
             &check_sign_topology,
             "Check the row-block sign topology of a 2-D weight [rows, columns].\n\n"
             "For each column, the signs in rows [0:block), [block:2*block), ... must be\n"
             "constant; the last chunk may be shorter than block but must still be constant.\n"
             "torch.sign maps values to -1, 0 and +1, so zeros are their own sign and must\n"
             "match within a block. A NaN entry fails its block. block must be at least 1.");
  qalix::def(m, "_iter_top_level_modules_in_order(model: nn.Module) -> List[Tuple[str, nn.Module]]",
             &top_level_chain,
             "The (name, module) pairs of the network's top-level elements, in order: the\n"
             "positions of an nn.Sequential, else the named children, else the network itself\n"
             "under the empty name.");
  qalix::def(m, "_get_quant_params(module)", &quant_params,
             "A new QuantParams record of the module's hardware family.");
  qalix::def(m, "_get_net_constraints(family: str)", &net_constraints,
             "A new NetConstraints record of the family \"z7v1\" or \"z7v2\".");

  // The defaults for the module settings. Assigning new values at run time changes the next call
  // of is_net_deployable.
  m.attr("max_frontend_inputs") = 16;
  m.attr("sign_topology_block") = 5;
  m.attr("verbose") = true;

  qalix::def(m, "_get_hw_family(module: nn.Module) -> Optional[str]",
             [](py::handle module) { return family_object(hw_family(module)); },
             "\"z7v1\" or \"z7v2\" for a frontend, layer or synapse of that family, else None.");
  qalix::def(m, "_get_model_hw_family(chain: List[Tuple[str, nn.Module]]) -> Optional[str]",
             [](py::handle chain) { return family_object(model_family(chain)); },
             "The one hardware family of a layer chain, None when it has none; ValueError when\n"
             "it mixes Z7v1 and Z7v2 modules.");
  qalix::def(m, "is_net_deployable(model: nn.Module) -> bool", &is_net_deployable,
             "Check a Z7v1 or Z7v2 network against the chip's constraints.\n\n"
             "Checks the frontend's input count, the order of the top-level layers, the core\n"
             "neuron budgets, the weight range of every hardware layer and synapse and the\n"
             "row-block sign topology of every 2-D weight; prints a report when the module\n"
             "attribute verbose is true and returns True when every check passes. Weights held\n"
             "under a parametrization are not checked (a UserWarning names each).");
}
