// What the source files of the HyperSearch module share; private to the module.
//
// One file per topic: probes.cpp (byte amounts, host-memory and dataset-size probes),
// param_space.cpp (search-space objects, bound namespaces, the flat parameter space),
// scheduler.cpp (the trial scheduler), memory_guard.cpp, search.cpp (the search object),
// contract.cpp (the model's output contract), coherence.cpp (sign-topology metrics),
// trial.cpp (default builders and the assembly of one trial), training_loop.cpp
// (train_one_trial), checkpoints.cpp (early stopping and the trial checkpoints);
// HyperSearch.cpp registers what Python sees.
#pragma once

#include "qalix/files.h"
#include "qalix/flow.h"
#include "qalix/native.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <ATen/Parallel.h>
#include <torch/csrc/autograd/python_variable.h>

namespace py = pybind11;

namespace hpo {

using qalix::as_double;
using qalix::contains;
using qalix::Name;
using qalix::require_exact;

inline py::object attr(py::handle obj, const char* name) { return obj.attr(name); }

inline bool equals(py::handle value, const char* text) {
  return qalix::num::compare(value, py::str(text), Py_EQ);
}

// Keyword arguments read from a settings mapping in the order given, each with its default.
class Settings {
 public:
  explicit Settings(py::handle cfg) : get_(cfg.attr("get")) {}
  py::object operator()(const char* key, py::handle fallback) const { return get_(key, fallback); }
  Settings& keyword(const char* key, py::handle fallback) {
    kwargs_[key] = get_(key, fallback);
    return *this;
  }
  py::dict& kwargs() { return kwargs_; }

 private:
  py::object get_;
  py::dict kwargs_;
};

inline bool is_list_or_tuple(py::handle obj) { return PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr()); }

inline py::object call_with(py::handle callable, py::tuple args, py::dict kwargs) {
  return qalix::checked(PyObject_Call(callable.ptr(), args.ptr(), kwargs.ptr()));
}

// ---------------------------------------------------------------- probes.cpp
std::string bytes_to_human(double value);
std::string bytes_to_human(int64_t n);
std::string path_argument(py::handle path);
int64_t path_size(const std::string& path);
int64_t tree_size(const std::string& top);
py::object available_ram_bytes();
int64_t estimate_dataset_size(py::handle dataset_path, py::handle data_cfg);

// ---------------------------------------------------------------- param_space.cpp
bool is_tune_search_space(py::handle value);
void bind(py::handle self, const char* space, py::handle name, py::handle value);
void bind_nested(py::handle self, const char* space, const char* kind, const char* outer_arg,
                 py::handle outer, py::handle param, py::handle value);
py::dict static_data_cfg(py::handle self);

// The one way from a flat configuration ("model.hidden", "loss.main.weight", ...) back to
// nested settings, for the search object and for every trial: the entries under
// "<prefix>." keyed by the rest of their keys, split at every dot into nested dictionaries
// (`kEveryDot`: the module's `_extract_namespace`) or at the first `levels - 1` dots only, so
// that the last level keeps any further dots (two levels: "loss.main.w.scale" ->
// {"main": {"w.scale": value}}).  Entries whose value `skip` accepts are left out.
inline constexpr int kEveryDot = -1;
py::object unflatten(py::handle flat, const char* prefix, int levels,
                     bool (*skip)(py::handle) = nullptr);
py::dict build_param_space(py::handle self, py::handle dataset_path);

// ---------------------------------------------------------------- scheduler.cpp
py::object build_tune_scheduler(py::object cfg, py::handle param_space);

// ---------------------------------------------------------------- memory_guard.cpp
int64_t resource_limited_concurrency(py::handle self);
py::object apply_memory_guard(py::handle self, py::handle dataset_path);

// ---------------------------------------------------------------- search.cpp
py::object make_trainable(py::handle self);
py::object run(py::handle self, py::handle dataset_path);
py::object best_result(py::handle self);
void init_search(py::handle self, py::handle model_builder, py::handle dataset_builder,
                 py::handle train_fn, py::handle loss_builders, py::handle metric_builders,
                 py::handle optimizer_builder, py::handle scheduler_builder, py::handle metric,
                 py::handle mode, py::handle experiment_name, py::handle storage_path);

// ---------------------------------------------------------------- contract.cpp
void reset_model_state(py::handle model);
py::tuple extract_xy(py::handle batch);
// Runs the first training batch through the model without gradients and checks that it
// returns (spikes_list, membranes_list) with one spike and one membrane tensor of equal
// shape, 2-D or 3-D, per layer.  `reset` clears the layers' kept state before and after.
bool validate_model_contract(py::handle model, py::handle train_loader, py::handle device,
                             const std::function<void(py::handle)>& reset);

// ---------------------------------------------------------------- coherence.cpp
double coherence_pct_call(py::handle weight, py::handle block_size, py::handle eps);
py::dict collect_sign_topology(py::handle model, py::handle block_size);

