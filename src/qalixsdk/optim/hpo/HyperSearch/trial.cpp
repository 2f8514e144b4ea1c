// Trial assembly: the default builders and the run of one trial from its flat configuration.
#include "search.h"

namespace hpo {

// ====================================================================== default trial builders

py::object default_optimizer(py::handle model, py::handle optim_cfg) {
  Settings cfg(optim_cfg);
  py::object name = cfg("name", py::str("adam")).attr("lower")();
  py::object lr = cfg("lr", py::float_(0.001));
  // The name is lowercased first, so "Adam" and "ADAMAX" match too; only "adam" (torch.optim.Adam)
  // and "adamax" (Adamax) are accepted, and any other name raises ValueError.
  const char* cls = equals(name, "adam") ? "Adam" : equals(name, "adamax") ? "Adamax" : nullptr;
  if (!cls) qalix::raise(PyExc_ValueError, "Unsupported optimizer: " + qalix::format(name));
  // The optimizer covers every parameter the model's parameters() yields, with lr defaulting to
  // 0.001 when the settings give none.
  return qalix::global("torch").attr("optim").attr(cls)(model.attr("parameters")(),
                                                         py::arg("lr") = lr);
}

// The name is not lowercased here, unlike the optimizer's, so "Plateau" raises ValueError while
// the default "none" returns None and the trial runs without a scheduler.
py::object default_lr_scheduler(py::handle optimizer, py::handle sched_cfg) {
  Settings cfg(sched_cfg);
  py::object name = cfg("name", py::str("none"));
  if (equals(name, "none")) return py::none();
  const char* cls = nullptr;
  if (equals(name, "plateau")) {
    cls = "ReduceLROnPlateau";
    // Each chained keyword call pairs a ReduceLROnPlateau argument with the value shown; all of
    // them reach the scheduler through cfg.kwargs() at the end.
    cfg.keyword("mode", py::str("min"))
        .keyword("factor", py::float_(0.3))
        .keyword("patience", py::int_(10))
        .keyword("threshold", py::float_(0.001))
        .keyword("cooldown", py::int_(1))
        .keyword("min_lr", py::float_(1e-06));
  } else if (equals(name, "step")) {
    cls = "StepLR";
    cfg.keyword("step_size", py::int_(10)).keyword("gamma", py::float_(0.1));
  } else if (equals(name, "cosine")) {
    cls = "CosineAnnealingLR";
    cfg.keyword("T_max", py::int_(50)).keyword("eta_min", py::float_(0.0));
  } else if (equals(name, "multistep")) {
    cls = "MultiStepLR";
    py::list milestones;  // a new list at every call
    milestones.append(20);
    milestones.append(40);
    cfg.keyword("milestones", milestones)
        .keyword("gamma", py::float_(0.1));
  } else {
    qalix::raise(PyExc_ValueError, "Unsupported scheduler: " + qalix::format(name));
  }
  // The class is looked up by name under torch.optim.lr_scheduler; the optimizer is its one
  // positional argument and every other setting is a keyword.
  py::object scheduler_class = qalix::global("torch").attr("optim").attr("lr_scheduler").attr(cls);
  return call_with(scheduler_class, py::make_tuple(optimizer), cfg.kwargs());
}

// The ramp of the surrogate slope, when the "qalix" settings hold a "surrogate" dictionary.
py::object build_surrogate_ramp(py::handle model, py::handle qalix_cfg, py::handle trainer_cfg) {
  py::object surrogate_cfg = Settings(qalix_cfg)("surrogate", py::dict());
  // A missing or empty "surrogate" dictionary gives None, so the trial gets no ramp.
  if (!qalix::truth(surrogate_cfg)) return py::none();
  py::object ramp_class =
      qalix::import_from("qalixsdk.optim.surrogate_scheduler.SurrogateRamp", "SurrogateRamp");
  py::object epochs = Settings(trainer_cfg)("epochs", py::int_(1));
  // total_steps is epochs - 1, raised to at least 1: 10 epochs give 9 steps, while 2, 1 or 0
  // epochs all give 1.
  py::object steps = qalix::num::sub(epochs, py::int_(1));
  if (!qalix::num::compare(steps, py::int_(1), Py_GT)) steps = py::int_(1);
  Settings cfg(surrogate_cfg);
  // The ramp's target is the model itself.
  cfg.keyword("target", model)
      .keyword("policy", py::str("constant"))
      .keyword("start_value", py::none())
      .keyword("end_value", py::none())
      .keyword("total_steps", steps)
      .keyword("step_size", py::int_(10))
      .keyword("gamma", py::float_(2.0))
      .keyword("min_value", py::none())
      .keyword("max_value", py::none())
      .keyword("last_step", py::int_(-1));
  return call_with(ramp_class, py::tuple(), cfg.kwargs());
}

// The sign tempering of the weights, when the "qalix" settings hold a "sign_annealing"
// dictionary.
py::object build_sign_tempering(py::handle model, py::handle qalix_cfg, py::handle trainer_cfg) {
  py::object sign_cfg = Settings(qalix_cfg)("sign_annealing", py::dict());
  if (!qalix::truth(sign_cfg)) return py::none();
  py::object tempering_class =
      qalix::import_from("qalixsdk.optim.sign_scheduler.SignTempering", "SignTempering");
  py::object epochs = Settings(trainer_cfg)("epochs", py::int_(1));
  Settings cfg(sign_cfg);
  cfg.kwargs()["net"] = model;
  // total_epochs is the raw epoch count, not epochs - 1 as for the surrogate ramp.
  cfg.keyword("total_epochs", epochs)
      .keyword("alpha_start", py::float_(0.5))
      .keyword("alpha_end", py::float_(10.0));
  return call_with(tempering_class, py::tuple(), cfg.kwargs());
}

// ====================================================================== one trial

// {name: builder(params of name, or a new empty dict)} over the builders' own names.
py::dict build_named(py::handle builders, py::handle params) {
  py::dict built;
  // Each builder gets only its own entry of params; a builder without one gets an empty dict, and
  // params entries with no builder are ignored. For builders {"ce": f} and params {"ce": {"w": 2},
  // "x": {}} the result is {"ce": f({"w": 2})}.
  for (py::handle item : builders.attr("items")()) {
    const std::vector<py::object> kv = qalix::unpack(item, 2);
    built[kv[0]] = kv[1](params.attr("get")(kv[0], py::dict()));
  }
  return built;
}

// A trial's settings by namespace, unflattened once from its flat configuration.
struct TrialConfig {
  py::object model, optim, sched, qalix, trainer, data, early_stop;
  py::object losses, metrics;  // {name: {param: value}}
};

TrialConfig trial_config(py::handle config) {
  TrialConfig c;
  // Every namespace is gathered from the same flat configuration by its prefix.
  auto nested = [&](const char* prefix) { return unflatten(config, prefix, kEveryDot); };
  c.model = nested("model");
  c.optim = nested("optim");
  c.sched = nested("sched");
  c.qalix = nested("qalix");
  static const Name cfg_key("cfg");
  // A whole scheduler setting bound as "sched.cfg" replaces the namespace.
  if (contains(c.sched, cfg_key)) c.sched = c.sched[cfg_key];
  c.trainer = nested("trainer");
  c.data = nested("data");
  c.early_stop = nested("early_stop");
  // ... while single early-stop keys override the entries of a whole "early_stop.cfg".
  if (contains(c.early_stop, cfg_key)) {
    // The whole "cfg" value is the base, used only when it is a dict, and single keys other than
    // "cfg" overwrite it: cfg {"patience": 5, "delta": 0.1} with early_stop.patience = 8 gives
    // {"patience": 8, "delta": 0.1}.
    py::dict merged;
    py::object whole = c.early_stop[cfg_key];
    if (PyDict_Check(whole.ptr())) merged.attr("update")(whole);
    for (py::handle item : c.early_stop.attr("items")()) {
      const std::vector<py::object> kv = qalix::unpack(item, 2);
      if (!equals(kv[0], "cfg")) merged[kv[0]] = kv[1];
    }
    c.early_stop = merged;
  }
  // "loss.<name>.<param>" -> {name: {param: value}}: a parameter name keeps further dots.
  c.losses = unflatten(config, "loss", 2);
  // Metric parameters nest the same way as loss parameters.
  c.metrics = unflatten(config, "metric", 2);
  return c;
}

// Rebuilds a trial's objects from its flat configuration and runs the training function.
void run_hpo_trial(py::handle config, py::handle hpo_state) {
  const TrialConfig cfg = trial_config(config);

  // The model is built first because the ramp, the tempering, the contract check and the optimizer
  // all take it; the optimizer in turn must exist before the scheduler.
  py::object model = hpo_state["model_builder"](cfg.model);
  py::object surrogate_scheduler = qalix::global("_build_surrogate_scheduler")(model, cfg.qalix, cfg.trainer);
  py::object sign_annealer = qalix::global("_build_sign_annealer")(model, cfg.qalix, cfg.trainer);

  // The data settings must hold "dataset_path"; a missing key fails here, before any loader is
  // built.
  py::object dataset_path = cfg.data["dataset_path"];
  // The dataset builder must return exactly two items, the train loader and then the validation
  // loader.
  const std::vector<py::object> loaders =
      qalix::unpack(hpo_state["dataset_builder"](dataset_path, cfg.data), 2);
  // The model is checked against the train loader before losses, metrics and the optimizer are
  // built; the device defaults to "cuda".
  qalix::global("_validate_model_contract")(
      py::arg("model") = model, py::arg("train_loader") = loaders[0],
      py::arg("device") = cfg.trainer.attr("get")("device", "cuda"));

  py::dict built_losses = build_named(hpo_state["loss_builders"], cfg.losses);
  py::dict built_metrics = build_named(hpo_state["metric_builders"], cfg.metrics);
  py::object optimizer_builder = hpo_state["optimizer_builder"];
  // A falsy entry such as None in the search state falls back to the module's default builder.
  if (!qalix::truth(optimizer_builder)) optimizer_builder = qalix::global("_default_optimizer_builder");
  py::object optimizer = optimizer_builder(model, cfg.optim);
  py::object scheduler_builder = hpo_state["scheduler_builder"];
  if (!qalix::truth(scheduler_builder)) scheduler_builder = qalix::global("_default_scheduler_builder");
  py::object scheduler = scheduler_builder(optimizer, cfg.sched);

  py::object trial_id = qalix::global("tune").attr("get_context")().attr("get_trial_id")();
  // A non-str trial id is converted so it can be joined to "trial_": id 7 gives the directory
  // checkpoints/trial_7, relative to the working directory.
  if (!PyUnicode_Check(trial_id.ptr())) trial_id = py::str(trial_id);
  py::object os = qalix::global("os");
  py::object checkpoint_dir =
      os.attr("path").attr("join")("checkpoints", qalix::num::add(py::str("trial_"), trial_id));
  // exist_ok lets a rerun of the same trial id reuse its directory instead of failing.
  os.attr("makedirs")(checkpoint_dir, py::arg("exist_ok") = true);

  // These fields are passed to TrialContext as keywords, so each key must name one of its
  // parameters.
  py::dict fields;
  fields["config"] = config;
  fields["model_config"] = cfg.model;
  fields["loss_config"] = cfg.losses;
  fields["metric_config"] = cfg.metrics;
  fields["optim_config"] = cfg.optim;
  fields["sched_config"] = cfg.sched;
  fields["trainer_config"] = cfg.trainer;
  fields["data_config"] = cfg.data;
  fields["early_stop_config"] = cfg.early_stop;
  fields["model"] = model;
  fields["losses"] = built_losses;
  fields["metrics"] = built_metrics;
  fields["optimizer"] = optimizer;
  fields["scheduler"] = scheduler;
  fields["train_loader"] = loaders[0];
  fields["val_loader"] = loaders[1];
  fields["device"] = cfg.trainer.attr("get")("device", "cuda");
  fields["checkpoint_dir"] = checkpoint_dir;
  // The selection metric and mode come from the search state, not from the trial's configuration.
  fields["selection_metric"] = hpo_state["metric"];
  fields["selection_mode"] = hpo_state["mode"];
  fields["surrogate_scheduler"] = surrogate_scheduler;
  fields["sign_annealer"] = sign_annealer;
  py::object ctx = call_with(qalix::global("TrialContext"), py::tuple(), fields);
  // The training function receives the whole context; its return value is discarded.
  hpo_state["train_fn"](ctx);
}

}  // namespace hpo
