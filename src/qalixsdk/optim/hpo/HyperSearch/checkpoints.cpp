// Early stopping and the trial checkpoints: what an epoch saves and a resumed trial restores.
#include "search.h"

#include "qalix/saved_files.h"

namespace hpo {

// ====================================================================== early stopping

// Reads and checks the settings; every error is raised here, before training.
EarlyStop::EarlyStop(py::handle settings, py::handle selection_metric, py::handle selection_mode) {
  py::object source = qalix::truth(settings) ? py::reinterpret_borrow<py::object>(settings)
                                             : py::object(py::dict());
  py::dict cfg = py::reinterpret_borrow<py::dict>(
      qalix::checked(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), source.ptr())));
  Settings get(cfg);
  const std::string name = lowered_text(get("policy", py::str("none")));
  const bool on = !(name == "none" || name == "off" || name == "disabled" || name == "false");
  metric = get("metric", selection_metric);
  const std::string mode = lowered_text(get("mode", selection_mode));
  min_epoch = py_int(get("min_epoch", py::int_(1)));
  max_mode = mode == "max";
  best = max_mode ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (!on) return;
  if (mode != "min" && mode != "max")
    qalix::raise(PyExc_ValueError, "early_stop.mode must be 'min' or 'max', got '" + mode + "'.");
  if (name == "threshold") {
    if (!contains(cfg, py::str("value")))
      qalix::raise(PyExc_ValueError, "early_stop.policy='threshold' requires 'early_stop.value'.");
    threshold = qalix::to_float(cfg["value"]);
    policy = Policy::threshold;
  } else if (name == "patience" || name == "plateau" || name == "no_improve" || name == "no-improve") {
    patience = py_int(get("patience", py::int_(10)));
    margin = qalix::to_float(get("min_delta", py::float_(0.0)));
    if (qalix::num::compare(patience, py::int_(1), Py_LT))
      qalix::raise(PyExc_ValueError, "early_stop.patience must be >= 1.");
    policy = Policy::patience;
  } else {
    qalix::raise(PyExc_ValueError, "Unsupported early stop policy '" + name +
                                       "'. Use one of: none, threshold, patience.");
  }
}

// This epoch's decision; adds the early-stop entries to the report.  True: stop after it.
bool EarlyStop::decide(int64_t epoch, py::dict& report) {
  if (policy == Policy::off) return false;
  if (!contains(report, metric))
    qalix::raise(PyExc_KeyError, "Early-stop metric '" + qalix::format(metric) +
                                     "' was not reported. Available metrics: " + sorted_keys(report));
  const double x = qalix::to_float(report[metric]);
  report["early_stop_metric_value"] = x;
  const bool past_min = qalix::num::compare(py::int_(epoch), min_epoch, Py_GE);
  bool stop = false;
  if (policy == Policy::threshold) {
    if (past_min) stop = max_mode ? x >= threshold : x <= threshold;
    report["early_stop_target_value"] = threshold;
  } else {
    const bool improved = max_mode ? x > best + margin : x < best - margin;
    if (improved) {
      best = x;
      bad_epochs = 0;
    } else {
      ++bad_epochs;
    }
    stop = past_min && qalix::num::compare(py::int_(bad_epochs), patience, Py_GE);
    report["early_stop_bad_epochs"] = bad_epochs;
    report["early_stop_best_metric"] = best;
  }
  report["early_stop_triggered"] = stop ? 1 : 0;
  return stop;
}

