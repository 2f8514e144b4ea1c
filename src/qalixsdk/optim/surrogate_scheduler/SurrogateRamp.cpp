// Ramp of the sharpness of surrogate spike functions from epoch to epoch: the `slope` of
// QuickSigmoid objects or the `alpha` of ATan objects, written in place into the objects
// that a network's neuron layers hold as `spike_grad`.
//
// Over the step index i clamped to [0, total_steps - 1], with r = i / (total_steps - 1)
// (r = 1 for a schedule of one step):
//
//   constant   start
//   linear     start + r (end - start)
//   cosine     end + (start - end) (1 + cos(pi r)) / 2
//   exp        start (end / start)^r                  (start > 0 and end > 0)
//   step       start gamma^floor(i / step_size)
//
// Every value is then clipped to [min_value, max_value], the lower bound first.  The ramp
// keeps no value of its own: the current value lives in the surrogate objects.
#include "qalix/native.h"

#include <cmath>
#include <unordered_set>

namespace py = pybind11;

namespace {

using qalix::Name;
using qalix::raise;
using qalix::require_exact;

constexpr double kPi = 3.14159265358979323846;

struct Names {
  Name slope{"slope"}, alpha{"alpha"}, spike_grad{"spike_grad"};
  Name policy{"policy"}, surrogates{"surrogates"}, param_name{"param_name"},
      start_value{"start_value"}, end_value{"end_value"}, total_steps{"total_steps"},
      step_size{"step_size"}, gamma{"gamma"}, min_value{"min_value"}, max_value{"max_value"},
      last_step{"last_step"}, current_value{"current_value"};
  Name is_sequence{"_is_sequence"}, is_surrogate_object{"_is_surrogate_object"},
      is_layer_with_spike_grad{"_is_layer_with_spike_grad"},
      resolve_surrogates{"_resolve_surrogates"},
      extract_from_single_target{"_extract_from_single_target"}, deduplicate{"_deduplicate"},
      infer_param_name{"_infer_param_name"}, clip{"_clip"}, set_value{"_set_value"},
      get_value{"get_value"}, compute_value{"_compute_value"};
  Name supported_policies{"SUPPORTED_POLICIES"};
};

const Names& nm() {
  static const Names* names = new Names();  // kept for the life of the process
  return *names;
}

// The restorable settings, in the order of the settings dictionary (current_value last).
std::vector<py::handle> setting_keys() {
  const Names& n = nm();
  return {n.policy,    n.param_name, n.start_value, n.end_value, n.total_steps,
          n.step_size, n.gamma,      n.min_value,   n.max_value, n.last_step};
}

py::object attr(py::handle obj, py::handle name) { return py::getattr(obj, name); }

using qalix::as_double;
using qalix::num::to_float;


// An int index as a double; an int beyond the range of doubles becomes +-inf, which the
// clamp to the schedule brings back.
double index_as_double(py::handle idx) {
  const double d = PyLong_AsDouble(idx.ptr());
  if (d == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();
    return qalix::num::compare(idx, py::int_(0), Py_LT) ? -HUGE_VAL : HUGE_VAL;
  }
  return d;
}

std::string type_name(py::handle obj) {
  return qalix::str(py::type::handle_of(obj).attr("__name__"));
}

// ------------------------------------------------------------------ the schedule

enum class Policy { constant, linear, cosine, exp, step, unhandled };

Policy policy_of(py::handle name) {
  if (!PyUnicode_Check(name.ptr())) return Policy::unhandled;
  static constexpr std::pair<const char*, Policy> kPolicies[] = {
      {"constant", Policy::constant}, {"linear", Policy::linear}, {"cosine", Policy::cosine},
      {"exp", Policy::exp},           {"step", Policy::step}};
  for (const auto& [text, policy] : kPolicies)
    if (PyUnicode_CompareWithASCIIString(name.ptr(), text) == 0) return policy;
  return Policy::unhandled;
}

// Where index `idx` sits in a schedule of `total_steps` steps: the index clamped to the
// schedule and the ratio from 0.0 at the first index to 1.0 at the last.
struct Position {
  double index, ratio;
};

Position position(double idx, double total_steps) {
  const double max_idx = std::max(total_steps - 1.0, 0.0);
  const double index = std::min(std::max(idx, 0.0), max_idx);
  return {index, total_steps <= 1.0 ? 1.0 : index / max_idx};
}

double linear(double start, double end, double ratio) { return start + ratio * (end - start); }

double cosine(double start, double end, double ratio) {
  return end + 0.5 * (start - end) * (1.0 + std::cos(kPi * ratio));
}

double exponential(double start, double end, double ratio) {
  if (start <= 0.0 || end <= 0.0)
    raise(PyExc_ValueError, "Exponential scheduling requires start_value > 0 and end_value > 0.");
  return start * std::pow(end / start, ratio);
}

// start gamma^n with n the number of whole `step_size` blocks before `index`.  A power too
// large for a double is inf, which the bounds then clip.
double stepwise(double start, double gamma, double index, double step_size) {
  if (step_size == 0.0) raise(PyExc_ZeroDivisionError, "integer division or modulo by zero");
  return start * std::pow(gamma, std::floor(index / step_size));
}

// The unclipped value at `step_idx`, from the ramp's settings as they are now.
double schedule_value(py::handle self, py::handle step_idx) {
  const Names& n = nm();
  const Position at = position(index_as_double(step_idx), as_double(attr(self, n.total_steps)));
  py::object policy = attr(self, n.policy);
  const auto start = [&] { return as_double(attr(self, n.start_value)); };
  const auto end = [&] { return as_double(attr(self, n.end_value)); };
  switch (policy_of(policy)) {
    case Policy::constant:
      return start();
    case Policy::linear:
      return linear(start(), end(), at.ratio);
    case Policy::cosine:
      return cosine(start(), end(), at.ratio);
    case Policy::exp:
      return exponential(start(), end(), at.ratio);
    case Policy::step:
      return stepwise(start(), as_double(attr(self, n.gamma)), at.index,
                      as_double(attr(self, n.step_size)));
    case Policy::unhandled:
      break;
  }
  raise(PyExc_RuntimeError, "Unhandled policy '" + qalix::str(policy) + "'.");
}

// `value` bounded below by `min_value`, then above by `max_value` (None: no bound).  A NaN
// fails both comparisons and so takes the first bound that is set.
double clip(py::handle self, double value) {
  const Names& n = nm();
  py::object lo = attr(self, n.min_value);
  if (!lo.is_none()) value = value > as_double(lo) ? value : as_double(lo);
  py::object hi = attr(self, n.max_value);
  if (!hi.is_none()) value = value < as_double(hi) ? value : as_double(hi);
  return value;
}

// ------------------------------------------------------------------ target resolution

bool is_sequence(py::handle x) { return PyList_Check(x.ptr()) || PyTuple_Check(x.ptr()); }

bool is_surrogate_object(py::handle x) {
  return qalix::has_attr(x, nm().slope) || qalix::has_attr(x, nm().alpha);
}

bool is_layer_with_spike_grad(py::handle x) { return qalix::has_attr(x, nm().spike_grad); }

// The surrogates of one target, in order (a model: its `spike_grad` values in module-walk
// order, repeats kept).
py::list extract_from_single_target(py::handle self, py::handle target) {
  const Names& n = nm();
  py::list found;
  if (qalix::truth(attr(self, n.is_surrogate_object)(target))) {
    found.append(target);
    return found;
  }
  if (qalix::truth(attr(self, n.is_layer_with_spike_grad)(target))) {
    found.append(attr(target, n.spike_grad));
    return found;
  }
  if (qalix::is_instance(target, qalix::global("nn").attr("Module"))) {
    for (py::handle module : target.attr("modules")())
      if (py::object grad = qalix::getattr_or_null(module, n.spike_grad)) found.append(grad);
    if (found.size() > 0) return found;
  }
  raise(PyExc_TypeError,
        "Unsupported target type: " + type_name(target) + ". Expected one of:\n"
        "- a model/module containing layers with `.spike_grad`\n"
        "- a single layer/module exposing `.spike_grad`\n"
        "- a surrogate exposing `.slope` or `.alpha`\n"
        "- a list/tuple of the above");
}

// The distinct surrogates of a target, each once, in order of first appearance.
py::object resolve_surrogates(py::handle self, py::handle target) {
  const Names& n = nm();
  py::list found;
  py::object extract = attr(self, n.extract_from_single_target);
  const auto add = [&](py::handle single) {
    for (py::handle s : extract(single)) found.append(s);
  };
  if (qalix::truth(attr(self, n.is_sequence)(target))) {
    for (py::handle item : py::iter(target)) add(item);
  } else {
    add(target);
  }
  return attr(self, n.deduplicate)(found);
}

// A new list of `items` without repeats; identity decides, the first occurrence stays.
py::list deduplicate(py::handle items) {
  require_exact(items, "items", &PyList_Type);
  py::list out;
  std::unordered_set<PyObject*> seen;
  for (py::handle item : items)
    if (seen.insert(item.ptr()).second) out.append(item);
  return out;
}

// The name of the surrogate's sharpness attribute.  The class name decides only for an
// object that has both attributes.
std::string infer_param_name(py::handle surrogate) {
  py::handle cls = py::type::handle_of(surrogate);
  const std::string lowered = qalix::str(cls.attr("__name__").attr("lower")());
  const bool has_slope = qalix::has_attr(surrogate, nm().slope);
  if (has_slope && (lowered.find("quicksigmoid") != std::string::npos || lowered == "sigmoid"))
    return "slope";
  const bool has_alpha = qalix::has_attr(surrogate, nm().alpha);
  if (has_alpha && lowered.find("atan") != std::string::npos) return "alpha";
  if (has_slope) return "slope";
  if (has_alpha) return "alpha";
  raise(PyExc_TypeError, "Unsupported surrogate type: " + qalix::str(cls.attr("__name__")) +
                             ". Expected an object with `.slope` or `.alpha`.");
}

// ------------------------------------------------------------------ the ramp

void ramp_init(py::handle self, py::handle target, py::handle policy, py::handle start_value,
               py::handle end_value, py::handle total_steps, py::handle step_size, double gamma,
               py::handle min_value, py::handle max_value, py::handle last_step) {
  require_exact(policy, "policy", &PyUnicode_Type);
  require_exact(start_value, "start_value", &PyFloat_Type, /*allow_none=*/true);
  require_exact(end_value, "end_value", &PyFloat_Type, true);
  require_exact(total_steps, "total_steps", &PyLong_Type);
  require_exact(step_size, "step_size", &PyLong_Type);
  require_exact(min_value, "min_value", &PyFloat_Type, true);
  require_exact(max_value, "max_value", &PyFloat_Type, true);
  require_exact(last_step, "last_step", &PyLong_Type);

  const Names& n = nm();
  py::object lowered = policy.attr("lower")();
  py::object supported = attr(self, n.supported_policies);
  if (!qalix::contains(supported, lowered)) {
    py::object names = qalix::builtin("sorted")(supported);
    raise(PyExc_ValueError, "Unsupported policy '" + qalix::str(policy) +
                                "'. Supported: " + qalix::repr(names));
  }
  py::setattr(self, n.policy, lowered);

  py::object surrogates = attr(self, n.resolve_surrogates)(target);
  py::setattr(self, n.surrogates, surrogates);
  const size_t count = py::len(surrogates);
  if (count == 0) raise(PyExc_ValueError, "No valid surrogate objects found in target.");

  py::object infer = attr(self, n.infer_param_name);
  py::object first = surrogates[py::int_(0)];
  py::object param_name = infer(first);
  for (size_t i = 1; i < count; ++i) {
    py::object other = infer(surrogates[py::int_(i)]);
    if (qalix::num::compare(other, param_name, Py_NE))
      raise(PyExc_ValueError,
            "All scheduled surrogates must use the same parameter type. Found both '" +
                qalix::str(param_name) + "' and '" + qalix::str(other) + "'.");
  }
  py::setattr(self, n.param_name, param_name);

  py::object start = start_value.is_none()
                         ? to_float(py::getattr(first, param_name))
                         : py::reinterpret_borrow<py::object>(start_value);
  py::setattr(self, n.start_value, start);
  py::setattr(self, n.end_value, end_value.is_none() ? start : end_value);

  const py::int_ zero(0);
  if (qalix::num::compare(total_steps, zero, Py_LE))
    raise(PyExc_ValueError, "total_steps must be > 0.");
  if (qalix::num::compare(step_size, zero, Py_LE))
    raise(PyExc_ValueError, "step_size must be > 0.");
  if (gamma <= 0.0) raise(PyExc_ValueError, "gamma must be > 0.");

  py::setattr(self, n.total_steps, total_steps);
  py::setattr(self, n.step_size, step_size);
  py::setattr(self, n.gamma, py::float_(gamma));
  py::setattr(self, n.min_value, min_value);
  py::setattr(self, n.max_value, max_value);
  py::setattr(self, n.last_step, last_step);

  attr(self, n.set_value)(start);
}

void set_value(py::handle self, double value) {
  const Names& n = nm();
  py::object v = to_float(attr(self, n.clip)(value));
  for (py::handle s : attr(self, n.surrogates)) py::setattr(s, attr(self, n.param_name), v);
}

py::object get_value(py::handle self) {
  const Names& n = nm();
  py::object first = attr(self, n.surrogates)[py::int_(0)];
  return to_float(py::getattr(first, attr(self, n.param_name)));
}

py::object compute_value(py::handle self, py::handle step_idx) {
  require_exact(step_idx, "step_idx", &PyLong_Type);
  return attr(self, nm().clip)(schedule_value(self, step_idx));
}

py::object step(py::handle self, py::handle step) {
  require_exact(step, "step", &PyLong_Type, /*allow_none=*/true);
  const Names& n = nm();
  py::object last = step.is_none() ? qalix::num::add(attr(self, n.last_step), py::int_(1))
                                   : py::reinterpret_borrow<py::object>(step);
  py::setattr(self, n.last_step, last);
  py::object value = attr(self, n.compute_value)(last);
  attr(self, n.set_value)(value);
  return value;
}

py::dict state_dict(py::handle self) {
  py::dict out;
  for (py::handle key : setting_keys()) out[key] = attr(self, key);
  out[nm().current_value] = attr(self, nm().get_value)();
  return out;
}

// The saved "param_name" names the attribute that every later step writes on the
// surrogates; it must be the one this ramp's own surrogates use, else a corrupt or
// crafted file could overwrite any attribute of them.  Checked before anything changes.
void check_param_name(py::handle self, py::handle saved) {
  const Names& n = nm();
  py::object infer = attr(self, n.infer_param_name);
  for (py::handle s : attr(self, n.surrogates)) {
    py::object expected = infer(s);
    if (!PyUnicode_CheckExact(saved.ptr()) || qalix::num::compare(saved, expected, Py_NE))
      raise(PyExc_ValueError, "Cannot load the settings: their param_name " + qalix::repr(saved) +
                                  " is not " + qalix::repr(expected) +
                                  ", the parameter of the scheduled surrogates.");
  }
}

void load_state_dict(py::handle self, py::handle state) {
  const Names& n = nm();
  const auto entry = [&](py::handle key) -> py::object { return state[key]; };
  check_param_name(self, entry(n.param_name));
  for (py::handle key : setting_keys()) py::setattr(self, key, entry(key));
  attr(self, n.set_value)(entry(n.current_value));
}

}  // namespace

