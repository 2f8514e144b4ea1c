// The kit's hyper-parameter search.
//
// `HyperSearch` collects search spaces by namespace, fixed values, per-trial resources and
// limits, flattens them into one Ray Tune parameter space ("model.hidden",
// "loss.main.weight", ...) and launches the search.  Before launch a memory guard sizes
// the number of concurrent trials from the host's available memory, the dataset's size on
// disk and the cluster's CPUs and GPUs.  Every trial runs `_run_hpo_trial` in a Ray worker,
// which rebuilds the trial's objects from its flat configuration (with the default
// optimizer and scheduler builders where the search has none, and the surrogate ramp and
// sign tempering when the "qalix" settings ask for them), checks the model's output
// contract (`_validate_model_contract`) and hands a `TrialContext` to the training function.
// The standard one, `train_one_trial`, trains epoch by epoch, reports to Ray Tune with a
// checkpoint of the trial's state in every epoch, stops early by policy, keeps the best model
// of every improving epoch and, when Ray Tune resumes a paused trial, continues with the
// epoch after the last one it reported.
//
// The module is built from this folder, one file per topic (listed in search.h, the header
// the files share); this file registers the module's names in the order Python sees them.
#include "search.h"

using namespace hpo;

// The imports come first because the functions and methods below look up module names such as the
// default builders by name when they are called, not when they are registered.
QALIX_MODULE(HyperSearch, m) {
  // The modules and names the search uses, imported when the module is.
  qalix::import_as(m, "torch");
  // Each import_as and from_import binds the named module or names as attributes of this module,
  // so the trial code and Python callers find torch, os, math and ray there.
  qalix::import_as(m, "os");
  qalix::import_as(m, "math");
  qalix::import_as(m, "ray");
  // tune, the four trial schedulers and the namespace and metric helpers are bound once when the
  // module is imported, so a missing Ray or qalixsdk submodule fails the import itself rather than
  // a later run.
  qalix::from_import(m, "ray", {"tune"});
  qalix::from_import(m, "ray.tune.schedulers",
                     {"ASHAScheduler", "FIFOScheduler", "HyperBandScheduler", "MedianStoppingRule"});
  qalix::from_import(m, "dataclasses", {"dataclass"});
  qalix::from_import(m, "typing", {"Callable", "Any", "Optional"});
  qalix::from_import(m, "qalixsdk.optim.hpo._config_namespaces", {"_prefix_dict", "_extract_namespace"});
  qalix::from_import(m, "qalixsdk.optim.hpo._metrics",
                     {"init_layer_stats", "update_layer_stats", "finalize_layer_stats"});

  // ------------------------------------------------------------ byte amounts and probes
  qalix::def(m, "_bytes_to_human(num_bytes: int) -> str",
             [](py::handle n) {
               // The type is checked before conversion, so a non-int argument raises here instead
               // of being coerced.
               require_exact(n, "num_bytes", &PyLong_Type);
               // PyLong_AsDouble returns -1.0 both for the value -1 and on failure (for example an
               // int too large for a double, which raises OverflowError), so -1.0 alone does not
               // mean an error.
               const double v = PyLong_AsDouble(n.ptr());
               // Only a pending Python exception separates the two cases: n = -1 yields -1.0 with
               // no error set and is formatted normally, while an overflow is re-raised as the
               // pending exception.
               if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
               // The count is formatted as a double, so very large ints lose precision but still
               // print with two decimals.
               return bytes_to_human(v);
             },
             "A byte count as text with two decimals and a binary unit, e.g. '1.50 KiB'.");
  // path_argument turns the Python argument into the path the size helpers take, before any
  // file-system query.
  qalix::def(m, "_safe_path_size(path: str) -> int",
             [](py::handle path) { return path_size(path_argument(path)); },
             "The size the file system reports for path (links followed); 0 when the query "
             "fails.");
  // The walk does not follow links to directories, so a tree that links back into itself is
  // counted once.
  qalix::def(m, "_dir_size_bytes(path: str) -> int",
             [](py::handle path) { return tree_size(path_argument(path)); },
             "Sum of the sizes of the non-directory entries of the tree below path; links to "
             "directories are not entered; 0 for a path that is not a directory.");
  // With 0 meaning "unknown", callers that size concurrency from this value must treat 0 as
  // missing rather than as no free memory.
  qalix::def(m, "_get_available_ram_bytes() -> int", []() { return available_ram_bytes(); },
             "Available host memory in bytes (psutil, else /proc/meminfo, else the system's "
             "page counts); 0 when it cannot be measured.");
  qalix::def(m, "_is_tune_search_space(value) -> bool",
             [](py::handle value) { return is_tune_search_space(value); },
             "True for a Ray Tune search-space object, False for a plain value.");

  // ------------------------------------------------------------ model output contract
  qalix::def(m, "_reset_model_state(model) -> None", [](py::handle model) { reset_model_state(model); },
             "Call reset() on every module of model that has it.");
  // Only the first two items of a tuple are used, so extra metadata in a third slot never reaches
  // the model.
  qalix::def(m, "_extract_xy_from_batch(batch) -> tuple", [](py::handle batch) { return extract_xy(batch); },
             "(x, y) of a loader item (x, y) or (x, y, meta).");
  qalix::def(m, "_validate_model_contract(model, train_loader, device) -> bool",
             [](py::handle model, py::handle loader, py::handle device) {
               // The module-level check always resets through the C++ reset_model_state, unlike
               // the instance method further down, which goes through self.
               return validate_model_contract(model, loader, device, &reset_model_state);
             },
             "Run the first training batch through model without gradients and check that it "
             "returns (spikes_list, membranes_list): one spike and one membrane tensor of the "
             "same 2-D or 3-D shape per layer.  Leaves the model in eval mode; returns True.");

  // ------------------------------------------------------------ sign-topology metrics
  qalix::def(m, "_row_block_sign_coherence_pct(weight: torch.Tensor, block_size: int = 5, "
                "eps: float = 1e-12) -> float",
             &coherence_pct_call,
             "How closely a 2-D weight follows the row-block sign convention: the percentage of "
             "its magnitude that lies on the dominant side of its cells (a block of block_size "
             "rows, one column; a cell's side is the sign of its sum, zero counting as "
             "positive).  0.0 for a tensor that is not 2-D, 100.0 when the total magnitude is "
             "not above eps; NaN for a weight with NaN or infinite entries.");
  qalix::def(m, "_collect_sign_topology_metrics(model: torch.nn.Module, block_size: int = 5) -> dict",
             &collect_sign_topology,
             "The coherence percentage of every parametrized 2-D 'weight' and "
             "'recurrent_weights' of the model's modules, under "
             "'sign_topology/<module name>/<tensor>_coherence_pct' (the model itself is labelled "
             "with its class name).");

  // ------------------------------------------------------------ default trial builders
  qalix::def(m, "_default_optimizer_builder(model, optim_cfg)", &default_optimizer,
             "Adam or Adamax over model.parameters() from the 'optim' settings: 'name' "
             "(default 'adam', any letter case) and 'lr' (default 0.001).");
  qalix::def(m, "_default_scheduler_builder(optimizer, sched_cfg)", &default_lr_scheduler,
             "The learning-rate scheduler named by the 'sched' setting 'name': 'none' (default: "
             "no scheduler), 'plateau', 'step', 'cosine' or 'multistep', with the class's "
             "keywords read from the settings of the same names.");
  qalix::def(m, "_build_surrogate_scheduler(model, qalix_cfg, trainer_cfg)", &build_surrogate_ramp,
             "A SurrogateRamp from the dictionary under 'surrogate' of the 'qalix' settings (its "
             "keywords by name; the target defaults to the model, total_steps to the trainer's "
             "epochs - 1, at least 1), or None when there is none.  The schedule module is "
             "imported only then.");
  qalix::def(m, "_build_sign_annealer(model, qalix_cfg, trainer_cfg)", &build_sign_tempering,
             "A SignTempering of the model from the dictionary under 'sign_annealing' of the "
             "'qalix' settings ('total_epochs', default the trainer's epochs; 'alpha_start', "
             "'alpha_end'), or None when there is none.  The schedule module is imported only "
             "then.");

  // ------------------------------------------------------------ trial scheduler
  qalix::def(m, "_build_tune_scheduler_from_cfg(scheduler_cfg, param_space)",
             [](py::handle cfg, py::handle space) {
               // reinterpret_borrow takes a new reference to the handle, so build_tune_scheduler
               // holds an owning object for as long as it needs it.
               return build_tune_scheduler(py::reinterpret_borrow<py::object>(cfg), space);
             },
             "A Ray Tune trial scheduler from a ready scheduler, a name or a configuration "
             "dict ('name', 'max_t', 'grace_period', 'reduction_factor', "
             "'min_samples_required'); None gives ASHA over the trial's epochs.");

  // ------------------------------------------------------------ one trial
  qalix::def(m, "_run_hpo_trial(config, hpo_state) -> None",
             [](py::handle config, py::handle hpo_state) { run_hpo_trial(config, hpo_state); },
             "Run one trial of a search: split the flat configuration into its namespaces, "
             "build the model, its surrogate ramp and sign tempering, the data loaders, losses, "
             "metrics, optimizer and learning-rate scheduler, check the model's output "
             "contract, create the trial's checkpoint directory and call the training function "
             "with a TrialContext.");
  {
    // The TrialContext fields come from the kTrialContextFields table, so adding a field there
    // changes the dataclass without touching this block.
    std::vector<qalix::Field> fields;
    for (const TrialContextField& f : kTrialContextFields) {
      // Each field keeps the table's name and type annotation.
      fields.push_back({f.name, f.type});
      // fields.back() is the entry just pushed, so the None default attaches to the field it
      // belongs to; fields without the flag stay required.
      if (f.defaults_to_none) fields.back().default_value = py::none();
    }
    qalix::make_dataclass(
        m, "TrialContext", fields,
        "Everything a training function receives for one trial: the trial's configuration "
        "(flat and by namespace), the built model, losses, metrics, optimizer, learning-rate "
        "scheduler and data loaders, the device, the checkpoint directory, the search's "
        "selection metric and mode, and the surrogate ramp and sign tempering (or None).");
  }

  // ------------------------------------------------------------ the search object
  qalix::Class cls(m, "HyperSearch", py::tuple(),
                   "A hyper-parameter search over Ray Tune.\n\n"
                   "Bind search spaces or constants by namespace, set resources and limits, "
                   "then run(dataset_path); best_config() and best_result() read the outcome.");
  // Every builder passed here runs later inside Ray workers, through the trainable that
  // _make_trainable returns.
  cls.def("__init__(self, model_builder: Callable[[dict], Any], "
          "dataset_builder: Callable[[str, dict], tuple], "
          "train_fn: Callable[['TrialContext'], dict], "
          "loss_builders: Optional[dict[str, Callable[[dict], Any]]] = None, "
          "metric_builders: Optional[dict[str, Callable[[dict], Any]]] = None, "
          "optimizer_builder: Optional[Callable[[Any, dict], Any]] = None, "
          "scheduler_builder: Optional[Callable[[Any, dict], Any]] = None, "
          "metric: str = 'val_loss', mode: str = 'min', "
          "experiment_name: str = 'hpo_experiment', storage_path: str = './ray_results')",
          &init_search);

  // One table row per plain bind method: the Python signature, the instance attribute holding that
  // namespace's search space, and the docstring.
  struct PlainBind {
    const char* signature;
    const char* space;
    const char* doc;
  };
  // The braced list lives for the whole loop, and its const char* members point to string literals
  // with static storage, so they stay valid after registration.
  for (const PlainBind& b : {
           PlainBind{"bind_model_param(self, name: str, search_space: Any) -> 'HyperSearch'",
                     "_model_space", "Bind a model parameter (namespace 'model')."},
           PlainBind{"bind_optimizer_param(self, name: str, search_space: Any) -> 'HyperSearch'",
                     "_optim_space", "Bind an optimizer parameter (namespace 'optim')."},
           PlainBind{"bind_scheduler_param(self, name: str, search_space: Any) -> 'HyperSearch'",
                     "_sched_space",
                     "Bind a learning-rate scheduler parameter (namespace 'sched')."},
           PlainBind{"bind_trainer_param(self, name: str, search_space: Any) -> 'HyperSearch'",
                     "_trainer_space",
                     "Bind a training-loop setting such as epochs or device (namespace "
                     "'trainer')."},
           PlainBind{"bind_data_param(self, name: str, search_space: Any) -> 'HyperSearch'",
                     "_data_space", "Bind a data setting (namespace 'data')."},
           PlainBind{"bind_qalix_scheduler_param(self, name: str, search_space: Any) -> "
                     "'HyperSearch'",
                     "_qalix_space",
                     "Bind a surrogate-ramp or sign-tempering setting (namespace 'qalix')."},
           PlainBind{"bind_early_stop_param(self, name: str, search_space: Any) -> 'HyperSearch'",
                     "_early_stop_space", "Bind an early-stopping setting (namespace 'early_stop')."},
       }) {
    // The attribute name is copied into the lambda's capture, so each of the seven methods fills
    // its own space even though all share one lambda body.
    const char* space = b.space;
    cls.def(b.signature,
            [space](py::object self, py::handle name, py::handle value) {
              // bind receives the attribute name, so bind_model_param fills _model_space,
              // bind_data_param fills _data_space, and so on.
              bind(self, space, name, value);
              // Returning self allows chaining, e.g. hs.bind_model_param('hidden',
              // tune.choice([64, 128])).bind_optimizer_param('lr', 1e-3).
              return self;
            },
            b.doc);
  }
  cls.def("bind_loss_param(self, loss_name: str, param_name: str, search_space: Any) -> 'HyperSearch'",
          [](py::object self, py::handle loss, py::handle param, py::handle value) {
            // Loss spaces are keyed twice, first by loss name and then by parameter, so
            // bind_loss_param('main', 'weight', v) is what yields the flat key "loss.main.weight".
            bind_nested(self, "_loss_spaces", "Loss", "loss_name", loss, param, value);
            return self;
          },
          "Bind a parameter of the loss built by loss_builders[loss_name] (namespace "
          "'loss.<loss_name>').");
  cls.def("bind_metric_param(self, metric_name: str, param_name: str, search_space: Any) -> "
          "'HyperSearch'",
          [](py::object self, py::handle metric, py::handle param, py::handle value) {
            // Metric spaces are keyed the same two-level way as losses, under _metric_spaces.
            bind_nested(self, "_metric_spaces", "Metric", "metric_name", metric, param, value);
            return self;
          },
          "Bind a parameter of the metric built by metric_builders[metric_name] (namespace "
          "'metric.<metric_name>').");
  cls.def("set_fixed_params(self, **kwargs) -> 'HyperSearch'",
          [](py::object self, py::dict kwargs) {
            // dict.update merges the new keys into _fixed: a repeated key takes the later value,
            // and keys from earlier calls stay.
            attr(self, "_fixed").attr("update")(kwargs);
            return self;
          },
          "Fix flat keys (such as 'trainer.epochs') to values that win over searched ones; "
          "pass them by unpacking a dict.");
  cls.def("set_resources(self, cpu: int = 2, gpu: float = 0.0) -> 'HyperSearch'",
          [](py::object self, py::handle cpu, double gpu) {
            // Only cpu is type-checked; gpu arrives as a double and may be fractional, e.g. 0.5 to
            // share one GPU between two trials.
            require_exact(cpu, "cpu", &PyLong_Type);
            py::dict resources;
            resources["cpu"] = cpu;
            resources["gpu"] = gpu;
            // Each call replaces the whole resources dict rather than merging into it.
            self.attr("_resources") = resources;
            return self;
          },
          "CPUs and GPU share that every trial holds.");
  // One row per count setter: the signature, the attribute to set, the ValueError text and the
  // docstring.
  struct CountSetter {
    const char* signature;
    const char* attr;
    const char* message;
    const char* doc;
  };
  for (const CountSetter& c : {
           CountSetter{"set_num_samples(self, n: int) -> 'HyperSearch'", "_num_samples",
                       "num_samples must be >= 1.", "Number of trials."},
           CountSetter{"set_max_concurrent_trials(self, n: int) -> 'HyperSearch'",
                       "_max_concurrent_trials", "max_concurrent_trials must be >= 1.",
                       "Cap on trials that run at the same time (checked by the memory guard)."},
       }) {
    // Both pointers refer to string literals, so capturing them by value keeps them valid for the
    // life of the methods.
    const char *attr_name = c.attr, *message = c.message;
    cls.def(c.signature,
            [attr_name, message](py::object self, py::handle n) {
              require_exact(n, "n", &PyLong_Type);
              // The comparison is made between Python ints, so a huge n is compared without
              // conversion to a C type; n = 0 raises with the row's message, and n = 1 is stored.
              if (qalix::num::compare(n, py::int_(1), Py_LT)) qalix::raise(PyExc_ValueError, message);
              self.attr(attr_name) = n;
              return self;
            },
            c.doc);
  }
  cls.def("set_tune_scheduler(self, scheduler: Any = None) -> 'HyperSearch'",
          [](py::object self, py::handle scheduler) {
            // The object is stored as given; passing None removes a scheduler object set earlier.
            self.attr("_scheduler") = scheduler;
            return self;
          },
          "Use this Ray Tune trial scheduler object (None: the scheduler configuration).");
  cls.def("set_scheduler(self, scheduler: Any = None) -> 'HyperSearch'",
          [](py::object self, py::handle scheduler) {
            // Delegating through the attribute means a subclass that overrides set_tune_scheduler
            // also changes set_scheduler.
            return self.attr("set_tune_scheduler")(scheduler);
          },
          "Same as set_tune_scheduler.");
  cls.def("set_tune_scheduler_config(self, scheduler_cfg: Any) -> 'HyperSearch'",
          [](py::object self, py::handle cfg) {
            // A later set_tune_scheduler(obj) sets _scheduler again without touching
            // _tune_scheduler_cfg, so whichever call comes last decides which of the two is set.
            self.attr("_tune_scheduler_cfg") = cfg;
            self.attr("_scheduler") = py::none();
            return self;
          },
          "Build the trial scheduler at run() from a name ('asha', 'hyperband', 'median', "
          "'fifo'), a configuration dict or a ready scheduler; clears a scheduler object.");
  cls.def("set_memory_guard(self, enabled: bool = True, strict: bool = True, "
          "safety_fraction: float = 0.8, dataset_memory_multiplier: float = 1.25, "
          "min_trial_memory_bytes: int = 536870912) -> 'HyperSearch'",
          [](py::object self, py::handle enabled, py::handle strict, double fraction,
             double multiplier, py::handle min_bytes) {
            // Every check runs before any attribute is assigned, so a call that raises leaves all
            // five guard settings as they were.
            require_exact(min_bytes, "min_trial_memory_bytes", &PyLong_Type);
            // The negated test also rejects NaN, since every comparison with NaN is false: 0.0 and
            // NaN raise, while 1.0 and 0.8 pass.
            if (!(fraction > 0.0 && fraction <= 1.0))
              qalix::raise(PyExc_ValueError, "safety_fraction must be in the interval (0, 1].");
            // isfinite rejects both infinity and NaN; 1.25 passes, inf raises.
            if (!(multiplier > 0.0 && std::isfinite(multiplier)))
              qalix::raise(PyExc_ValueError, "dataset_memory_multiplier must be > 0.");
            // The bound is compared as Python ints, so 0 and negative values raise before the
            // 64-bit check.
            if (qalix::num::compare(min_bytes, py::int_(1), Py_LT))
              qalix::raise(PyExc_ValueError, "min_trial_memory_bytes must be >= 1.");
            // The converted value is discarded: the call exists only to raise for ints that do not
            // fit in 64 bits, e.g. 2**64.
            qalix::index_value(min_bytes, "min_trial_memory_bytes");  // OverflowError beyond 64 bits
            // truth() stores a real bool, so enabled=0 or an empty list is stored as False.
            self.attr("_memory_guard_enabled") = py::bool_(qalix::truth(enabled));
            self.attr("_memory_guard_strict") = py::bool_(qalix::truth(strict));
            self.attr("_memory_safety_fraction") = fraction;
            self.attr("_dataset_memory_multiplier") = multiplier;
            // The Python int is stored rather than a converted copy, and it is known to fit in 64
            // bits by now.
            self.attr("_min_trial_memory_bytes") = min_bytes;
            return self;
          },
          "Settings of the host-memory check made before a search starts.");
  cls.def("memory_report(self) -> Optional[dict]",
          [](py::handle self) -> py::object {
            // The report is None until a memory guard has produced one.
            py::object report = attr(self, "_last_memory_report");
            if (report.is_none()) return report;
            // dict.copy is shallow, which suffices for the flat report; editing the returned dict
            // does not change the stored report.
            return report.attr("copy")();
          },
          "A copy of the last memory-guard report (nine integers), or None.");
  cls.def("best_result(self)", [](py::handle self) { return best_result(self); },
          "Ray Tune's result of the best trial by the search's metric and mode.");
  // best_config reads .config from the same best_result lookup, so both use the search's metric
  // and mode.
  cls.def("best_config(self) -> dict",
          [](py::handle self) -> py::object { return best_result(self).attr("config"); },
          "The flat configuration of the best trial.");
  cls.def("run(self, dataset_path: str)",
          [](py::handle self, py::handle dataset_path) { return run(self, dataset_path); },
          "Run the search on the dataset at dataset_path; blocks until every trial is done "
          "and returns Ray Tune's result grid.");
  cls.def("_build_param_space(self, dataset_path: str) -> dict",
          &build_param_space,
          "The flat parameter space of a run.");
  // The trainable is what Ray Tune calls once per trial.
  cls.def("_make_trainable(self)", [](py::handle self) { return make_trainable(self); },
          "The trial function bound to the search's builders.");
  cls.def("_apply_memory_guard(self, dataset_path: str) -> Optional[int]",
          &apply_memory_guard,
          "The concurrency cap for Ray Tune after the host-memory check.");
  cls.def("_resource_limited_concurrency(self) -> int",
          [](py::handle self) { return resource_limited_concurrency(self); },
          "Trials that the cluster's CPUs and GPUs hold at the per-trial resources.");
  cls.def("_static_data_cfg(self) -> dict", [](py::handle self) { return static_data_cfg(self); },
          "The data settings that are the same in every trial.");
  cls.def("_estimate_dataset_size_bytes(self, dataset_path: str, data_cfg: dict) -> int",
          [](py::handle, py::handle dataset_path, py::handle data_cfg) {
            // Both arguments are type-checked exactly before any file-system work.
            require_exact(dataset_path, "dataset_path", &PyUnicode_Type);
            require_exact(data_cfg, "data_cfg", &PyDict_Type);
            return estimate_dataset_size(dataset_path, data_cfg);
          },
          "Size on disk of the files the data settings name, else of the dataset path.");
  // The self argument is ignored, so overriding this method only matters where it is reached
  // through self, as in _validate_model_contract below.
  cls.def("_reset_model_state(self, model) -> None",
          [](py::handle, py::handle model) { reset_model_state(model); },
          "Same as the module's _reset_model_state.");
  cls.def("_validate_model_contract(self, model, train_loader, device) -> bool",
          [](py::handle self, py::handle model, py::handle loader, py::handle device) {
            // Resetting through self.attr runs an overridden _reset_model_state, which the
            // module-level _validate_model_contract cannot do.
            return validate_model_contract(model, loader, device, [self](py::handle mdl) {
              // The handle is used only during this call, while self is alive.
              self.attr("_reset_model_state")(mdl);
            });
          },
          "Same as the module's _validate_model_contract, resetting through the instance.");
  // Two methods share one lambda, because both default builders take two positional arguments
  // after self.
  for (const char* name : {"_default_optimizer_builder", "_default_scheduler_builder"}) {
    const std::string builder = name;
    // Only the parameter names in the signature differ: (model, optim_cfg) for the optimizer
    // builder, (optimizer, sched_cfg) for the scheduler builder.
    const bool optimizer = builder == "_default_optimizer_builder";
    cls.def(builder + (optimizer ? "(self, model, optim_cfg)" : "(self, optimizer, sched_cfg)"),
            [builder](py::handle, py::handle first, py::handle cfg) {
              // The builder is looked up by name on every call, and the lambda owns a std::string
              // copy of that name, so rebinding the module-level function changes what the method
              // calls.
              return qalix::global(builder.c_str())(first, cfg);
            },
            "Same as the module's " + builder + ".");
  }
  // The surrogate-ramp and sign-tempering builders share a three-argument forwarding method in the
  // same way.
  for (const char* name : {"_build_surrogate_scheduler", "_build_sign_annealer"}) {
    const std::string builder = name;
    cls.def(builder + "(self, model, qalix_cfg, trainer_cfg)",
            [builder](py::handle, py::handle model, py::handle qalix_cfg, py::handle trainer_cfg) {
              // As with the default builders, the module function is resolved by name at call
              // time.
              return qalix::global(builder.c_str())(model, qalix_cfg, trainer_cfg);
            },
            "Same as the module's " + builder + ".");
  }

  // ------------------------------------------------------------ the paused-trial watch
  {
    // ray.tune is imported while the module loads, because the watch class needs its Callback and
    // Stopper as base classes.
    py::object ray_tune = py::module_::import("ray.tune");
    // One object serves as both callback and stopper, so the state on_step_end writes is the same
    // state stop_all reads.
    qalix::Class watch(m, "_PausedTrialWatch",
                       py::make_tuple(ray_tune.attr("Callback"), ray_tune.attr("Stopper")),
                       "Ends a search in which trials stay paused while no trial runs or waits to "
                       "start: nothing is left that could make the trial scheduler resume them.  "
                       "Ray Tune calls it after every step of the search (as a callback) and asks "
                       "it whether to stop the whole search (as a stopper).");
    watch.def("__init__(self, grace_steps: int = 5, grace_seconds: float = 2.0)",
              [](py::handle self, py::handle grace_steps, double grace_seconds) {
                // grace_steps must be an int because it is later read back as int64_t.
                require_exact(grace_steps, "grace_steps", &PyLong_Type);
                self.attr("grace_steps") = grace_steps;
                self.attr("grace_seconds") = grace_seconds;
                // stopped_trials doubles as the stop flag: empty means keep going, non-empty holds
                // the ids of the paused trials at the moment the search stalled.
                self.attr("stopped_trials") = py::list();
                // The stall counter and start time describe the current run of consecutive stalled
                // steps only.
                self.attr("_stalled_steps") = 0;
                self.attr("_stalled_since") = py::none();
              },
              "Stop once the search has stood still for grace_steps steps and grace_seconds "
              "seconds.")
        .def("on_step_end(self, iteration, trials, **info)",
             [](py::handle self, py::handle, py::handle trials, py::dict) {
               // After a stop has been decided, later steps change nothing, so stopped_trials
               // keeps the ids from the first stall.
               if (py::len(self.attr("stopped_trials")) > 0) return;
               py::list paused;
               bool live = false;
               for (py::handle trial : trials) {
                 // Status is compared as text, so only the exact strings PAUSED, RUNNING and
                 // PENDING are recognised; any other status counts neither as live nor as paused.
                 const std::string status = qalix::str(trial.attr("status"));
                 if (status == "PAUSED") paused.append(trial.attr("trial_id"));
                 // A single running or pending trial means the scheduler can still act, so the
                 // search is not stalled.
                 live = live || status == "RUNNING" || status == "PENDING";
               }
               // Resetting both the counter and the start time means a stall must be unbroken: one
               // live step in between starts the count over.
               if (live || paused.empty()) {
                 self.attr("_stalled_steps") = 0;
                 self.attr("_stalled_since") = py::none();
                 return;
               }
               // steady_clock is monotonic, so changes to the wall clock cannot shorten or
               // lengthen the grace period; only differences between readings are used.
               const double now =
                   std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
               py::object since = self.attr("_stalled_since");
               // The start time is set on the first stalled step only, and every later stalled
               // step measures from it.
               if (since.is_none()) self.attr("_stalled_since") = since = py::float_(now);
               // The current step counts, so the first stalled step gives steps = 1.
               const int64_t steps = self.attr("_stalled_steps").cast<int64_t>() + 1;
               self.attr("_stalled_steps") = steps;
               // Both limits must be met. With 5 steps and 2.0 s, five stalled steps within 0.5 s
               // do not stop the search; the first stalled step at least 2.0 s after the first one
               // does.
               if (steps >= self.attr("grace_steps").cast<int64_t>() &&
                   now - since.cast<double>() >= self.attr("grace_seconds").cast<double>())
                 self.attr("stopped_trials") = paused;
             },
             "Notes whether only paused trials are left.")
        .def("__call__(self, trial_id, result)",
             [](py::handle, py::handle, py::handle) { return false; }, "A single trial is never stopped.")
        .def("stop_all(self)",
             [](py::handle self) { return py::len(self.attr("stopped_trials")) > 0; },
             "True once the search stood still.");
  }

  // ------------------------------------------------------------ the standard training loop
  qalix::def(m, "train_one_trial(ctx)",
             [](py::handle ctx) { return TrialTraining(ctx).run(); },
             "The standard training function of a search trial.\n\n"
             "Trains ctx.model for trainer setting 'epochs' (default 50) epochs of one training "
             "and one validation pass over the loss ctx.losses['main'] and the metrics, steps "
             "the surrogate ramp, the sign tempering and the learning-rate scheduler once per "
             "epoch, reports averaged losses, metrics and layer statistics to Ray Tune, writes "
             "the best model to checkpoint_dir/epoch_<e>/best_model.pt in improving epochs and "
             "stops early by the 'early_stop' settings.  Every report carries a checkpoint "
             "holding the trial's state after the epoch (trial_state.pt: the model as it is "
             "trained, the optimizer, schedules, selection and early-stop state and the random "
             "states) and the best model so far (best_model.pt); a trial that Ray Tune resumes "
             "from one continues with the next epoch as it would have without the pause.  Returns "
             "{'best_selected_metric', 'last_val_loss', validation metric averages}.");
}