// A checkpoint's content in values that torch.load(..., weights_only=True) takes back
// anywhere: NumPy scalars become the Python number, boolean or string they hold and NumPy
// arrays nested lists of such values; instances of subclasses of int, float, str, tuple and
// dict become the built-in values (an OrderedDict stays one, as state dicts are); dicts,
// lists and tuples are converted item by item; tensors and the other values that such a load
// accepts are kept.  Anything else is kept as it is, or, with `as_text`, replaced by its
// repr (a configuration may hold objects that no such load accepts).
py::object plain_values(py::handle value, bool as_text) {
  PyObject* v = value.ptr();
  if (v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
      PyUnicode_CheckExact(v) || PyBytes_CheckExact(v) || PyComplex_CheckExact(v) || THPVariable_Check(v))
    return py::reinterpret_borrow<py::object>(value);
  static PyObject* const size_type = py::object(py::module_::import("torch").attr("Size")).release().ptr();
  if (Py_TYPE(v) == reinterpret_cast<PyTypeObject*>(size_type))
    return py::reinterpret_borrow<py::object>(value);
  // NumPy values exist only once NumPy is imported
  py::object numpy = py::module_::import("sys").attr("modules").attr("get")("numpy");
  if (!numpy.is_none()) {
    if (py::isinstance(value, numpy.attr("generic"))) return plain_values(value.attr("item")(), as_text);
    if (py::isinstance(value, numpy.attr("ndarray"))) return plain_values(value.attr("tolist")(), as_text);
  }
  if (PyDict_Check(v)) {
    static PyObject* const ordered =
        py::object(py::module_::import("collections").attr("OrderedDict")).release().ptr();
    const int is_ordered = PyObject_IsInstance(v, ordered);
    if (is_ordered < 0) throw py::error_already_set();
    py::object out = is_ordered ? py::reinterpret_borrow<py::object>(ordered)() : py::object(py::dict());
    for (auto item : py::reinterpret_borrow<py::dict>(value))
      out[plain_values(item.first, as_text)] = plain_values(item.second, as_text);
    // a module's state dict carries the modules' versions, which loading reads
    if (is_ordered) {
      py::object metadata = qalix::getattr_or_null(value, py::str("_metadata"));
      if (metadata) out.attr("_metadata") = plain_values(metadata, as_text);
    }
    return out;
  }
  if (PyList_Check(v) || PyTuple_Check(v)) {
    py::list items;
    for (py::handle item : value) items.append(plain_values(item, as_text));
    if (PyList_Check(v)) return std::move(items);
    return py::tuple(items);
  }
  if (PyLong_Check(v)) return qalix::checked(PyNumber_Long(v));
  if (PyFloat_Check(v)) return qalix::checked(PyFloat_FromDouble(PyFloat_AS_DOUBLE(v)));
  if (PyUnicode_Check(v)) return qalix::checked(PyUnicode_FromObject(v));
  if (as_text) return py::str(qalix::repr(value));
  return py::reinterpret_borrow<py::object>(value);
}

// The files of a trial checkpoint, and what a trial state must hold to continue from it.
constexpr const char* kBestModelFile = "best_model.pt";
constexpr const char* kTrialStateFile = "trial_state.pt";
constexpr const char* kTrialStateKeys[] = {
    "epoch", "model_state_dict", "optimizer_state_dict", "scheduler_state_dict",
    "surrogate_scheduler_state_dict", "sign_annealer_state", "best_selected_metric", "best_epoch",
    "best_model_dir", "early_stop_best", "early_stop_bad_epochs", "rng_state"};

namespace {

std::string damaged(py::handle path, const std::string& cause) {
  return "The checkpoint file '" + qalix::str(path) + "' is damaged and cannot be loaded (" + cause +
         "): the trial cannot continue from it.";
}

// The first entry of `expected` (dicts within dicts, as the trial saves its random states)
// that `saved` lacks, in words: `where` + "['numpy'] holds no 'pos'"; empty when it lacks none.
std::string missing_entry(py::handle saved, py::handle expected, const std::string& where) {
  if (!py::isinstance<py::dict>(saved)) return where + " is not a dict";
  for (auto item : py::reinterpret_borrow<py::dict>(expected)) {
    if (!contains(saved, item.first)) return where + " holds no " + qalix::repr(item.first);
    if (!py::isinstance<py::dict>(item.second)) continue;
    std::string inner = missing_entry(saved[item.first], item.second, where + "[" + qalix::repr(item.first) + "]");
    if (!inner.empty()) return inner;
  }
  return "";
}

}  // namespace