QALIX_MODULE(SurrogateRamp, m) {
  qalix::import_as(m, "math");
  qalix::from_import(m, "torch", {"nn"});
  qalix::from_import(m, "typing", {"Any", "Dict", "List", "Optional", "Sequence", "Union"});

  py::object object = qalix::builtin("object");
  qalix::Class ramp(
      m, "SurrogateRamp", py::make_tuple(object),
      "Schedule of the parameter of surrogate spike functions: the `slope` of QuickSigmoid\n"
      "(or of a plain sigmoid surrogate) or the `alpha` of ATan, written in place into\n"
      "the surrogate objects at every `step`.\n\n"
      "The target may be a whole model (the `spike_grad` of every submodule that has one\n"
      "is scheduled), a single layer or module with a `spike_grad`, a surrogate object, or\n"
      "a list or tuple of layers, modules or surrogate objects.\n\n"
      "Policies: 'constant', 'linear', 'exp', 'cosine' and 'step', from `start_value` over\n"
      "`total_steps` steps, each value clipped to [`min_value`, `max_value`].");

  py::set policies;
  for (const char* p : {"constant", "linear", "exp", "cosine", "step"}) policies.add(py::str(p));
  ramp.attr("SUPPORTED_POLICIES", policies);

  ramp.def("__init__(self, target: Union[nn.Module, Any, Sequence[Any]], policy: str = 'constant', "
           "start_value: Optional[float] = None, end_value: Optional[float] = None, "
           "total_steps: int = 100, step_size: int = 10, gamma: float = 2.0, "
           "min_value: Optional[float] = None, max_value: Optional[float] = None, "
           "last_step: int = -1) -> None",
           &ramp_init)
      .def_static("_is_sequence(x: Any) -> bool", &is_sequence)
      .def_static("_is_surrogate_object(x: Any) -> bool", &is_surrogate_object)
      .def_static("_is_layer_with_spike_grad(x: Any) -> bool", &is_layer_with_spike_grad)
      .def("_resolve_surrogates(self, target: Union[nn.Module, Any, Sequence[Any]]) -> List[Any]",
           &resolve_surrogates)
      .def("_extract_from_single_target(self, target: Any) -> List[Any]",
           &extract_from_single_target)
      .def_static("_deduplicate(items: List[Any]) -> List[Any]", &deduplicate)
      .def_static("_infer_param_name(surrogate: Any) -> str", &infer_param_name)
      .def("_clip(self, value: float) -> float", &clip)
      .def("_set_value(self, value: float) -> None", &set_value)
      .def("get_value(self) -> float", &get_value)
      .def("_compute_value(self, step_idx: int) -> float", &compute_value)
      .def("step(self, step: Optional[int] = None) -> float", &step)
      .def("state_dict(self) -> Dict[str, Any]", &state_dict)
      .def("load_state_dict(self, state_dict: Dict[str, Any]) -> None", &load_state_dict);
}
