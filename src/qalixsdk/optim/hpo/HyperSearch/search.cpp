// The search object: construction, the trial function, the run and its outcome.
#include "search.h"

namespace hpo {

// Copies the nine builder and selection attributes into one dict that tune.with_parameters binds
// to _run_hpo_trial as its hpo_state; the dict holds the objects present now, so reassigning one
// of these attributes later does not change a trainable already made.
py::object make_trainable(py::handle self) {
  py::dict state;
  for (const char* key : {"model_builder", "dataset_builder", "train_fn", "loss_builders",
                          "metric_builders", "optimizer_builder", "scheduler_builder", "metric",
                          "mode"})
    state[key] = attr(self, key);
  return qalix::global("tune").attr("with_parameters")(qalix::global("_run_hpo_trial"),
                                                       py::arg("hpo_state") = state);
}

// `text` without the terminal's escape sequences (colours, cursor moves): Ray's trial
// errors carry coloured tracebacks.
std::string without_terminal_codes(const std::string& text) {
  // Copies every byte except escape sequences; the index is moved past each sequence inside the
  // loop, and the for loop's own ++i then steps over its last byte.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      out += text[i];
      continue;
    }
    // Control sequence: skip ESC and '[', then every parameter byte until a final byte in
    // 0x40..0x7e, which the loop's ++i skips. Example: "\x1b[31mred" stops i on 'm', so only "red"
    // is kept; an unterminated sequence drops the rest of the text.
    if (i + 1 < text.size() && text[i + 1] == '[') {  // ESC [ parameters final-byte
      i += 2;
      while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) ++i;
    } else if (i + 1 < text.size()) {  // a two-byte sequence
      // Any other ESC is dropped with the one byte after it; an ESC as the last byte is dropped
      // alone.
      ++i;
    }
  }
  return out;
}

// "ValueError: bad lr" for a trial's error.
std::string describe_error(py::handle error) {
  return without_terminal_codes(qalix::str(py::type::handle_of(error).attr("__name__")) + ": " +
                                qalix::str(error));
}

// A search whose trials failed must not look like a successful one: a warning when some
// failed, an error chained to the first trial's error when all did.
void report_failed_trials(py::handle results) {
  // results.errors holds the failed trials' errors and len(results) counts all trials; with no
  // errors there is nothing to report.
  py::list errors = py::list(results.attr("errors"));
  if (errors.empty()) return;
  const size_t total = py::len(results);
  const std::string first = describe_error(errors[0]);
  // Every trial failed (4 errors of 4): RuntimeError chained to the first error; only some failed
  // (1 of 4): a warning at stack level 2 and the run returns normally.
  if (errors.size() >= total)
    qalix::raise_from(errors[0], PyExc_RuntimeError,
                      "All " + std::to_string(total) + " trials failed; the first error: " + first);
  qalix::warn(std::to_string(errors.size()) + " of " + std::to_string(total) +
                  " trials failed; the first error: " + first,
              2);
}

// The parameter space is built first because a scheduler built from configuration takes its
// horizon from the space's "trainer.epochs"; the memory guard's result becomes
// max_concurrent_trials.
py::object run(py::handle self, py::handle dataset_path) {
  require_exact(dataset_path, "dataset_path", &PyUnicode_Type);
  py::object ray = qalix::global("ray");
  if (!qalix::truth(ray.attr("is_initialized")())) ray.attr("init")();
  py::object space = self.attr("_build_param_space")(dataset_path);
  py::object cap = self.attr("_apply_memory_guard")(dataset_path);
  py::object scheduler = attr(self, "_scheduler");
  // A ready scheduler set on the object wins; only a falsy one falls back to building from the
  // stored configuration and the space.
  if (!qalix::truth(scheduler))
    scheduler = qalix::global("_build_tune_scheduler_from_cfg")(attr(self, "_tune_scheduler_cfg"), space);
  py::object tune = qalix::global("tune");
  py::object trainable = tune.attr("with_resources")(self.attr("_make_trainable")(),
                                                     py::arg("resources") = attr(self, "_resources"));
  py::object tune_config = tune.attr("TuneConfig")(
      py::arg("metric") = attr(self, "metric"), py::arg("mode") = attr(self, "mode"),
      py::arg("scheduler") = scheduler, py::arg("num_samples") = attr(self, "_num_samples"),
      py::arg("max_concurrent_trials") = cap);
  // Some trial schedulers keep trials paused for a trial that ended early or failed (a
  // HyperBand bracket does, once it has been halved or reached its last rung): the watch
  // ends such a search instead of letting it wait for ever.
  py::object watch = qalix::global("_PausedTrialWatch")();
  py::list callbacks;
  callbacks.append(watch);
  // The one watch object is both the stop condition and the only callback; its stopped_trials are
  // counted after fit returns.
  py::object run_config = tune.attr("RunConfig")(py::arg("name") = attr(self, "experiment_name"),
                                                 py::arg("storage_path") = attr(self, "storage_path"),
                                                 py::arg("stop") = watch, py::arg("callbacks") = callbacks);
  py::object tuner = tune.attr("Tuner")(trainable, py::arg("tune_config") = tune_config,
                                        py::arg("run_config") = run_config,
                                        py::arg("param_space") = space);
  py::object results = tuner.attr("fit")();
  // Results are stored before the failure check, so best_result still works after a run whose
  // trials all failed has raised.
  self.attr("_results") = results;
  report_failed_trials(results);
  const size_t stopped = py::len(watch.attr("stopped_trials"));
  if (stopped > 0)
    qalix::warn("The trial scheduler kept " + std::to_string(stopped) + " paused trial" +
                    (stopped == 1 ? "" : "s") + " waiting with no trial left to run; the search stopped " +
                    (stopped == 1 ? "it" : "them") + ".",
                2);
  return results;
}