// A trial that Ray Tune paused (or restarts after a failure) receives the checkpoint of the
// last epoch it reported: the state of the model (as the optimizer trains it), optimizer,
// schedulers and schedules, the best value, the early-stop state and the random states at
// the end of that epoch are restored, and training goes on with the next epoch, as it would
// have gone on without the pause.  Returns the first epoch to run.
int64_t TrialTraining::resume(EarlyStop& early_stop) {
  py::object checkpoint = tune_.attr("get_checkpoint")();
  if (checkpoint.is_none()) return 1;
  int64_t next = 1;
  qalix::with_block(checkpoint.attr("as_directory")(), [&](py::handle dir) {
    py::object join = os_.attr("path").attr("join");
    py::object exists = os_.attr("path").attr("exists");
    py::object state_path = join(dir, kTrialStateFile);
    if (!qalix::truth(exists(state_path)))
      qalix::raise(PyExc_RuntimeError, "The checkpoint in '" + qalix::str(dir) + "' holds no " +
                                           kTrialStateFile + ": the trial cannot continue from it.");
    py::object state = load_checkpoint_file(state_path);
    for (const char* key : kTrialStateKeys)
      if (!py::isinstance<py::dict>(state) || !contains(state, py::str(key)))
        qalix::raise(PyExc_RuntimeError, "The checkpoint in '" + qalix::str(dir) + "' holds a " +
                                             kTrialStateFile + " without '" + key +
                                             "': the trial cannot continue from it.");
    // every random state this trial saves, before anything is restored
    const std::string missing = missing_entry(state["rng_state"], random_states(), "its rng_state");
    if (!missing.empty()) qalix::raise(PyExc_RuntimeError, damaged(state_path, missing));
    // The saved sharpness first (the parametrizations' own sharpness buffers, which the
    // state holds, then agree with it).
    py::object saved = state["sign_annealer_state"];
    if (!tempering_.is_none() && !saved.is_none())
      tempering_.attr("set_alpha_all")(model_, saved["current_alpha"]);
    model_.attr("load_state_dict")(state["model_state_dict"]);
    optimizer_.attr("load_state_dict")(state["optimizer_state_dict"]);
    saved = state["scheduler_state_dict"];
    if (!scheduler_.is_none() && !saved.is_none()) scheduler_.attr("load_state_dict")(saved);
    saved = state["surrogate_scheduler_state_dict"];
    if (!ramp_.is_none() && !saved.is_none()) ramp_.attr("load_state_dict")(saved);
    best_ = state["best_selected_metric"];
    early_stop.best = qalix::to_float(state["early_stop_best"]);
    early_stop.bad_epochs = py::int_(state["early_stop_bad_epochs"]).cast<int64_t>();
    next = py::int_(state["epoch"]).cast<int64_t>() + 1;
    restore_best_directory(dir, state["best_epoch"], state["best_model_dir"]);
    start_persistent_workers();
    // last: from here on the trial draws what it would have drawn without the pause
    restore_random_states(state["rng_state"]);
  });
  return next;
}

// The epoch directory of the best model so far, which later checkpoints carry: the one of
// this trial's folder when it holds the file whole (byte for byte the checkpoint's copy),
// that folder with its file put back from the checkpoint's copy when it holds a damaged one,
// else (a trial resumed on another machine) a new one made from the checkpoint's copy.
// The checkpoint's copy is checked whole before it is trusted or copied: a damaged one is
// named and replaces nothing.
void TrialTraining::restore_best_directory(py::handle dir, py::handle best_epoch, py::handle name) {
  best_dir_ = py::none();
  if (best_epoch.is_none() || name.is_none()) return;
  py::object join = os_.attr("path").attr("join");
  py::object exists = os_.attr("path").attr("exists");
  best_epoch_ = py::reinterpret_borrow<py::object>(best_epoch).cast<int64_t>();
  py::object local = join(checkpoint_dir_, name);
  py::object local_file = join(local, kBestModelFile);
  py::object carried = join(dir, kBestModelFile);
  const bool has_carried = qalix::truth(exists(carried));
  py::object copy = py::module_::import("shutil").attr("copyfileobj");
  auto copy_carried = [&](py::handle file) {
    py::object source = py::module_::import("builtins").attr("open")(carried, "rb");
    qalix::with_finally([&] { copy(source, file); }, [&] { source.attr("close")(); });
  };
  if (qalix::truth(exists(local_file))) {
    if (!has_carried) {
      load_checkpoint_file(local_file);  // nothing to compare it with: it must load
    } else {
      load_checkpoint_file(carried);
      if (!qalix::truth(py::module_::import("filecmp").attr("cmp")(local_file, carried, py::arg("shallow") = false)))
        qalix::write_file_atomically(local_file, copy_carried);
    }
    best_dir_ = local;
    return;
  }
  if (!has_carried)
    qalix::raise(PyExc_RuntimeError, "The checkpoint in '" + qalix::str(dir) + "' holds no " +
                                         kBestModelFile + " of epoch " + qalix::str(best_epoch) +
                                         ": the trial cannot continue from it.");
  load_checkpoint_file(carried);
  best_dir_ = new_epoch_directory(best_epoch_, copy_carried);
}

