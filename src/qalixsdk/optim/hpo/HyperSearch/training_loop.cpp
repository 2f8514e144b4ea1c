// The standard training loop, train_one_trial: set-up, epochs, passes and summary.
#include "search.h"

namespace hpo {

// ====================================================================== the standard training loop

py::object py_int(py::handle value) { return qalix::checked(PyNumber_Long(value.ptr())); }

// str(value).lower()
std::string lowered_text(py::handle value) { return qalix::str(py::str(value).attr("lower")()); }

// "['epoch', 'lr', ...]": the report's keys, sorted, as a list's text.
std::string sorted_keys(py::handle report) {
  // sorted() over a mapping iterates its keys, so a report dict gives its key names in order, as a
  // list's repr.
  return qalix::str(py::module_::import("builtins").attr("sorted")(report));
}

// `{**mapping}` into the report: later entries win, earlier keys keep their place.
void merge_unpacked(py::dict& report, py::handle mapping) {
  // Accepts a dict or any object with a keys attribute, as ** does, raising the same TypeError
  // text otherwise; PyDict_Merge with override 1 lets the mapping's values replace existing ones.
  static const Name keys("keys");
  if (!PyDict_Check(mapping.ptr()) && !qalix::has_attr(mapping, keys))
    qalix::raise(PyExc_TypeError, "argument after ** must be a mapping, not " +
                                      qalix::str(py::type::handle_of(mapping).attr("__name__")));
  if (PyDict_Merge(report.ptr(), mapping.ptr(), 1) < 0) throw py::error_already_set();
}

// Per-name sums of one pass, in the order the names were first seen.
class Sums {
 public:
  // index_ maps each name to its slot in names_ and values_; a repeated name adds to its slot.
  // Example: add(ce, 1.0), add(reg, 0.5), add(ce, 2.0) gives names [ce, reg] and sums [3.0, 0.5].
  void add(py::handle name, double value) {
    PyObject* pos = PyDict_GetItemWithError(index_.ptr(), name.ptr());
    if (pos) {
      values_[static_cast<size_t>(PyLong_AsSsize_t(pos))] += value;
      return;
    }
    // A null lookup means either an absent name or an error from hashing or comparing the key;
    // only an absent name may add a new slot.
    if (PyErr_Occurred()) throw py::error_already_set();
    index_[name] = py::int_(names_.size());
    names_.push_back(py::reinterpret_borrow<py::object>(name));
    values_.push_back(value);
  }
  // {"<prefix>/<name>": sum / divisor} (and "<prefix>_<name>" beside it when `twice`).
  py::dict averages(const std::string& prefix, double divisor, bool twice) const {
    py::dict out;
    for (size_t i = 0; i < names_.size(); ++i) {
      const std::string name = qalix::format(names_[i]);
      // Each sum is divided by the pass's batch count: sums [3.0, 0.5] over 2 batches give 1.5 and
      // 0.25, under "train/ce" and, when twice, also "train_ce".
      py::float_ avg(values_[i] / divisor);
      out[py::str(prefix + "/" + name)] = avg;
      if (twice) out[py::str(prefix + "_" + name)] = avg;
    }
    return out;
  }

 private:
  py::dict index_;
  std::vector<py::object> names_;
  std::vector<double> values_;
};

// Interned names of the loop's per-batch calls and keywords.
struct LoopNames {
  Name to{"to"}, to_float{"float"}, detach{"detach"}, item{"item"}, items{"items"},
      zero_grad{"zero_grad"}, step{"step"}, backward{"backward"}, total{"total"},
      components{"components"}, spk_out{"spk_out"}, y{"y"}, spikes_list{"spikes_list"},
      membranes_list{"membranes_list"}, model{"model"};

