// The trial scheduler of a search, from a ready scheduler, a name or a configuration.
#include "search.h"

namespace hpo {

// ====================================================================== scheduler

// The largest value that a searched "trainer.epochs" can take, as the horizon of a
// scheduler: the largest choice or grid value, or the upper end of a range as Ray Tune
// samples it (integer ranges exclude their upper bound unless quantized with q > 1).
py::object largest_epochs(py::handle space) {
  auto cannot = [&]() -> py::object {
    qalix::raise(PyExc_ValueError,
                 "Cannot derive the scheduler's max_t from the searched 'trainer.epochs' (" +
                     qalix::repr(space) + "); set 'max_t' in the scheduler configuration.");
  };
  auto largest_of = [&](py::handle values) {
    py::object best;
    for (py::handle v : values) {
      if (!qalix::is_number(v)) cannot();
      if (!best || qalix::num::compare(v, best, Py_GT)) best = py::reinterpret_borrow<py::object>(v);
    }
    if (!best) cannot();
    return best;
  };
  static const Name grid("grid_search");
  if (PyDict_Check(space.ptr())) {
    py::object values = py::reinterpret_borrow<py::dict>(space).attr("get")(py::handle(grid));
    if (values.is_none() || !is_list_or_tuple(values)) cannot();
    return largest_of(values);
  }
  py::module_ sample = py::module_::import("ray.tune.search.sample");
  if (py::isinstance(space, sample.attr("Categorical"))) return largest_of(space.attr("categories"));
  const bool is_int = py::isinstance(space, sample.attr("Integer"));
  if (!is_int && !py::isinstance(space, sample.attr("Float"))) cannot();
  py::object upper = space.attr("upper");
  if (!qalix::is_number(upper) || !std::isfinite(upper.cast<double>())) cannot();
  py::object sampler = space.attr("get_sampler")();
  py::object q = py::isinstance(sampler, sample.attr("Quantized")) ? sampler.attr("q") : py::object();
  if (q && !(is_int && qalix::num::compare(q, py::int_(1), Py_EQ)))
    return qalix::num::mul(qalix::num::floordiv(upper, q), q);
  return is_int ? qalix::num::sub(upper, py::int_(1)) : upper;
}

// The horizon of "asha" and "hyperband": a configured "max_t" as it stands, else the
// trial's epoch count from the parameter space (the largest one when it is searched),
// which must be positive; 50 when the space has none.
py::object scheduler_horizon(py::handle cfg, py::handle epochs) {
  static const Name max_t("max_t");
  if (PySequence_Contains(cfg.ptr(), max_t.ptr()) == 1) return cfg[max_t];
  if (PyErr_Occurred()) throw py::error_already_set();
  py::object value = py::reinterpret_borrow<py::object>(epochs);
  const bool grid = PyDict_Check(epochs.ptr());
  if (grid || is_tune_search_space(epochs)) value = largest_epochs(epochs);
  if (qalix::is_number(value) && !qalix::num::compare(value, py::int_(0), Py_GT))
    qalix::raise(PyExc_ValueError,
                 "'trainer.epochs' must be > 0 to serve as the scheduler's max_t, got " +
                     qalix::repr(value) + ".");
  return value;
}

py::object build_tune_scheduler(py::object cfg, py::handle param_space) {
  static const Name on_trial_add("on_trial_add");
  static const Name name_key("name"), grace("grace_period"), reduction("reduction_factor"),
      min_samples("min_samples_required");
  if (cfg.is_none()) {
    py::dict d;
    d["name"] = "asha";
    cfg = d;
  }
  if (qalix::has_attr(cfg, on_trial_add)) return cfg;
  if (PyUnicode_Check(cfg.ptr())) {
    py::dict d;
    d["name"] = cfg;
    cfg = d;
  }
  if (!PyDict_Check(cfg.ptr()))
    qalix::raise(PyExc_TypeError,
                 "Tune scheduler must be a Ray scheduler instance, a scheduler name, or a "
                 "scheduler config dictionary.");
  py::object get = cfg.attr("get");
  py::object name = get(py::handle(name_key));
  if (name.is_none()) name = py::str("asha");
  const std::string lowered = qalix::str(py::str(name).attr("lower")());
  py::object epochs = param_space.attr("get")("trainer.epochs", 50);

  if (lowered == "asha") {
    py::object max_t = scheduler_horizon(cfg, epochs);
    py::object grace_period;
    if (PySequence_Contains(cfg.ptr(), grace.ptr()) == 1) {
      grace_period = cfg[grace];
    } else {
      // The first rung cannot lie beyond the horizon.
      if (PyErr_Occurred()) throw py::error_already_set();
      grace_period = py::int_(5);
      if (qalix::is_number(max_t) && qalix::num::compare(max_t, grace_period, Py_LT))
        grace_period = max_t;
    }
    return qalix::global("ASHAScheduler")(py::arg("max_t") = max_t,
                                          py::arg("grace_period") = grace_period,
                                          py::arg("reduction_factor") = get(py::handle(reduction), 2));
  }
  if (lowered == "hyperband")
    return qalix::global("HyperBandScheduler")(py::arg("max_t") = scheduler_horizon(cfg, epochs),
                                               py::arg("reduction_factor") = get(py::handle(reduction), 3));
  if (lowered == "median" || lowered == "median_stopping" || lowered == "medianstopping")
    return qalix::global("MedianStoppingRule")(py::arg("grace_period") = get(py::handle(grace), 5),
                                               py::arg("min_samples_required") = get(py::handle(min_samples), 3));
  if (lowered == "fifo" || lowered == "none") return qalix::global("FIFOScheduler")();
  qalix::raise(PyExc_ValueError, "Unsupported Ray Tune scheduler: " + lowered);
}

}  // namespace hpo