py::object TrialTraining::load(py::handle path) const {
  return torch_.attr("load")(path, py::arg("map_location") = "cpu", py::arg("weights_only") = true);
}

// A file of a checkpoint, loaded; one that does not load (empty, cut short, overwritten) or
// whose records do not match their CRC-32s (which the loader does not check) raises
// RuntimeError naming it, chained to the error that found it.
py::object TrialTraining::load_checkpoint_file(py::handle path) const {
  try {
    qalix::saved::check_zip_file(path);
    return load(path);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    std::string cause = qalix::str(e.type().attr("__name__"));
    const std::string text = qalix::str(e.value());
    if (!text.empty()) cause += ": " + text;
    qalix::raise_from(e, PyExc_RuntimeError, damaged(path, cause));
  }
}

// ---------------------------------------------------------------------- random states

// The torch.Generator objects a loader draws from itself: its own generator and its
// sampler's, each once.
py::list TrialTraining::loader_generators(py::handle loader) const {
  py::list out;
  py::object generator_type = torch_.attr("Generator");
  auto add = [&](py::object candidate) {
    if (!candidate || !py::isinstance(candidate, generator_type)) return;
    for (py::handle known : out)
      if (known.is(candidate)) return;
    out.append(candidate);
  };
  add(qalix::getattr_or_null(loader, py::str("generator")));
  for (const char* holder : {"sampler", "batch_sampler"}) {
    py::object sampler = qalix::getattr_or_null(loader, py::str(holder));
    if (!sampler || sampler.is_none()) continue;
    add(qalix::getattr_or_null(sampler, py::str("generator")));
    py::object inner = qalix::getattr_or_null(sampler, py::str("sampler"));
    if (inner && !inner.is_none()) add(qalix::getattr_or_null(inner, py::str("generator")));
  }
  return out;
}

// The random states the trial draws from: PyTorch's (and, once CUDA is in use, every GPU's),
// NumPy's and Python's global generators and the loaders' own generators.
py::dict TrialTraining::random_states() const {
  py::dict out;
  out["torch"] = torch_.attr("get_rng_state")();
  py::object cuda = torch_.attr("cuda");
  out["torch_cuda"] = qalix::truth(cuda.attr("is_initialized")()) ? py::object(cuda.attr("get_rng_state_all")())
                                                                  : py::object(py::list());
  const std::vector<py::object> np_state = qalix::unpack(py::module_::import("numpy").attr("random").attr("get_state")(), 5);
  py::dict numpy;
  numpy["bit_generator"] = np_state[0];
  numpy["key"] = np_state[1].attr("tolist")();
  numpy["pos"] = np_state[2];
  numpy["has_gauss"] = np_state[3];
  numpy["cached_gaussian"] = np_state[4];
  out["numpy"] = numpy;
  out["python"] = py::module_::import("random").attr("getstate")();
  py::dict loaders;
  for (const auto& [key, loader] : {std::pair<const char*, py::handle>{"train", train_loader_}, {"val", val_loader_}}) {
    py::list states;
    for (py::handle g : loader_generators(loader)) states.append(g.attr("get_state")());
    loaders[key] = states;
  }
  out["loaders"] = loaders;
  return out;
}