// The best result under the search's own metric and mode; RuntimeError until run() has stored
// results.
py::object best_result(py::handle self) {
  py::object results = attr(self, "_results");
  if (results.is_none()) qalix::raise(PyExc_RuntimeError, "No results yet. Call run() first.");
  return results.attr("get_best_result")(py::arg("metric") = attr(self, "metric"),
                                         py::arg("mode") = attr(self, "mode"));
}

void init_search(py::handle self, py::handle model_builder, py::handle dataset_builder,
                 py::handle train_fn, py::handle loss_builders, py::handle metric_builders,
                 py::handle optimizer_builder, py::handle scheduler_builder, py::handle metric,
                 py::handle mode, py::handle experiment_name, py::handle storage_path) {
  // Argument types are checked before any attribute is set, so a rejected argument leaves the
  // object unchanged.
  require_exact(loss_builders, "loss_builders", &PyDict_Type, true);
  require_exact(metric_builders, "metric_builders", &PyDict_Type, true);
  require_exact(metric, "metric", &PyUnicode_Type);
  require_exact(mode, "mode", &PyUnicode_Type);
  require_exact(experiment_name, "experiment_name", &PyUnicode_Type);
  require_exact(storage_path, "storage_path", &PyUnicode_Type);
  // None or an empty mapping becomes a fresh empty dict; a non-empty one is stored as the same
  // object.
  auto builders = [](py::handle d) -> py::object {
    if (!d.is_none() && py::len(d) > 0) return py::reinterpret_borrow<py::object>(d);
    return py::dict();
  };
  self.attr("model_builder") = model_builder;
  self.attr("dataset_builder") = dataset_builder;
  self.attr("train_fn") = train_fn;
  self.attr("loss_builders") = builders(loss_builders);
  self.attr("metric_builders") = builders(metric_builders);
  self.attr("optimizer_builder") = optimizer_builder;
  self.attr("scheduler_builder") = scheduler_builder;
  self.attr("metric") = metric;
  self.attr("mode") = mode;
  self.attr("experiment_name") = experiment_name;
  // Made absolute now, so a later change of the working directory does not move the experiment's
  // storage.
  self.attr("storage_path") = qalix::global("os").attr("path").attr("abspath")(storage_path);
  // The namespace dicts, empty.
  for (const char* name : {"_model_space", "_loss_spaces", "_optim_space", "_sched_space",
                           "_trainer_space", "_data_space", "_fixed", "_qalix_space",
                           "_metric_spaces", "_early_stop_space"})
    self.attr(name) = py::dict();
  // Defaults: 2 CPUs and no GPU per trial, 10 samples, no scheduler or results yet; the memory
  // guard starts on and strict, with 0.8 as safety fraction, 1.25 as dataset multiplier and
  // 536870912 bytes (512 MiB) as minimum trial memory.
  py::dict resources;
  resources["cpu"] = 2;
  resources["gpu"] = 0;
  self.attr("_resources") = resources;
  self.attr("_num_samples") = 10;
  self.attr("_scheduler") = py::none();
  self.attr("_results") = py::none();
  self.attr("_max_concurrent_trials") = py::none();
  self.attr("_tune_scheduler_cfg") = py::none();
  self.attr("_memory_guard_enabled") = true;
  self.attr("_memory_guard_strict") = true;
  self.attr("_memory_safety_fraction") = 0.8;
  self.attr("_dataset_memory_multiplier") = 1.25;
  self.attr("_min_trial_memory_bytes") = 536870912;
  self.attr("_last_memory_report") = py::none();
}

}  // namespace hpo