// ---------------------------------------------------------------- trial.cpp
py::object default_optimizer(py::handle model, py::handle optim_cfg);
py::object default_lr_scheduler(py::handle optimizer, py::handle sched_cfg);
py::object build_surrogate_ramp(py::handle model, py::handle qalix_cfg, py::handle trainer_cfg);
py::object build_sign_tempering(py::handle model, py::handle qalix_cfg, py::handle trainer_cfg);
void run_hpo_trial(py::handle config, py::handle hpo_state);

// The fields of TrialContext in declaration order: name, annotation, and whether the field
// defaults to None.
struct TrialContextField {
  const char* name;
  const char* type;
  bool defaults_to_none;
};
inline constexpr TrialContextField kTrialContextFields[] = {
    {"config", "dict", false},           {"model_config", "dict", false},
    {"loss_config", "dict", false},      {"metric_config", "dict", false},
    {"optim_config", "dict", false},     {"sched_config", "dict", false},
    {"trainer_config", "dict", false},   {"data_config", "dict", false},
    {"early_stop_config", "dict", false}, {"model", "Any", false},
    {"losses", "dict", false},           {"metrics", "dict", false},
    {"optimizer", "Any", false},         {"scheduler", "Any", false},
    {"train_loader", "Any", false},      {"val_loader", "Any", false},
    {"device", "str", false},            {"checkpoint_dir", "str", false},
    {"selection_metric", "str", false},  {"selection_mode", "str", false},
    {"surrogate_scheduler", "Any", true}, {"sign_annealer", "Any", true}};

// ---------------------------------------------------------------- training_loop.cpp
py::object py_int(py::handle value);
// str(value).lower()
std::string lowered_text(py::handle value);
// "['epoch', 'lr', ...]": the report's keys, sorted, as a list's text.
std::string sorted_keys(py::handle report);

// Early stopping: off, a threshold on one report key, or patience without improvement
// (checkpoints.cpp).
struct EarlyStop {
  enum class Policy { off, threshold, patience } policy = Policy::off;
  py::object metric;
  bool max_mode = false;
  py::object min_epoch;  // int() of the setting, any size
  double threshold = 0.0;
  py::object patience;   // int() of the setting, at least 1
  double margin = 0.0;
  double best = 0.0;     // patience policy: best value seen (by more than the margin)
  int64_t bad_epochs = 0;

  // Reads and checks the settings; every error is raised here, before training.
  EarlyStop(py::handle settings, py::handle selection_metric, py::handle selection_mode);
  // This epoch's decision; adds the early-stop entries to the report.  True: stop after it.
  bool decide(int64_t epoch, py::dict& report);
};

struct PassResult {
  py::dict components;  // "train/<component>" averages
  py::dict metrics;     // "train/<metric>", "train_<metric>" averages
  py::object loss;      // the "total" component's average
  py::object layers;    // what finalize_layer_stats returned
};

// One trial's training as train_one_trial runs it: set-up, epochs, checkpoints, summary.
// The loop is in training_loop.cpp, the checkpoints in checkpoints.cpp.
class TrialTraining {
 public:
  explicit TrialTraining(py::handle ctx);
  py::dict run();

 private:
  int64_t epoch_range_end() const;
  int64_t resume(EarlyStop& early_stop);
  void restore_best_directory(py::handle dir, py::handle best_epoch, py::handle name);
  py::object load(py::handle path) const;
  py::object load_checkpoint_file(py::handle path) const;
  py::list loader_generators(py::handle loader) const;
  py::dict random_states() const;
  void restore_random_states(py::handle saved) const;
  py::object trained_state_dict() const;
  void epoch(int64_t e, EarlyStop& early_stop, bool& stop, py::object& last_val_loss,
             py::dict& last_val_metrics);
  void step_scheduler(py::handle val_loss);
  PassResult run_pass(py::handle loader, bool training);
  void start_persistent_workers() const;
  py::dict sign_annealer_state(py::handle sign_alpha) const;
  void put_states(py::dict& out, py::handle sign_alpha, bool trained) const;
  std::function<void(py::handle)> saving(py::handle obj) const;
  py::object new_epoch_directory(int64_t e, const std::function<void(py::handle file)>& write);
  void save_best_model(int64_t e, py::handle sign_alpha);
  void report_with_checkpoint(int64_t e, py::handle report, py::handle sign_alpha,
                              const EarlyStop& early_stop);
  void link_or_copy(py::handle source, py::handle target) const;

  py::object ctx_, os_, torch_, tune_, checkpoint_class_;
  py::object model_, optimizer_, scheduler_, ramp_, tempering_, main_loss_, metrics_;
  py::object train_loader_, val_loader_, epochs_, device_, checkpoint_dir_;
  py::dict non_blocking_, set_to_none_;  // keywords of the per-batch calls
  bool selection_max_ = false;
  py::object best_;
  py::object best_dir_ = py::none();  // epoch directory of the best model so far
  int64_t best_epoch_ = 0;
};

}  // namespace hpo