void TrialTraining::restore_random_states(py::handle saved) const {
  torch_.attr("set_rng_state")(saved["torch"]);
  py::list cuda_states = saved["torch_cuda"];
  py::object cuda = torch_.attr("cuda");
  if (py::len(cuda_states) > 0 && qalix::truth(cuda.attr("is_available")())) {
    const size_t devices = std::min(py::len(cuda_states), cuda.attr("device_count")().cast<size_t>());
    for (size_t i = 0; i < devices; ++i) cuda.attr("set_rng_state")(cuda_states[i], i);
  }
  py::module_ np = py::module_::import("numpy");
  py::handle numpy = saved["numpy"];
  np.attr("random").attr("set_state")(py::make_tuple(
      numpy["bit_generator"], np.attr("array")(numpy["key"], py::arg("dtype") = np.attr("uint32")), numpy["pos"],
      numpy["has_gauss"], numpy["cached_gaussian"]));
  const std::vector<py::object> python = qalix::unpack(saved["python"], 3);
  py::module_::import("random").attr("setstate")(py::make_tuple(python[0], py::tuple(python[1]), python[2]));
  for (const auto& [key, loader] : {std::pair<const char*, py::handle>{"train", train_loader_}, {"val", val_loader_}}) {
    py::list generators = loader_generators(loader);
    py::list states = saved["loaders"][key];
    for (size_t i = 0; i < std::min(py::len(generators), py::len(states)); ++i)
      generators[i].attr("set_state")(states[i]);
  }
}

// The model's state as the optimizer trains it.  A state-dict hook may give a parametrized
// tensor in another form (sign tempering gives the constrained weight, from which the
// latents it was computed from cannot be rebuilt exactly); every parametrized tensor is
// stored here as its parametrizations hold it, under the keys PyTorch gives them.
py::object TrialTraining::trained_state_dict() const {
  py::object state = model_.attr("state_dict")();
  py::object parametrize = py::module_::import("torch.nn.utils.parametrize");
  for (py::handle item : model_.attr("named_modules")()) {
    const std::vector<py::object> pair = qalix::unpack(item, 2);
    if (!qalix::truth(parametrize.attr("is_parametrized")(pair[1]))) continue;
    const std::string module_name = qalix::str(pair[0]);
    const std::string dotted = module_name.empty() ? "" : module_name + ".";
    py::object lists = pair[1].attr("parametrizations");
    for (py::handle tensor_name : lists.attr("keys")()) {
      const std::string plain_key = dotted + qalix::str(tensor_name);
      if (contains(state, py::str(plain_key)) && PyObject_DelItem(state.ptr(), py::str(plain_key).ptr()) < 0)
        throw py::error_already_set();
      const std::string prefix = dotted + "parametrizations." + qalix::str(tensor_name) + ".";
      for (py::handle entry : lists[tensor_name].attr("state_dict")().attr("items")()) {
        const std::vector<py::object> kv = qalix::unpack(entry, 2);
        state[py::str(prefix + qalix::str(kv[0]))] = kv[1];
      }
    }
  }
  return state;
}

py::dict TrialTraining::sign_annealer_state(py::handle sign_alpha) const {
  py::dict sign;
  sign["alpha_start"] = tempering_.attr("alpha_start");
  sign["alpha_end"] = tempering_.attr("alpha_end");
  sign["total_epochs"] = tempering_.attr("total_epochs");
  sign["current_alpha"] = sign_alpha;
  return sign;
}

// The state of the network (its state dict, or with `trained` its state as the optimizer
// trains it), the optimizer and the schedules under the checkpoint keys.
void TrialTraining::put_states(py::dict& out, py::handle sign_alpha, bool trained) const {
  out["model_state_dict"] = trained ? trained_state_dict() : model_.attr("state_dict")();
  out["optimizer_state_dict"] = optimizer_.attr("state_dict")();
  out["scheduler_state_dict"] = scheduler_.is_none() ? py::none() : scheduler_.attr("state_dict")();
  out["surrogate_scheduler_state_dict"] = ramp_.is_none() ? py::none() : ramp_.attr("state_dict")();
  out["sign_annealer_state"] =
      tempering_.is_none() ? py::object(py::none()) : py::object(sign_annealer_state(sign_alpha));
}