  // The five keywords with which losses and metrics are called.
  py::dict batch_kwargs(py::handle spk, py::handle target, py::handle spikes, py::handle membranes,
                        py::handle net) const {
    py::dict kwargs;
    for (const auto& [key, value] : {std::pair<const Name&, py::handle>{spk_out, spk}, {y, target},
                                     {spikes_list, spikes}, {membranes_list, membranes}, {model, net}})
      if (PyDict_SetItem(kwargs.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    return kwargs;
  }
};

const LoopNames& loop_names() {
  // Built on first use and never deleted, so its names stay alive until the process ends and no
  // destructor releases them at exit.
  static const LoopNames* names = new LoopNames();
  return *names;
}

// obj.name()
py::object method(py::handle obj, const Name& name) {
  return qalix::checked(PyObject_CallMethodNoArgs(obj.ptr(), name.ptr()));
}

// Reads everything the loop uses from the trial context once; epochs default to 50 when the
// trainer configuration has none, and the two keyword dicts are reused by every batch.
TrialTraining::TrialTraining(py::handle ctx) : ctx_(py::reinterpret_borrow<py::object>(ctx)) {
  os_ = py::module_::import("os");
  torch_ = py::module_::import("torch");
  tune_ = py::module_::import("ray.tune");
  checkpoint_class_ = tune_.attr("Checkpoint");
  model_ = ctx.attr("model");
  optimizer_ = ctx.attr("optimizer");
  scheduler_ = ctx.attr("scheduler");
  ramp_ = ctx.attr("surrogate_scheduler");
  tempering_ = ctx.attr("sign_annealer");
  main_loss_ = ctx.attr("losses")["main"];
  metrics_ = ctx.attr("metrics");
  train_loader_ = ctx.attr("train_loader");
  val_loader_ = ctx.attr("val_loader");
  epochs_ = ctx.attr("trainer_config").attr("get")("epochs", 50);
  device_ = ctx.attr("device");
  checkpoint_dir_ = ctx.attr("checkpoint_dir");
  non_blocking_["non_blocking"] = true;
  set_to_none_["set_to_none"] = true;
}

py::dict TrialTraining::run() {
  EarlyStop early_stop(ctx_.attr("early_stop_config"), ctx_.attr("selection_metric"),
                       ctx_.attr("selection_mode"));
  model_.attr("to")(device_);
  selection_max_ = equals(ctx_.attr("selection_mode"), "max");
  // The best value starts at -inf when maximising and +inf when minimising, so the first
  // comparable value counts as an improvement.
  best_ = py::float_(selection_max_ ? -std::numeric_limits<double>::infinity()
                                    : std::numeric_limits<double>::infinity());
  const int64_t end = epoch_range_end();
  py::object last_val_loss = py::none();
  py::dict last_val_metrics;
  // end is epochs + 1, so epochs of 0 or less run nothing: the summary keeps the infinite best, a
  // None loss and no metrics.
  if (end > 1) {
    // what killed writes of this trial left behind (only this trial writes here)
    qalix::remove_stale_temporaries(checkpoint_dir_);
    // resume returns the first epoch to run and may update early_stop; epochs then run in order
    // until end or an early stop.
    for (int64_t e = resume(early_stop); e < end; ++e) {
      bool stop = false;
      epoch(e, early_stop, stop, last_val_loss, last_val_metrics);
      if (stop) break;
    }
  }
  py::dict summary;
  summary["best_selected_metric"] = best_;
  summary["last_val_loss"] = last_val_loss;
  if (PyDict_Update(summary.ptr(), last_val_metrics.ptr()) < 0) throw py::error_already_set();
  return summary;
}

// range(1, epochs + 1): its end, with the interpreter's errors for a non-integer.
int64_t TrialTraining::epoch_range_end() const {
  // PyNumber_Index raises TypeError for a float, as range() would. Example: epochs 3 gives end 4,
  // so epochs 1, 2, 3 run; an end beyond int64 clamps to its maximum, one below it to 0.
  py::object end = qalix::checked(PyNumber_Index(qalix::num::add(epochs_, py::int_(1)).ptr()));
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(end.ptr(), &overflow);
  if (overflow > 0) return std::numeric_limits<int64_t>::max();
  if (overflow < 0) return 0;
  return n;
}

void TrialTraining::epoch(int64_t e, EarlyStop& early_stop, bool& stop, py::object& last_val_loss,
           py::dict& last_val_metrics) {
  py::object surrogate_value = py::none(), sign_alpha = py::none();
  // The surrogate ramp counts from zero (e - 1), while the sign annealer and its alpha schedule
  // take the 1-based epoch.
  if (!ramp_.is_none()) surrogate_value = ramp_.attr("step")(e - 1);
  if (!tempering_.is_none()) {
    tempering_.attr("step")(model_, e);
    py::object total = tempering_.attr("total_epochs");
    py::object start = tempering_.attr("alpha_start");
    py::object end = tempering_.attr("alpha_end");
    sign_alpha = tempering_.attr("alpha_schedule")(e, total, start, end);
  }
  model_.attr("train")();
  PassResult train = run_pass(train_loader_, true);
  model_.attr("eval")();
  PassResult val = run_pass(val_loader_, false);
  last_val_loss = val.loss;
  last_val_metrics = val.metrics;

  // Keys are filled in this order and later parts overwrite equal keys: train then val components,
  // train then val metrics, then both passes' layer statistics.
  py::dict report;
  report["epoch"] = e;
  report["train_loss"] = train.loss;
  report["val_loss"] = val.loss;
  report["lr"] = optimizer_.attr("param_groups")[py::int_(0)]["lr"];
  for (py::handle part : {py::handle(train.components), py::handle(val.components),
                          py::handle(train.metrics), py::handle(val.metrics)})
    if (PyDict_Update(report.ptr(), part.ptr()) < 0) throw py::error_already_set();
  merge_unpacked(report, train.layers);
  merge_unpacked(report, val.layers);
  if (!surrogate_value.is_none()) report["surrogate_value"] = surrogate_value;
  if (!sign_alpha.is_none()) {
    report["sign_alpha"] = sign_alpha;
    report.attr("update")(qalix::global("_collect_sign_topology_metrics")(model_, py::arg("block_size") = 5));
  }

  py::object selection = ctx_.attr("selection_metric");
  // The selected metric must be one of this epoch's keys; otherwise KeyError lists every key
  // reported.
  if (!contains(report, selection))
    qalix::raise(PyExc_KeyError, "Selected metric '" + qalix::format(selection) +
                                     "' was not reported. Available metrics: " + sorted_keys(report));
  py::object value = report[selection];
  // Improvement is strict, so an equal value keeps the earlier best, and a NaN compares false and
  // never improves; it is decided before decide adds its entries to the report.
  const bool improved = qalix::num::compare(value, best_, selection_max_ ? Py_GT : Py_LT);
  stop = early_stop.decide(e, report);
  if (improved) {
    best_ = value;
    save_best_model(e, sign_alpha);
  }
  // The learning-rate scheduler steps after the best model is saved, and best_selected_metric is
  // written after the update, so the report carries the best including this epoch.
  step_scheduler(val.loss);
  report["best_selected_metric"] = best_;
  report_with_checkpoint(e, report, sign_alpha, early_stop);
}

// ReduceLROnPlateau needs the validation loss; every other scheduler is stepped once per epoch
// without arguments, and a missing one is skipped.
void TrialTraining::step_scheduler(py::handle val_loss) {
  if (scheduler_.is_none()) return;
  py::object plateau = torch_.attr("optim").attr("lr_scheduler").attr("ReduceLROnPlateau");
  if (py::isinstance(scheduler_, plateau))
    scheduler_.attr("step")(val_loss);
  else
    scheduler_.attr("step")();
}

PassResult TrialTraining::run_pass(py::handle loader, bool training) {
  const LoopNames& n = loop_names();
  const std::string prefix = training ? "train" : "val";
  py::object init = qalix::global("init_layer_stats");
  py::object update = qalix::global("update_layer_stats");
  Sums components, metric_sums;
  int64_t batches = 0;
  py::object stats = py::none();
  {
    // Gradients are disabled only for the validation pass; the guard ends when this block closes,
    // before the averages are built.
    std::optional<at::NoGradGuard> no_grad;
    if (!training) no_grad.emplace();
    const py::tuple device_arg = py::make_tuple(device_);
    for (py::handle batch : loader) {
      py::tuple xy = extract_xy(batch);
      py::object x = method(call_with(xy[0].attr(n.to), device_arg, non_blocking_), n.to_float);
      py::object y = call_with(xy[1].attr(n.to), device_arg, non_blocking_);
      // zero_grad with set_to_none=True before each forward pass, so gradients of the previous
      // batch never add up.
      if (training) call_with(optimizer_.attr(n.zero_grad), py::tuple(), set_to_none_);
      // The model must return exactly two items, the per-layer spikes and membranes; the last
      // layer's spikes, spikes[-1], are what the losses see as spk_out.
      const std::vector<py::object> out = qalix::unpack(model_(x), 2);
      const py::object& spikes = out[0];
      const py::object& membranes = out[1];
      py::object spk_out = qalix::checked(PyObject_GetItem(spikes.ptr(), py::int_(-1).ptr()));
      // Layer statistics are initialised from the first batch's spikes and then updated with every
      // batch.
      if (stats.is_none()) stats = init(spikes, py::arg("device") = device_);
      py::object loss_out = call_with(main_loss_, py::tuple(), n.batch_kwargs(spk_out, y, spikes, membranes, model_));
      if (training) {
        method(loss_out.attr(n.total), n.backward);
        method(optimizer_, n.step);
      }
      update(stats, spikes, membranes);
      for (py::handle entry : method(loss_out.attr(n.components), n.items)) {
        const std::vector<py::object> kv = qalix::unpack(entry, 2);
        components.add(kv[0], qalix::to_float(method(method(kv[1], n.detach), n.item)));
      }
      py::object metric_kwargs;
      for (py::handle entry : method(metrics_, n.items)) {
        // Metric keywords are built at most once per batch, and only when there is a metric, with
        // detached output and target.
        if (!metric_kwargs)
          metric_kwargs = n.batch_kwargs(method(spk_out, n.detach), method(y, n.detach), spikes, membranes, model_);
        const std::vector<py::object> kv = qalix::unpack(entry, 2);
        metric_sums.add(kv[0], qalix::to_float(call_with(kv[1], py::tuple(), metric_kwargs)));
      }
      ++batches;
    }
  }
  const double divisor = static_cast<double>(std::max<int64_t>(batches, 1));
  PassResult result;
  result.components = components.averages(prefix, divisor, false);
  result.metrics = metric_sums.averages(prefix, divisor, true);
  // The main loss's components must include "total"; its average becomes the pass loss, otherwise
  // this lookup raises KeyError.
  result.loss = qalix::checked(PyObject_GetItem(result.components.ptr(), py::str(prefix + "/total").ptr()));
  result.layers = qalix::global("finalize_layer_stats")(stats, py::arg("prefix") = prefix);
  return result;
}

// A loader that keeps its worker processes between epochs (persistent_workers=True) makes
// its iterator once, in the first epoch it is read: that draws the workers' base seed from the
// loader's generator (or PyTorch's), and later epochs draw only their shuffle order.  A resumed
// trial makes such iterators here, before its random states are restored, so that its epochs
// draw what the unpaused trial's drew.  What the workers draw themselves (the dataset, its
// transforms, worker_init_fn) comes from states seeded when the unpaused trial's workers
// started and drawn from since, which no checkpoint holds: said once.
void TrialTraining::start_persistent_workers() const {
  static const Name persistent_workers("persistent_workers"), num_workers("num_workers"), iterator("_iterator");
  std::vector<std::string> kept;
  for (const auto& [name, loader] :
       {std::pair<const char*, py::handle>{"training", train_loader_}, {"validation", val_loader_}}) {
    // A loader counts only when persistent_workers is truthy and num_workers > 0; one already
    // holding an _iterator is counted but not iterated again.
    py::object persistent = qalix::getattr_or_null(loader, persistent_workers);
    py::object workers = qalix::getattr_or_null(loader, num_workers);
    if (!persistent || !qalix::truth(persistent) || !workers || !qalix::num::compare(workers, py::int_(0), Py_GT))
      continue;
    kept.push_back(name);
    // made already when the model's contract was checked on its first batch
    py::object made = qalix::getattr_or_null(loader, iterator);
    if (made && !made.is_none()) continue;
    // The iterator made here is discarded; the call is made only for its effect on the loader.
    qalix::checked(PyObject_GetIter(loader.ptr()));
  }
  // One warning covers both loaders, phrased for one or two.
  if (kept.empty()) return;
  const bool both = kept.size() == 2;
  const std::string which = both ? "training and validation loaders keep their" : kept[0] + " loader keeps its";
  qalix::warn("The trial continues from a checkpoint and its " + which +
                  " worker processes between epochs (persistent_workers=True): the shuffle order "
                  "goes on as without the pause, but what the worker processes draw from their own "
                  "random states (in the dataset, its transforms or worker_init_fn) does not.",
              2);
}

}  // namespace hpo