std::function<void(py::handle)> TrialTraining::saving(py::handle obj) const {
  py::object save = torch_.attr("save");
  py::object kept = py::reinterpret_borrow<py::object>(obj);
  return [save, kept](py::handle file) { save(kept, file); };
}

// A new directory "epoch_<e>" in the trial's checkpoint folder holding the one file
// "best_model.pt" that `write` writes, made as one unit.  A directory of that name that
// exists already (left by an earlier run of the same trial) is kept as it is: the new one
// is the first free "epoch_<e>_<k>" beside it.
py::object TrialTraining::new_epoch_directory(int64_t e, const std::function<void(py::handle file)>& write) {
  py::object join = os_.attr("path").attr("join");
  for (int64_t k = 0;; ++k) {
    std::string name = "epoch_" + std::to_string(e);
    if (k > 0) name += "_" + std::to_string(k);
    py::object directory = join(checkpoint_dir_, name);
    if (qalix::write_new_directory(directory, [&](py::handle dir) {
          qalix::write_new_file(join(dir, kBestModelFile), write);
        }))
      return directory;
  }
}

// The best model of an improving epoch: "epoch_<e>/best_model.pt", the ten entries saved
// after the epoch's passes and before the learning-rate scheduler steps.
void TrialTraining::save_best_model(int64_t e, py::handle sign_alpha) {
  py::dict state;
  put_states(state, sign_alpha, false);
  state["best_selected_metric"] = best_;
  state["selection_metric"] = ctx_.attr("selection_metric");
  state["selection_mode"] = ctx_.attr("selection_mode");
  state["epoch"] = e;
  py::dict plain = plain_values(state, false);
  plain["config"] = plain_values(ctx_.attr("config"), true);
  best_dir_ = new_epoch_directory(e, saving(plain));
  best_epoch_ = e;
}

// Every epoch hands Ray Tune one checkpoint directory, made whole before the report: the
// trial's state at the end of the epoch, "trial_state.pt" (everything a resumed trial
// continues from), and, once an epoch has improved, the best model so far, "best_model.pt"
// (a link to the file of its epoch directory).  Ray Tune keeps its own copy of what it is
// handed, so the directory is removed once the report has returned.
void TrialTraining::report_with_checkpoint(int64_t e, py::handle report, py::handle sign_alpha,
                            const EarlyStop& early_stop) {
  const bool has_best = !best_dir_.is_none();
  py::dict state;
  state["epoch"] = e;
  put_states(state, sign_alpha, true);  // the model as it is trained, not the best model's plain form
  state["best_selected_metric"] = best_;
  state["best_epoch"] = has_best ? py::object(py::int_(best_epoch_)) : py::object(py::none());
  state["best_model_dir"] = has_best ? os_.attr("path").attr("basename")(best_dir_) : py::object(py::none());
  state["early_stop_best"] = early_stop.best;
  state["early_stop_bad_epochs"] = early_stop.bad_epochs;
  state["rng_state"] = random_states();
  py::object join = os_.attr("path").attr("join");
  qalix::HeldTemporary held = qalix::make_temporary_directory(checkpoint_dir_, "checkpoint_" + std::to_string(e));
  py::object unit = os_.attr("path").attr("abspath")(held.path());
  qalix::with_finally(
      [&] {
        if (has_best) link_or_copy(join(best_dir_, kBestModelFile), join(unit, kBestModelFile));
        qalix::write_new_file(join(unit, kTrialStateFile), saving(plain_values(state, false)));
        py::object checkpoint = checkpoint_class_.attr("from_directory")(unit);
        tune_.attr("report")(report, py::arg("checkpoint") = checkpoint);
      },
      [&] { py::module_::import("shutil").attr("rmtree")(unit, py::arg("ignore_errors") = true); });
}

void TrialTraining::link_or_copy(py::handle source, py::handle target) const {
  try {
    os_.attr("link")(source, target);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    py::module_::import("shutil").attr("copyfile")(source, target);
  }
}

}  // namespace hpo
