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
// Module layout (the order in which the module defines its names):
//   byte amounts, host-memory and dataset-size probes, the search-space test, the model
//   output contract, sign-topology metrics, default trial builders, the trial scheduler
//   from a configuration, the trial runner and TrialContext, HyperSearch, the paused-trial
//   watch of a search, train_one_trial.
#include "qalix/files.h"
#include "qalix/flow.h"
#include "qalix/native.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>

#include <ATen/Parallel.h>
#include <torch/csrc/autograd/python_variable.h>

namespace py = pybind11;

namespace {

using qalix::as_double;
using qalix::contains;
using qalix::Name;
using qalix::require_exact;

py::object attr(py::handle obj, const char* name) { return obj.attr(name); }

// ====================================================================== byte amounts

// "1.50 KiB": two decimals and the largest unit below 1024 (TiB at most).
std::string bytes_to_human(double value) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  if (value < 0) value = 0;
  size_t u = 0;
  while (!(value < 1024.0) && u + 1 < std::size(units)) {
    value /= 1024.0;
    ++u;
  }
  // Beyond 1024 TiB the number grows: size the text first.
  std::string out(static_cast<size_t>(std::snprintf(nullptr, 0, "%.2f %s", value, units[u])), '\0');
  std::snprintf(out.data(), out.size() + 1, "%.2f %s", value, units[u]);
  return out;
}

std::string bytes_to_human(int64_t n) { return bytes_to_human(static_cast<double>(n)); }

// ====================================================================== host probes
//
// Sizes come from file-system metadata only (status queries and directory listings).

// A path as the operating system takes it (os.fsencode).
std::string fs_path(py::handle path) {
  PyObject* b = PyUnicode_EncodeFSDefault(path.ptr());
  if (!b) throw py::error_already_set();
  py::bytes bytes = py::reinterpret_steal<py::bytes>(b);
  return std::string(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
}

bool has_nul(const std::string& p) { return p.find('\0') != std::string::npos; }

// The size a status query reports for `path` (links followed); 0 when the query fails.
int64_t path_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

enum class Kind { missing, file, directory, other };

// os.path.isfile / os.path.isdir: links followed, a failed query is neither.
Kind path_kind(const std::string& path) {
  struct stat st;
  if (has_nul(path) || ::stat(path.c_str(), &st) != 0) return Kind::missing;
  if (S_ISREG(st.st_mode)) return Kind::file;
  if (S_ISDIR(st.st_mode)) return Kind::directory;
  return Kind::other;
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Sum of the sizes of the non-directory entries of the tree below `top`, walked as
// os.walk(top) walks it: the top is entered also through a link; an entry that is a
// directory or a link to one is a sub-directory, entered only when it is not a link;
// every other entry (files, links to files, broken links, special files) counts with the
// size of what its path reaches (0 when that cannot be queried); a directory that cannot
// be listed is skipped with everything below it.
int64_t tree_size(const std::string& top) {
  int64_t total = 0;
  std::vector<std::string> pending{top};
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    const int fd = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      struct stat st;
      bool is_link = e->d_type == DT_LNK;
      if (e->d_type == DT_UNKNOWN) {
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished
        is_link = S_ISLNK(st.st_mode);
        if (!is_link && S_ISDIR(st.st_mode)) {
          pending.push_back(join(dir, name));
          continue;
        }
      } else if (e->d_type == DT_DIR) {
        pending.push_back(join(dir, name));
        continue;
      }
      // A file entry, a link, or an entry of unknown kind that is not a directory.
      const bool ok = ::fstatat(fd, name, &st, 0) == 0;
      if (ok && S_ISDIR(st.st_mode)) continue;  // a link to a directory: not entered
      if (ok) total += static_cast<int64_t>(st.st_size);
    }
    ::closedir(d);
  }
  return total;
}

// The `path: str` argument of the probes, refused as os functions refuse a path holding a
// NUL character.
std::string path_argument(py::handle path) {
  require_exact(path, "path", &PyUnicode_Type);
  std::string p = fs_path(path);
  if (has_nul(p)) qalix::raise(PyExc_ValueError, "embedded null byte");
  return p;
}

// Available host memory in bytes from the first source that answers: psutil, the
// "MemAvailable:" line of /proc/meminfo, the page counts of the system; 0 when none does.
py::object available_ram_bytes() {
  try {
    py::object psutil = py::module_::import("psutil");
    return py::int_(psutil.attr("virtual_memory")().attr("available"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  py::object os = qalix::global("os");
  const char* meminfo = "/proc/meminfo";
  if (qalix::truth(os.attr("path").attr("exists")(meminfo))) {
    try {
      py::object f = qalix::lookup("open")(meminfo, "r", py::arg("encoding") = "utf-8");
      py::object answer;
      qalix::with_block(f, [&](py::handle) {
        for (py::handle line : f) {
          py::object parts = line.attr("split")();
          if (qalix::truth(line.attr("startswith")("MemAvailable:")) && py::len(parts) >= 2) {
            py::object field = parts[py::int_(1)];
            // int(field)
            answer = qalix::num::mul(qalix::checked(PyLong_FromUnicodeObject(field.ptr(), 10)), py::int_(1024));
            break;
          }
        }
      });
      if (answer) return answer;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
    }
  }
  try {
    py::object pages = os.attr("sysconf")("SC_AVPHYS_PAGES");
    py::object page_size = os.attr("sysconf")("SC_PAGE_SIZE");
    return py::int_(qalix::num::mul(pages, page_size));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  return py::int_(0);
}

// ====================================================================== search spaces

// True for a Ray Tune search-space object: an instance of its Domain class, or of any
// class defined in a module under "ray.tune".  Plain values, lists and dicts never count.
bool is_tune_search_space(py::handle value) {
  try {
    py::object domain = py::module_::import("ray.tune.search.sample").attr("Domain");
    if (qalix::is_instance(value, domain)) return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  static const Name module_name("__module__");
  py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
  py::object mod = qalix::getattr_or_null(cls, module_name);
  if (!mod || !PyUnicode_Check(mod.ptr())) return false;
  return qalix::truth(mod.attr("startswith")("ray.tune"));
}

// ====================================================================== model contract

void reset_model_state(py::handle model) {
  static const Name reset("reset");
  for (py::handle module : model.attr("modules")())
    if (qalix::has_attr(module, reset)) module.attr("reset")();
}

bool is_list_or_tuple(py::handle obj) { return PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr()); }

// (x, y) of one loader item: a tuple or list of at least two items.
py::tuple extract_xy(py::handle batch) {
  if (!is_list_or_tuple(batch))
    qalix::raise(PyExc_RuntimeError,
                 "Train/validation loader must yield a tuple/list like (x, y) or (x, y, meta).");
  if (py::len(batch) < 2)
    qalix::raise(PyExc_RuntimeError, "Train/validation loader must yield at least (x, y).");
  py::object x = py::reinterpret_steal<py::object>(PySequence_GetItem(batch.ptr(), 0));
  if (!x) throw py::error_already_set();
  py::object y = py::reinterpret_steal<py::object>(PySequence_GetItem(batch.ptr(), 1));
  if (!y) throw py::error_already_set();
  return py::make_tuple(x, y);
}

[[noreturn]] void contract_error(const std::string& message) {
  qalix::raise(PyExc_AssertionError, message);
}

// Runs the first training batch through the model without gradients and checks that it
// returns (spikes_list, membranes_list) with one spike and one membrane tensor of equal
// shape, 2-D or 3-D, per layer.  `reset` clears the layers' kept state before and after.
template <class Reset>
bool validate_model_contract(py::handle model, py::handle train_loader, py::handle device,
                             Reset reset) {
  py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(train_loader.ptr()));
  if (!it) throw py::error_already_set();
  py::object batch;
  try {
    batch = py::module_::import("builtins").attr("next")(it);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_StopIteration)) throw;
    qalix::raise_while_handling(e, PyExc_RuntimeError,
                                "Training loader is empty; cannot validate model contract.");
  }
  it = py::object();
  py::tuple xy = extract_xy(batch);
  py::object x = xy[0].attr("to")(device, py::arg("non_blocking") = true).attr("float")();

  model.attr("eval")();
  reset(model);
  py::object out;
  {
    at::NoGradGuard no_grad;
    out = model(x);
  }
  reset(model);

  if (!is_list_or_tuple(out) || py::len(out) != 2)
    contract_error("Model must return exactly two objects: (spikes_list, membranes_list).");
  std::vector<py::object> lists = qalix::unpack(out, 2);
  const py::object& spikes = lists[0];
  const py::object& membranes = lists[1];
  if (!is_list_or_tuple(spikes))
    contract_error("First returned object must be a list/tuple of spike tensors.");
  if (!is_list_or_tuple(membranes))
    contract_error("Second returned object must be a list/tuple of membrane tensors.");
  const size_t n = py::len(spikes);
  if (n == 0) contract_error("spikes_list cannot be empty.");
  if (n != py::len(membranes))
    contract_error("spikes_list and membranes_list must have the same number of layers.");
  for (size_t i = 0; i < n; ++i) {
    py::object s = spikes[py::int_(i)];
    py::object m = membranes[py::int_(i)];
    const std::string layer = "Layer " + std::to_string(i + 1) + ": ";
    if (!THPVariable_Check(s.ptr()))
      contract_error("spikes_list[" + std::to_string(i) + "] is not a tensor.");
    if (!THPVariable_Check(m.ptr()))
      contract_error("membranes_list[" + std::to_string(i) + "] is not a tensor.");
    py::object s_shape = s.attr("shape"), m_shape = m.attr("shape");
    if (qalix::num::compare(s_shape, m_shape, Py_NE))
      contract_error(layer + "spike and membrane shapes differ: " + qalix::format(s_shape) +
                     " vs " + qalix::format(m_shape));
    py::object ndim = s.attr("ndim");
    if (!qalix::num::compare(ndim, py::int_(2), Py_EQ) &&
        !qalix::num::compare(ndim, py::int_(3), Py_EQ))
      contract_error(layer + "expected 2D or 3D tensor, got shape " + qalix::format(s_shape));
  }
  return true;
}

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

// ====================================================================== the search object

// The seven plain namespaces in the order the parameter space is written.
constexpr std::pair<const char*, const char*> kPlainSpaces[] = {
    {"model", "_model_space"},     {"optim", "_optim_space"}, {"sched", "_sched_space"},
    {"trainer", "_trainer_space"}, {"data", "_data_space"},   {"qalix", "_qalix_space"},
    {"early_stop", "_early_stop_space"}};

int64_t as_int(py::handle v) { return v.cast<int64_t>(); }

// A namespace dict of the search object (loss and metric spaces nest one level deeper).
void bind(py::handle self, const char* space, py::handle name, py::handle value) {
  require_exact(name, "name", &PyUnicode_Type);
  attr(self, space)[name] = value;
}

void bind_nested(py::handle self, const char* space, const char* kind, const char* outer_arg,
                 py::handle outer, py::handle param, py::handle value) {
  require_exact(outer, outer_arg, &PyUnicode_Type);
  require_exact(param, "param_name", &PyUnicode_Type);
  // The flat key "<kind>.<name>.<param>" is split at its first two dots, so a name with a
  // dot would hand its parameters to another name.
  if (qalix::str(outer).find('.') != std::string::npos)
    qalix::raise(PyExc_ValueError, std::string(kind) + " name must not contain '.', got " +
                                       qalix::repr(outer) + ".");
  py::object spaces = attr(self, space);
  if (PySequence_Contains(spaces.ptr(), outer.ptr()) != 1) {
    if (PyErr_Occurred()) throw py::error_already_set();
    spaces[outer] = py::dict();
  }
  spaces[outer][param] = value;
}

py::dict static_data_cfg(py::handle self) {
  py::dict out;
  for (auto item : attr(self, "_data_space").attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    if (!is_tune_search_space(kv[1])) out[kv[0]] = kv[1];
  }
  for (auto item : attr(self, "_fixed").attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    const std::string key = qalix::format(kv[0]);
    if (key.rfind("data.", 0) != 0 || is_tune_search_space(kv[1])) continue;
    out[py::str(key.substr(5))] = kv[1];
  }
  return out;
}

bool ends_with(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

int64_t size_of(const std::string& path) {
  switch (path_kind(path)) {
    case Kind::file: return path_size(path);
    case Kind::directory: return tree_size(path);
    default: return 0;
  }
}

// The files and directories that the data settings name ("..._file" / "..._path" keys
// with non-empty text), each counted once, relative ones under the dataset path; the
// dataset path itself when they add up to nothing.
int64_t estimate_dataset_size(py::handle dataset_path, py::handle data_cfg) {
  const std::string root = fs_path(dataset_path);
  std::vector<std::string> seen;
  int64_t hinted = 0;
  for (auto item : py::reinterpret_borrow<py::dict>(data_cfg)) {
    py::handle key = item.first, value = item.second;
    if (!PyUnicode_Check(value.ptr()) || PyUnicode_GET_LENGTH(value.ptr()) == 0) continue;
    if (!PyUnicode_Check(key.ptr())) continue;
    const std::string k = qalix::str(key);
    if (!ends_with(k, "_file") && !ends_with(k, "_path")) continue;
    const std::string v = fs_path(value);
    const std::string candidate = v[0] == '/' ? v : join(root, v);
    if (std::find(seen.begin(), seen.end(), candidate) != seen.end()) continue;
    seen.push_back(candidate);
    hinted += size_of(candidate);
  }
  return hinted > 0 ? hinted : size_of(root);
}

// Trials that the cluster's CPU and GPU totals hold at the per-trial resources, at most
// the number of trials.
int64_t resource_limited_concurrency(py::handle self) {
  py::object ray = qalix::global("ray");
  py::dict totals;
  if (qalix::truth(ray.attr("is_initialized")())) totals = ray.attr("cluster_resources")();
  const int64_t num_samples = as_int(attr(self, "_num_samples"));
  py::object cpu_count = qalix::global("os").attr("cpu_count")();
  const double total_cpu = totals.contains("CPU") ? as_double(totals["CPU"])
                           : cpu_count.is_none()  ? 1.0
                                                  : as_double(cpu_count);
  const double total_gpu = totals.contains("GPU") ? as_double(totals["GPU"]) : 0.0;
  py::object resources = attr(self, "_resources");
  auto per_trial = [&](const char* key) {
    py::object v = resources.attr("get")(key);
    return v.is_none() ? 0.0 : as_double(v);
  };
  const double per_cpu = per_trial("cpu"), per_gpu = per_trial("gpu");
  constexpr double unlimited = std::numeric_limits<double>::infinity();
  const double by_cpu = per_cpu <= 0 ? unlimited : std::floor(total_cpu / per_cpu);
  const double by_gpu = per_gpu <= 0 ? unlimited : std::floor(total_gpu / per_gpu);
  double by_resources = std::min(by_cpu, by_gpu);
  if (by_resources == unlimited) by_resources = static_cast<double>(num_samples);
  return static_cast<int64_t>(std::min(std::max(by_resources, 0.0), static_cast<double>(num_samples)));
}

void memory_line(const std::string& text) { qalix::print("[HyperSearch][memory] " + text); }

// The concurrency cap handed to Ray Tune: None or the user's cap when the estimate allows
// it, a lower cap when the user set none, else a refusal (strict) or a warning.
py::object apply_memory_guard(py::handle self, py::handle dataset_path) {
  require_exact(dataset_path, "dataset_path", &PyUnicode_Type);
  py::object explicit_cap = attr(self, "_max_concurrent_trials");
  if (!qalix::truth(attr(self, "_memory_guard_enabled"))) return explicit_cap;

  const int64_t available = as_int(qalix::global("_get_available_ram_bytes")());
  if (available <= 0) {
    memory_line("Unable to detect available host RAM. Skipping memory pre-check.");
    return explicit_cap;
  }
  py::object data_cfg = self.attr("_static_data_cfg")();
  const int64_t dataset = as_int(self.attr("_estimate_dataset_size_bytes")(dataset_path, data_cfg));

  const double fraction = as_double(attr(self, "_memory_safety_fraction"));
  const double multiplier = as_double(attr(self, "_dataset_memory_multiplier"));
  const int64_t min_trial = as_int(attr(self, "_min_trial_memory_bytes"));
  const int64_t budget = static_cast<int64_t>(std::trunc(static_cast<double>(available) * fraction));
  const double scaled = std::trunc(static_cast<double>(dataset) * multiplier);
  // An estimate beyond 64 bits is beyond any available memory too.
  if (!(scaled < 9.2e18) || std::max(static_cast<int64_t>(scaled), min_trial) > available) {
    qalix::raise(PyExc_RuntimeError,
                 "[HyperSearch][memory] Estimated single-trial RAM usage (" +
                     bytes_to_human(std::max(scaled, static_cast<double>(min_trial))) +
                     ") exceeds available host RAM (" + bytes_to_human(available) +
                     "). Reduce dataset/model footprint before running HPO.");
  }
  const int64_t per_trial = std::max(static_cast<int64_t>(scaled), min_trial);
  const int64_t by_memory = std::max<int64_t>(1, budget / std::max<int64_t>(1, per_trial));

  const int64_t by_resources = as_int(self.attr("_resource_limited_concurrency")());
  if (by_resources < 1) {
    py::object resources = attr(self, "_resources");
    qalix::raise(PyExc_RuntimeError,
                 "[HyperSearch] No trial can be scheduled with current resources. Requested "
                 "per-trial resources: cpu=" + qalix::str(resources.attr("get")("cpu")) +
                     ", gpu=" + qalix::str(resources.attr("get")("gpu")) + ".");
  }
  const int64_t num_samples = as_int(attr(self, "_num_samples"));
  const int64_t requested = explicit_cap.is_none() ? by_resources : as_int(explicit_cap);
  const int64_t effective = std::min(requested, num_samples);
  if (effective < 1) qalix::raise(PyExc_ValueError, "Effective max concurrent trials must be >= 1.");
  const int64_t suggested = std::min({by_memory, by_resources, num_samples});

  py::dict report;
  report["available_ram_bytes"] = available;
  report["safe_ram_budget_bytes"] = budget;
  report["dataset_size_bytes"] = dataset;
  report["estimated_per_trial_bytes"] = per_trial;
  report["max_trials_by_memory"] = by_memory;
  report["max_trials_by_resources"] = by_resources;
  report["effective_requested"] = effective;
  report["suggested_max_concurrent"] = suggested;
  report["estimated_required_bytes"] = qalix::num::mul(py::int_(effective), py::int_(per_trial));
  self.attr("_last_memory_report") = report;

  memory_line("Dataset size: " + bytes_to_human(dataset) + " | Estimated RAM/trial: " +
              bytes_to_human(per_trial) + " | Available RAM: " + bytes_to_human(available) + ".");
  memory_line("Requested concurrent trials: " + std::to_string(effective) +
              " | Recommended max concurrent trials: " + std::to_string(suggested) + ".");
  if (per_trial > budget)
    memory_line("WARNING: estimated single-trial RAM usage (" + bytes_to_human(per_trial) +
                ") exceeds safe budget (" + bytes_to_human(budget) + ").");

  if (effective <= suggested) return explicit_cap;
  if (explicit_cap.is_none()) {
    memory_line("Auto-capping max concurrent trials to " + std::to_string(suggested) +
                " to reduce OOM risk.");
    return py::int_(suggested);
  }
  const std::string refusal = "[HyperSearch][memory] Requested concurrent trials (" +
                              std::to_string(effective) + ") exceed safe recommendation (" +
                              std::to_string(suggested) +
                              "). Reduce max_concurrent_trials, increase machine RAM, or "
                              "reduce dataset/model footprint.";
  if (qalix::truth(attr(self, "_memory_guard_strict"))) qalix::raise(PyExc_RuntimeError, refusal);
  qalix::print(refusal + " Proceeding because strict=False.");
  return explicit_cap;
}

py::dict build_param_space(py::handle self, py::handle dataset_path) {
  require_exact(dataset_path, "dataset_path", &PyUnicode_Type);
  py::dict space;
  py::object prefix_dict = qalix::global("_prefix_dict");
  for (const auto& [ns, attr_name] : kPlainSpaces)
    space.attr("update")(prefix_dict(ns, attr(self, attr_name)));
  for (const char* kind : {"loss", "metric"}) {
    const std::string attr_name = std::string("_") + kind + "_spaces";
    for (auto item : attr(self, attr_name.c_str()).attr("items")()) {
      py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
      py::str prefix(std::string(kind) + "." + qalix::format(kv[0]));
      space.attr("update")(prefix_dict(prefix, kv[1]));
    }
  }
  space["data.dataset_path"] = dataset_path;
  for (auto item : attr(self, "_fixed").attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    space[kv[0]] = kv[1];
  }
  return space;
}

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
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      out += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '[') {  // ESC [ parameters final-byte
      i += 2;
      while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) ++i;
    } else if (i + 1 < text.size()) {  // a two-byte sequence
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
  py::list errors = py::list(results.attr("errors"));
  if (errors.empty()) return;
  const size_t total = py::len(results);
  const std::string first = describe_error(errors[0]);
  if (errors.size() >= total)
    qalix::raise_from(errors[0], PyExc_RuntimeError,
                      "All " + std::to_string(total) + " trials failed; the first error: " + first);
  qalix::warn(std::to_string(errors.size()) + " of " + std::to_string(total) +
                  " trials failed; the first error: " + first,
              2);
}

py::object run(py::handle self, py::handle dataset_path) {
  require_exact(dataset_path, "dataset_path", &PyUnicode_Type);
  py::object ray = qalix::global("ray");
  if (!qalix::truth(ray.attr("is_initialized")())) ray.attr("init")();
  py::object space = self.attr("_build_param_space")(dataset_path);
  py::object cap = self.attr("_apply_memory_guard")(dataset_path);
  py::object scheduler = attr(self, "_scheduler");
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
  py::object run_config = tune.attr("RunConfig")(py::arg("name") = attr(self, "experiment_name"),
                                                 py::arg("storage_path") = attr(self, "storage_path"),
                                                 py::arg("stop") = watch, py::arg("callbacks") = callbacks);
  py::object tuner = tune.attr("Tuner")(trainable, py::arg("tune_config") = tune_config,
                                        py::arg("run_config") = run_config,
                                        py::arg("param_space") = space);
  py::object results = tuner.attr("fit")();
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
  require_exact(loss_builders, "loss_builders", &PyDict_Type, true);
  require_exact(metric_builders, "metric_builders", &PyDict_Type, true);
  require_exact(metric, "metric", &PyUnicode_Type);
  require_exact(mode, "mode", &PyUnicode_Type);
  require_exact(experiment_name, "experiment_name", &PyUnicode_Type);
  require_exact(storage_path, "storage_path", &PyUnicode_Type);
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
  self.attr("storage_path") = qalix::global("os").attr("path").attr("abspath")(storage_path);
  // The namespace dicts, empty.
  for (const char* name : {"_model_space", "_loss_spaces", "_optim_space", "_sched_space",
                           "_trainer_space", "_data_space", "_fixed", "_qalix_space",
                           "_metric_spaces", "_early_stop_space"})
    self.attr(name) = py::dict();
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

// ====================================================================== sign-topology metrics
//
// Under the chip's row-block sign convention every cell (a block of `block_size` rows, one
// column) of a weight carries one sign.  A cell's coherent magnitude is the magnitude of the
// side, positive or negative, that the cell's signed sum favours (a zero sum favours the
// positive side); a weight scores the coherent share of its whole magnitude, in percent.

// Adds the coherent and the total magnitude of `blocks` ([blocks, rows, columns]).
void add_block_magnitudes(const at::Tensor& blocks, at::Tensor& coherent, at::Tensor& total) {
  const at::Tensor magnitude = blocks.abs();
  const at::Tensor positive_cell = blocks.sum(1, /*keepdim=*/true).ge(0);
  const at::Tensor on_cell_side = at::where(positive_cell, blocks.gt(0), blocks.lt(0));
  coherent = coherent + (magnitude * on_cell_side).sum();
  total = total + magnitude.sum();
}

// A CPU weight of float or double: every block (in parallel) reads its rows twice, once for
// the column sums and once for the magnitudes; the blocks' sums are then added in block
// order, so the result does not depend on the number of threads.  The quotient is formed in
// the weight's dtype, as the tensor arithmetic below forms it.
template <class T>
double cpu_sign_coherence_pct(const at::Tensor& weight, int64_t block_size, double eps) {
  const at::Tensor w = weight.contiguous();
  const int64_t rows = w.size(0), cols = w.size(1);
  const int64_t blocks = rows / block_size + (rows % block_size != 0);
  std::vector<double> coherent(static_cast<size_t>(blocks)), total(static_cast<size_t>(blocks));
  const T* data = w.data_ptr<T>();
  const int64_t grain = std::max<int64_t>(1, 65536 / std::max<int64_t>(1, std::min(rows, block_size) * cols));
  at::parallel_for(0, blocks, grain, [&](int64_t begin, int64_t end) {
    // Per-column sums: the columns are independent, so the inner loops vectorise.
    std::vector<double> side(static_cast<size_t>(cols)), coh(side.size()), tot(side.size());
    for (int64_t b = begin; b < end; ++b) {
      const T* first = data + b * block_size * cols;
      const int64_t n = std::min(block_size, rows - b * block_size);
      std::fill(side.begin(), side.end(), 0.0);
      std::fill(coh.begin(), coh.end(), 0.0);
      std::fill(tot.begin(), tot.end(), 0.0);
      for (int64_t r = 0; r < n; ++r) {
        const T* row = first + r * cols;
        for (int64_t c = 0; c < cols; ++c) side[c] += row[c];
      }
      for (double& s : side) s = s >= 0.0 ? 1.0 : -1.0;  // a NaN sum takes the negative side
      for (int64_t r = 0; r < n; ++r) {
        const T* row = first + r * cols;
        for (int64_t c = 0; c < cols; ++c) {
          const double v = row[c];
          const double on_side = v * side[c];  // |v| when v lies on its cell's side
          coh[c] += on_side > 0.0 ? on_side : 0.0;
          tot[c] += std::abs(v);
        }
      }
      double block_coh = 0.0, block_tot = 0.0;
      for (int64_t c = 0; c < cols; ++c) {
        block_coh += coh[c];
        block_tot += tot[c];
      }
      coherent[b] = block_coh;
      total[b] = block_tot;
    }
  });
  double coh = 0.0, tot = 0.0;
  for (int64_t b = 0; b < blocks; ++b) {
    coh += coherent[b];
    tot += total[b];
  }
  // A NaN or infinite entry makes the score NaN (the magnitudes' sum is not finite).
  if (!std::isfinite(tot)) return std::numeric_limits<double>::quiet_NaN();
  const T t = static_cast<T>(tot), c = static_cast<T>(coh);
  if (static_cast<double>(t) <= eps) return 100.0;
  return static_cast<double>(c / (t + static_cast<T>(eps))) * 100.0;
}

// Other weights (other dtypes, other devices): all whole blocks in one pass of tensor
// operations and the shorter last block in another, in the weight's dtype and on its
// device; only the total and the quotient are read back.
double sign_coherence_pct(const at::Tensor& weight, int64_t block_size, double eps) {
  if (weight.dim() != 2) return 0.0;
  if (block_size == 0) qalix::raise(PyExc_ValueError, "range() arg 3 must not be zero");
  if (weight.device().is_cpu() && block_size > 0 && weight.size(0) > 0 && weight.layout() == at::kStrided) {
    if (weight.scalar_type() == at::kFloat) return cpu_sign_coherence_pct<float>(weight, block_size, eps);
    if (weight.scalar_type() == at::kDouble) return cpu_sign_coherence_pct<double>(weight, block_size, eps);
  }
  at::Tensor coherent = at::zeros({}, weight.options());
  at::Tensor total = at::zeros({}, weight.options());
  const int64_t rows = weight.size(0), cols = weight.size(1);
  if (block_size > 0 && rows > 0) {
    const int64_t full = rows / block_size, covered = full * block_size;
    if (full > 0)
      add_block_magnitudes(weight.narrow(0, 0, covered).reshape({full, block_size, cols}), coherent,
                           total);
    if (covered < rows)
      add_block_magnitudes(weight.narrow(0, covered, rows - covered).unsqueeze(0), coherent, total);
  }
  const double t = total.item<double>();
  if (t <= eps) return 100.0;
  return (coherent / (total + eps)).item<double>() * 100.0;
}

// `block_size: int`, exactly; a size beyond 64 bits gives one block (or none, negative).
int64_t block_size_argument(py::handle value) {
  require_exact(value, "block_size", &PyLong_Type);
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow > 0) return std::numeric_limits<int64_t>::max();
  if (overflow < 0) return -1;
  return n;
}

double coherence_pct_call(py::handle weight, py::handle block_size, py::handle eps) {
  const double e = qalix::as_double(eps);
  const int64_t size = block_size_argument(block_size);
  if (!THPVariable_Check(weight.ptr()))
    qalix::raise(PyExc_TypeError, "weight must be a tensor, got " + qalix::type_text(weight));
  return sign_coherence_pct(THPVariable_Unpack(weight.ptr()), size, e);
}

// One entry per parametrized 2-D "weight" / "recurrent_weights" of the model's modules, in
// the order of named_modules(): "sign_topology/<module name>/<tensor>_coherence_pct" (the
// model itself is labelled with its class name).
py::dict collect_sign_topology(py::handle model, py::handle block_size) {
  const int64_t size = block_size_argument(block_size);
  py::object is_parametrized =
      py::module_::import("torch.nn.utils.parametrize").attr("is_parametrized");
  static const Name weight_name("weight"), recurrent_name("recurrent_weights");
  py::dict out;
  for (py::handle item : model.attr("named_modules")()) {
    const std::vector<py::object> named = qalix::unpack(item, 2);
    const py::object& module = named[1];
    for (const Name* tensor_name : {&weight_name, &recurrent_name}) {
      // A name that is parametrized exists; reading it computes the constrained weight once.
      if (!qalix::truth(is_parametrized(module, py::handle(*tensor_name)))) continue;
      py::object value = qalix::getattr_or_null(module, *tensor_name);
      if (!value || !THPVariable_Check(value.ptr())) continue;
      const at::Tensor w = THPVariable_Unpack(value.ptr());
      if (w.dim() != 2) continue;
      const double score = sign_coherence_pct(w.detach(), size, 1e-12);
      const std::string label = qalix::truth(named[0])
                                    ? qalix::str(named[0])
                                    : qalix::str(py::type::handle_of(module).attr("__name__"));
      out[py::str("sign_topology/" + label + "/" + qalix::str(*tensor_name) + "_coherence_pct")] = score;
    }
  }
  return out;
}

// ====================================================================== default trial builders

bool equals(py::handle value, const char* text) { return qalix::num::compare(value, py::str(text), Py_EQ); }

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

py::object call_with(py::handle callable, py::tuple args, py::dict kwargs) {
  return qalix::checked(PyObject_Call(callable.ptr(), args.ptr(), kwargs.ptr()));
}

py::object default_optimizer(py::handle model, py::handle optim_cfg) {
  Settings cfg(optim_cfg);
  py::object name = cfg("name", py::str("adam")).attr("lower")();
  py::object lr = cfg("lr", py::float_(0.001));
  const char* cls = equals(name, "adam") ? "Adam" : equals(name, "adamax") ? "Adamax" : nullptr;
  if (!cls) qalix::raise(PyExc_ValueError, "Unsupported optimizer: " + qalix::format(name));
  return qalix::global("torch").attr("optim").attr(cls)(model.attr("parameters")(),
                                                         py::arg("lr") = lr);
}

py::object default_lr_scheduler(py::handle optimizer, py::handle sched_cfg) {
  Settings cfg(sched_cfg);
  py::object name = cfg("name", py::str("none"));
  if (equals(name, "none")) return py::none();
  const char* cls = nullptr;
  if (equals(name, "plateau")) {
    cls = "ReduceLROnPlateau";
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
  py::object scheduler_class = qalix::global("torch").attr("optim").attr("lr_scheduler").attr(cls);
  return call_with(scheduler_class, py::make_tuple(optimizer), cfg.kwargs());
}

// The ramp of the surrogate slope, when the "qalix" settings hold a "surrogate" dictionary.
py::object build_surrogate_ramp(py::handle model, py::handle qalix_cfg, py::handle trainer_cfg) {
  py::object surrogate_cfg = Settings(qalix_cfg)("surrogate", py::dict());
  if (!qalix::truth(surrogate_cfg)) return py::none();
  py::object ramp_class =
      qalix::import_from("qalixsdk.optim.surrogate_scheduler.SurrogateRamp", "SurrogateRamp");
  py::object epochs = Settings(trainer_cfg)("epochs", py::int_(1));
  py::object steps = qalix::num::sub(epochs, py::int_(1));
  if (!qalix::num::compare(steps, py::int_(1), Py_GT)) steps = py::int_(1);
  Settings cfg(surrogate_cfg);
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
  cfg.keyword("total_epochs", epochs)
      .keyword("alpha_start", py::float_(0.5))
      .keyword("alpha_end", py::float_(10.0));
  return call_with(tempering_class, py::tuple(), cfg.kwargs());
}

// ====================================================================== one trial

// Loss and metric parameters: "loss.<name>.<param>" -> {name: {param: value}}, split at the
// first two dots only, so a parameter name keeps any further dots.
void split_named_params(py::handle config, py::dict& losses_cfg, py::dict& metrics_cfg) {
  for (py::handle item : config.attr("items")()) {
    const std::vector<py::object> kv = qalix::unpack(item, 2);
    py::object key = kv[0];
    py::dict* target = nullptr;
    if (qalix::truth(key.attr("startswith")("loss.")))
      target = &losses_cfg;
    else if (qalix::truth(key.attr("startswith")("metric.")))
      target = &metrics_cfg;
    else
      continue;
    const std::vector<py::object> parts = qalix::unpack(key.attr("split")(".", 2), 3);
    if (!contains(*target, parts[1])) (*target)[parts[1]] = py::dict();
    (*target)[parts[1]][parts[2]] = kv[1];
  }
}

// {name: builder(params of name, or a new empty dict)} over the builders' own names.
py::dict build_named(py::handle builders, py::handle params) {
  py::dict built;
  for (py::handle item : builders.attr("items")()) {
    const std::vector<py::object> kv = qalix::unpack(item, 2);
    built[kv[0]] = kv[1](params.attr("get")(kv[0], py::dict()));
  }
  return built;
}

// Rebuilds a trial's objects from its flat configuration and runs the training function.
void run_hpo_trial(py::handle config, py::handle hpo_state) {
  auto extract = [&](const char* prefix) { return qalix::global("_extract_namespace")(config, prefix); };
  py::object model_cfg = extract("model");
  py::object optim_cfg = extract("optim");
  py::object sched_cfg = extract("sched");
  py::object qalix_cfg = extract("qalix");
  static const Name cfg_key("cfg");
  // A whole scheduler setting bound as "sched.cfg" replaces the namespace.
  if (contains(sched_cfg, cfg_key)) sched_cfg = sched_cfg[cfg_key];
  py::object trainer_cfg = extract("trainer");
  py::object data_cfg = extract("data");
  py::object early_stop_cfg = extract("early_stop");
  // ... while single early-stop keys override the entries of a whole "early_stop.cfg".
  if (contains(early_stop_cfg, cfg_key)) {
    py::dict merged;
    py::object whole = early_stop_cfg[cfg_key];
    if (PyDict_Check(whole.ptr())) merged.attr("update")(whole);
    for (py::handle item : early_stop_cfg.attr("items")()) {
      const std::vector<py::object> kv = qalix::unpack(item, 2);
      if (!equals(kv[0], "cfg")) merged[kv[0]] = kv[1];
    }
    early_stop_cfg = merged;
  }
  py::dict losses_cfg, metrics_cfg;
  split_named_params(config, losses_cfg, metrics_cfg);

  py::object model = hpo_state["model_builder"](model_cfg);
  py::object surrogate_scheduler = qalix::global("_build_surrogate_scheduler")(model, qalix_cfg, trainer_cfg);
  py::object sign_annealer = qalix::global("_build_sign_annealer")(model, qalix_cfg, trainer_cfg);

  py::object dataset_path = data_cfg["dataset_path"];
  const std::vector<py::object> loaders =
      qalix::unpack(hpo_state["dataset_builder"](dataset_path, data_cfg), 2);
  qalix::global("_validate_model_contract")(
      py::arg("model") = model, py::arg("train_loader") = loaders[0],
      py::arg("device") = trainer_cfg.attr("get")("device", "cuda"));

  py::dict built_losses = build_named(hpo_state["loss_builders"], losses_cfg);
  py::dict built_metrics = build_named(hpo_state["metric_builders"], metrics_cfg);
  py::object optimizer_builder = hpo_state["optimizer_builder"];
  if (!qalix::truth(optimizer_builder)) optimizer_builder = qalix::global("_default_optimizer_builder");
  py::object optimizer = optimizer_builder(model, optim_cfg);
  py::object scheduler_builder = hpo_state["scheduler_builder"];
  if (!qalix::truth(scheduler_builder)) scheduler_builder = qalix::global("_default_scheduler_builder");
  py::object scheduler = scheduler_builder(optimizer, sched_cfg);

  py::object trial_id = qalix::global("tune").attr("get_context")().attr("get_trial_id")();
  if (!PyUnicode_Check(trial_id.ptr())) trial_id = py::str(trial_id);
  py::object os = qalix::global("os");
  py::object checkpoint_dir =
      os.attr("path").attr("join")("checkpoints", qalix::num::add(py::str("trial_"), trial_id));
  os.attr("makedirs")(checkpoint_dir, py::arg("exist_ok") = true);

  py::dict fields;
  fields["config"] = config;
  fields["model_config"] = model_cfg;
  fields["loss_config"] = losses_cfg;
  fields["metric_config"] = metrics_cfg;
  fields["optim_config"] = optim_cfg;
  fields["sched_config"] = sched_cfg;
  fields["trainer_config"] = trainer_cfg;
  fields["data_config"] = data_cfg;
  fields["early_stop_config"] = early_stop_cfg;
  fields["model"] = model;
  fields["losses"] = built_losses;
  fields["metrics"] = built_metrics;
  fields["optimizer"] = optimizer;
  fields["scheduler"] = scheduler;
  fields["train_loader"] = loaders[0];
  fields["val_loader"] = loaders[1];
  fields["device"] = trainer_cfg.attr("get")("device", "cuda");
  fields["checkpoint_dir"] = checkpoint_dir;
  fields["selection_metric"] = hpo_state["metric"];
  fields["selection_mode"] = hpo_state["mode"];
  fields["surrogate_scheduler"] = surrogate_scheduler;
  fields["sign_annealer"] = sign_annealer;
  py::object ctx = call_with(qalix::global("TrialContext"), py::tuple(), fields);
  hpo_state["train_fn"](ctx);
}

// The fields of TrialContext: name and annotation; the last two default to None.
constexpr std::pair<const char*, const char*> kTrialContextFields[] = {
    {"config", "dict"},           {"model_config", "dict"},      {"loss_config", "dict"},
    {"metric_config", "dict"},    {"optim_config", "dict"},      {"sched_config", "dict"},
    {"trainer_config", "dict"},   {"data_config", "dict"},       {"early_stop_config", "dict"},
    {"model", "Any"},             {"losses", "dict"},            {"metrics", "dict"},
    {"optimizer", "Any"},         {"scheduler", "Any"},          {"train_loader", "Any"},
    {"val_loader", "Any"},        {"device", "str"},             {"checkpoint_dir", "str"},
    {"selection_metric", "str"},  {"selection_mode", "str"},     {"surrogate_scheduler", "Any"},
    {"sign_annealer", "Any"}};

// ====================================================================== the standard training loop

py::object py_int(py::handle value) { return qalix::checked(PyNumber_Long(value.ptr())); }


// str(value).lower()
std::string lowered_text(py::handle value) { return qalix::str(py::str(value).attr("lower")()); }

// "['epoch', 'lr', ...]": the report's keys, sorted, as a list's text.
std::string sorted_keys(py::handle report) {
  return qalix::str(py::module_::import("builtins").attr("sorted")(report));
}

// `{**mapping}` into the report: later entries win, earlier keys keep their place.
void merge_unpacked(py::dict& report, py::handle mapping) {
  static const Name keys("keys");
  if (!PyDict_Check(mapping.ptr()) && !qalix::has_attr(mapping, keys))
    qalix::raise(PyExc_TypeError, "argument after ** must be a mapping, not " +
                                      qalix::str(py::type::handle_of(mapping).attr("__name__")));
  if (PyDict_Merge(report.ptr(), mapping.ptr(), 1) < 0) throw py::error_already_set();
}

// Early stopping: off, a threshold on one report key, or patience without improvement.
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
  EarlyStop(py::handle settings, py::handle selection_metric, py::handle selection_mode) {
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
  bool decide(int64_t epoch, py::dict& report) {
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
};

// Per-name sums of one pass, in the order the names were first seen.
class Sums {
 public:
  void add(py::handle name, double value) {
    PyObject* pos = PyDict_GetItemWithError(index_.ptr(), name.ptr());
    if (pos) {
      values_[static_cast<size_t>(PyLong_AsSsize_t(pos))] += value;
      return;
    }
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

struct PassResult {
  py::dict components;  // "train/<component>" averages
  py::dict metrics;     // "train/<metric>", "train_<metric>" averages
  py::object loss;      // the "total" component's average
  py::object layers;    // what finalize_layer_stats returned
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
  static const LoopNames* names = new LoopNames();
  return *names;
}

// obj.name()
py::object method(py::handle obj, const Name& name) {
  return qalix::checked(PyObject_CallMethodNoArgs(obj.ptr(), name.ptr()));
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
    "best_model_dir", "early_stop_best", "early_stop_bad_epochs"};

// One trial's training as train_one_trial runs it: set-up, epochs, checkpoints, summary.
class TrialTraining {
 public:
  explicit TrialTraining(py::handle ctx) : ctx_(py::reinterpret_borrow<py::object>(ctx)) {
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

  py::dict run() {
    EarlyStop early_stop(ctx_.attr("early_stop_config"), ctx_.attr("selection_metric"),
                         ctx_.attr("selection_mode"));
    model_.attr("to")(device_);
    selection_max_ = equals(ctx_.attr("selection_mode"), "max");
    best_ = py::float_(selection_max_ ? -std::numeric_limits<double>::infinity()
                                      : std::numeric_limits<double>::infinity());
    const int64_t end = epoch_range_end();
    py::object last_val_loss = py::none();
    py::dict last_val_metrics;
    if (end > 1) {
      // what killed writes of this trial left behind (only this trial writes here)
      qalix::remove_stale_temporaries(checkpoint_dir_);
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

 private:
  // range(1, epochs + 1): its end, with the interpreter's errors for a non-integer.
  int64_t epoch_range_end() const {
    py::object end = qalix::checked(PyNumber_Index(qalix::num::add(epochs_, py::int_(1)).ptr()));
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(end.ptr(), &overflow);
    if (overflow > 0) return std::numeric_limits<int64_t>::max();
    if (overflow < 0) return 0;
    return n;
  }

  // A trial that Ray Tune paused (or restarts after a failure) receives the checkpoint of the
  // last epoch it reported: the state of the model, optimizer, schedulers and schedules, the
  // best value and the early-stop state at the end of that epoch are restored, and training
  // goes on with the next epoch.  Returns the first epoch to run.
  int64_t resume(EarlyStop& early_stop) {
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
      py::object state = load(state_path);
      for (const char* key : kTrialStateKeys)
        if (!py::isinstance<py::dict>(state) || !contains(state, py::str(key)))
          qalix::raise(PyExc_RuntimeError, "The checkpoint in '" + qalix::str(dir) + "' holds a " +
                                               kTrialStateFile + " without '" + key +
                                               "': the trial cannot continue from it.");
      // The tempered weights are saved in their constrained form; the latent state rebuilt
      // from them on loading depends on the sharpness, so the saved one is set first.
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
    });
    return next;
  }

  // The epoch directory of the best model so far, which later checkpoints carry: the one of
  // this trial's folder when it holds the file, else (a trial resumed on another machine) a
  // new one made from the checkpoint's copy.
  void restore_best_directory(py::handle dir, py::handle best_epoch, py::handle name) {
    best_dir_ = py::none();
    if (best_epoch.is_none() || name.is_none()) return;
    py::object join = os_.attr("path").attr("join");
    py::object exists = os_.attr("path").attr("exists");
    best_epoch_ = py::reinterpret_borrow<py::object>(best_epoch).cast<int64_t>();
    py::object local = join(checkpoint_dir_, name);
    if (qalix::truth(exists(join(local, kBestModelFile)))) {
      best_dir_ = local;
      return;
    }
    py::object carried = join(dir, kBestModelFile);
    if (!qalix::truth(exists(carried)))
      qalix::raise(PyExc_RuntimeError, "The checkpoint in '" + qalix::str(dir) + "' holds no " +
                                           kBestModelFile + " of epoch " + qalix::str(best_epoch) +
                                           ": the trial cannot continue from it.");
    py::object copy = py::module_::import("shutil").attr("copyfileobj");
    best_dir_ = new_epoch_directory(best_epoch_, [&](py::handle file) {
      py::object source = py::module_::import("builtins").attr("open")(carried, "rb");
      qalix::with_finally([&] { copy(source, file); }, [&] { source.attr("close")(); });
    });
  }

  py::object load(py::handle path) const {
    return torch_.attr("load")(path, py::arg("map_location") = "cpu", py::arg("weights_only") = true);
  }

  void epoch(int64_t e, EarlyStop& early_stop, bool& stop, py::object& last_val_loss,
             py::dict& last_val_metrics) {
    py::object surrogate_value = py::none(), sign_alpha = py::none();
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
    if (!contains(report, selection))
      qalix::raise(PyExc_KeyError, "Selected metric '" + qalix::format(selection) +
                                       "' was not reported. Available metrics: " + sorted_keys(report));
    py::object value = report[selection];
    const bool improved = qalix::num::compare(value, best_, selection_max_ ? Py_GT : Py_LT);
    stop = early_stop.decide(e, report);
    if (improved) {
      best_ = value;
      save_best_model(e, sign_alpha);
    }
    step_scheduler(val.loss);
    report["best_selected_metric"] = best_;
    report_with_checkpoint(e, report, sign_alpha, early_stop);
  }

  void step_scheduler(py::handle val_loss) {
    if (scheduler_.is_none()) return;
    py::object plateau = torch_.attr("optim").attr("lr_scheduler").attr("ReduceLROnPlateau");
    if (py::isinstance(scheduler_, plateau))
      scheduler_.attr("step")(val_loss);
    else
      scheduler_.attr("step")();
  }

  PassResult run_pass(py::handle loader, bool training) {
    const LoopNames& n = loop_names();
    const std::string prefix = training ? "train" : "val";
    py::object init = qalix::global("init_layer_stats");
    py::object update = qalix::global("update_layer_stats");
    Sums components, metric_sums;
    int64_t batches = 0;
    py::object stats = py::none();
    {
      std::optional<at::NoGradGuard> no_grad;
      if (!training) no_grad.emplace();
      const py::tuple device_arg = py::make_tuple(device_);
      for (py::handle batch : loader) {
        py::tuple xy = extract_xy(batch);
        py::object x = method(call_with(xy[0].attr(n.to), device_arg, non_blocking_), n.to_float);
        py::object y = call_with(xy[1].attr(n.to), device_arg, non_blocking_);
        if (training) call_with(optimizer_.attr(n.zero_grad), py::tuple(), set_to_none_);
        const std::vector<py::object> out = qalix::unpack(model_(x), 2);
        const py::object& spikes = out[0];
        const py::object& membranes = out[1];
        py::object spk_out = qalix::checked(PyObject_GetItem(spikes.ptr(), py::int_(-1).ptr()));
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
    result.loss = qalix::checked(PyObject_GetItem(result.components.ptr(), py::str(prefix + "/total").ptr()));
    result.layers = qalix::global("finalize_layer_stats")(stats, py::arg("prefix") = prefix);
    return result;
  }

  py::dict sign_annealer_state(py::handle sign_alpha) const {
    py::dict sign;
    sign["alpha_start"] = tempering_.attr("alpha_start");
    sign["alpha_end"] = tempering_.attr("alpha_end");
    sign["total_epochs"] = tempering_.attr("total_epochs");
    sign["current_alpha"] = sign_alpha;
    return sign;
  }

  // The state of the network, the optimizer and the schedules under the checkpoint keys.
  void put_states(py::dict& out, py::handle sign_alpha) const {
    out["model_state_dict"] = model_.attr("state_dict")();
    out["optimizer_state_dict"] = optimizer_.attr("state_dict")();
    out["scheduler_state_dict"] = scheduler_.is_none() ? py::none() : scheduler_.attr("state_dict")();
    out["surrogate_scheduler_state_dict"] = ramp_.is_none() ? py::none() : ramp_.attr("state_dict")();
    out["sign_annealer_state"] =
        tempering_.is_none() ? py::object(py::none()) : py::object(sign_annealer_state(sign_alpha));
  }

  std::function<void(py::handle)> saving(py::handle obj) const {
    py::object save = torch_.attr("save");
    py::object kept = py::reinterpret_borrow<py::object>(obj);
    return [save, kept](py::handle file) { save(kept, file); };
  }

  // A new directory "epoch_<e>" in the trial's checkpoint folder holding the one file
  // "best_model.pt" that `write` writes, made as one unit.  A directory of that name that
  // exists already (left by an earlier run of the same trial) is kept as it is: the new one
  // is the first free "epoch_<e>_<k>" beside it.
  py::object new_epoch_directory(int64_t e, const std::function<void(py::handle file)>& write) {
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
  void save_best_model(int64_t e, py::handle sign_alpha) {
    py::dict state;
    put_states(state, sign_alpha);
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
  void report_with_checkpoint(int64_t e, py::handle report, py::handle sign_alpha,
                              const EarlyStop& early_stop) {
    const bool has_best = !best_dir_.is_none();
    py::dict state;
    state["epoch"] = e;
    put_states(state, sign_alpha);
    state["best_selected_metric"] = best_;
    state["best_epoch"] = has_best ? py::object(py::int_(best_epoch_)) : py::object(py::none());
    state["best_model_dir"] = has_best ? os_.attr("path").attr("basename")(best_dir_) : py::object(py::none());
    state["early_stop_best"] = early_stop.best;
    state["early_stop_bad_epochs"] = early_stop.bad_epochs;
    py::object join = os_.attr("path").attr("join");
    py::object unit = os_.attr("path").attr("abspath")(
        qalix::make_temporary_directory(checkpoint_dir_, "checkpoint_" + std::to_string(e)));
    qalix::with_finally(
        [&] {
          if (has_best) link_or_copy(join(best_dir_, kBestModelFile), join(unit, kBestModelFile));
          qalix::write_new_file(join(unit, kTrialStateFile), saving(plain_values(state, false)));
          py::object checkpoint = checkpoint_class_.attr("from_directory")(unit);
          tune_.attr("report")(report, py::arg("checkpoint") = checkpoint);
        },
        [&] { py::module_::import("shutil").attr("rmtree")(unit, py::arg("ignore_errors") = true); });
  }

  void link_or_copy(py::handle source, py::handle target) const {
    try {
      os_.attr("link")(source, target);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
      py::module_::import("shutil").attr("copyfile")(source, target);
    }
  }

  py::object ctx_, os_, torch_, tune_, checkpoint_class_;
  py::object model_, optimizer_, scheduler_, ramp_, tempering_, main_loss_, metrics_;
  py::object train_loader_, val_loader_, epochs_, device_, checkpoint_dir_;
  py::dict non_blocking_, set_to_none_;  // keywords of the per-batch calls
  bool selection_max_ = false;
  py::object best_;
  py::object best_dir_ = py::none();  // epoch directory of the best model so far
  int64_t best_epoch_ = 0;
};

}  // namespace

QALIX_MODULE(HyperSearch, m) {
  // The modules and names the search uses, imported when the module is.
  qalix::import_as(m, "torch");
  qalix::import_as(m, "os");
  qalix::import_as(m, "math");
  qalix::import_as(m, "ray");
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
               require_exact(n, "num_bytes", &PyLong_Type);
               const double v = PyLong_AsDouble(n.ptr());
               if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
               return bytes_to_human(v);
             },
             "A byte count as text with two decimals and a binary unit, e.g. '1.50 KiB'.");
  qalix::def(m, "_safe_path_size(path: str) -> int",
             [](py::handle path) { return path_size(path_argument(path)); },
             "The size the file system reports for path (links followed); 0 when the query "
             "fails.");
  qalix::def(m, "_dir_size_bytes(path: str) -> int",
             [](py::handle path) { return tree_size(path_argument(path)); },
             "Sum of the sizes of the non-directory entries of the tree below path; links to "
             "directories are not entered; 0 for a path that is not a directory.");
  qalix::def(m, "_get_available_ram_bytes() -> int", []() { return available_ram_bytes(); },
             "Available host memory in bytes (psutil, else /proc/meminfo, else the system's "
             "page counts); 0 when it cannot be measured.");
  qalix::def(m, "_is_tune_search_space(value) -> bool",
             [](py::handle value) { return is_tune_search_space(value); },
             "True for a Ray Tune search-space object, False for a plain value.");

  // ------------------------------------------------------------ model output contract
  qalix::def(m, "_reset_model_state(model) -> None", [](py::handle model) { reset_model_state(model); },
             "Call reset() on every module of model that has it.");
  qalix::def(m, "_extract_xy_from_batch(batch) -> tuple", [](py::handle batch) { return extract_xy(batch); },
             "(x, y) of a loader item (x, y) or (x, y, meta).");
  qalix::def(m, "_validate_model_contract(model, train_loader, device) -> bool",
             [](py::handle model, py::handle loader, py::handle device) {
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
    std::vector<qalix::Field> fields;
    for (const auto& [name, type] : kTrialContextFields) fields.push_back({name, type});
    fields[20].default_value = py::none();
    fields[21].default_value = py::none();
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

  struct PlainBind {
    const char* signature;
    const char* space;
    const char* doc;
  };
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
    const char* space = b.space;
    cls.def(b.signature,
            [space](py::object self, py::handle name, py::handle value) {
              bind(self, space, name, value);
              return self;
            },
            b.doc);
  }
  cls.def("bind_loss_param(self, loss_name: str, param_name: str, search_space: Any) -> 'HyperSearch'",
          [](py::object self, py::handle loss, py::handle param, py::handle value) {
            bind_nested(self, "_loss_spaces", "Loss", "loss_name", loss, param, value);
            return self;
          },
          "Bind a parameter of the loss built by loss_builders[loss_name] (namespace "
          "'loss.<loss_name>').");
  cls.def("bind_metric_param(self, metric_name: str, param_name: str, search_space: Any) -> "
          "'HyperSearch'",
          [](py::object self, py::handle metric, py::handle param, py::handle value) {
            bind_nested(self, "_metric_spaces", "Metric", "metric_name", metric, param, value);
            return self;
          },
          "Bind a parameter of the metric built by metric_builders[metric_name] (namespace "
          "'metric.<metric_name>').");
  cls.def("set_fixed_params(self, **kwargs) -> 'HyperSearch'",
          [](py::object self, py::dict kwargs) {
            attr(self, "_fixed").attr("update")(kwargs);
            return self;
          },
          "Fix flat keys (such as 'trainer.epochs') to values that win over searched ones; "
          "pass them by unpacking a dict.");
  cls.def("set_resources(self, cpu: int = 2, gpu: float = 0.0) -> 'HyperSearch'",
          [](py::object self, py::handle cpu, double gpu) {
            require_exact(cpu, "cpu", &PyLong_Type);
            py::dict resources;
            resources["cpu"] = cpu;
            resources["gpu"] = gpu;
            self.attr("_resources") = resources;
            return self;
          },
          "CPUs and GPU share that every trial holds.");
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
    const char *attr_name = c.attr, *message = c.message;
    cls.def(c.signature,
            [attr_name, message](py::object self, py::handle n) {
              require_exact(n, "n", &PyLong_Type);
              if (qalix::num::compare(n, py::int_(1), Py_LT)) qalix::raise(PyExc_ValueError, message);
              self.attr(attr_name) = n;
              return self;
            },
            c.doc);
  }
  cls.def("set_tune_scheduler(self, scheduler: Any = None) -> 'HyperSearch'",
          [](py::object self, py::handle scheduler) {
            self.attr("_scheduler") = scheduler;
            return self;
          },
          "Use this Ray Tune trial scheduler object (None: the scheduler configuration).");
  cls.def("set_scheduler(self, scheduler: Any = None) -> 'HyperSearch'",
          [](py::object self, py::handle scheduler) {
            return self.attr("set_tune_scheduler")(scheduler);
          },
          "Same as set_tune_scheduler.");
  cls.def("set_tune_scheduler_config(self, scheduler_cfg: Any) -> 'HyperSearch'",
          [](py::object self, py::handle cfg) {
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
            require_exact(min_bytes, "min_trial_memory_bytes", &PyLong_Type);
            if (!(fraction > 0.0 && fraction <= 1.0))
              qalix::raise(PyExc_ValueError, "safety_fraction must be in the interval (0, 1].");
            if (!(multiplier > 0.0 && std::isfinite(multiplier)))
              qalix::raise(PyExc_ValueError, "dataset_memory_multiplier must be > 0.");
            if (qalix::num::compare(min_bytes, py::int_(1), Py_LT))
              qalix::raise(PyExc_ValueError, "min_trial_memory_bytes must be >= 1.");
            qalix::index_value(min_bytes, "min_trial_memory_bytes");  // OverflowError beyond 64 bits
            self.attr("_memory_guard_enabled") = py::bool_(qalix::truth(enabled));
            self.attr("_memory_guard_strict") = py::bool_(qalix::truth(strict));
            self.attr("_memory_safety_fraction") = fraction;
            self.attr("_dataset_memory_multiplier") = multiplier;
            self.attr("_min_trial_memory_bytes") = min_bytes;
            return self;
          },
          "Settings of the host-memory check made before a search starts.");
  cls.def("memory_report(self) -> Optional[dict]",
          [](py::handle self) -> py::object {
            py::object report = attr(self, "_last_memory_report");
            if (report.is_none()) return report;
            return report.attr("copy")();
          },
          "A copy of the last memory-guard report (nine integers), or None.");
  cls.def("best_result(self)", [](py::handle self) { return best_result(self); },
          "Ray Tune's result of the best trial by the search's metric and mode.");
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
            require_exact(dataset_path, "dataset_path", &PyUnicode_Type);
            require_exact(data_cfg, "data_cfg", &PyDict_Type);
            return estimate_dataset_size(dataset_path, data_cfg);
          },
          "Size on disk of the files the data settings name, else of the dataset path.");
  cls.def("_reset_model_state(self, model) -> None",
          [](py::handle, py::handle model) { reset_model_state(model); },
          "Same as the module's _reset_model_state.");
  cls.def("_validate_model_contract(self, model, train_loader, device) -> bool",
          [](py::handle self, py::handle model, py::handle loader, py::handle device) {
            return validate_model_contract(model, loader, device, [self](py::handle mdl) {
              self.attr("_reset_model_state")(mdl);
            });
          },
          "Same as the module's _validate_model_contract, resetting through the instance.");
  for (const char* name : {"_default_optimizer_builder", "_default_scheduler_builder"}) {
    const std::string builder = name;
    const bool optimizer = builder == "_default_optimizer_builder";
    cls.def(builder + (optimizer ? "(self, model, optim_cfg)" : "(self, optimizer, sched_cfg)"),
            [builder](py::handle, py::handle first, py::handle cfg) {
              return qalix::global(builder.c_str())(first, cfg);
            },
            "Same as the module's " + builder + ".");
  }
  for (const char* name : {"_build_surrogate_scheduler", "_build_sign_annealer"}) {
    const std::string builder = name;
    cls.def(builder + "(self, model, qalix_cfg, trainer_cfg)",
            [builder](py::handle, py::handle model, py::handle qalix_cfg, py::handle trainer_cfg) {
              return qalix::global(builder.c_str())(model, qalix_cfg, trainer_cfg);
            },
            "Same as the module's " + builder + ".");
  }

  // ------------------------------------------------------------ the paused-trial watch
  {
    py::object ray_tune = py::module_::import("ray.tune");
    qalix::Class watch(m, "_PausedTrialWatch",
                       py::make_tuple(ray_tune.attr("Callback"), ray_tune.attr("Stopper")),
                       "Ends a search in which trials stay paused while no trial runs or waits to "
                       "start: nothing is left that could make the trial scheduler resume them.  "
                       "Ray Tune calls it after every step of the search (as a callback) and asks "
                       "it whether to stop the whole search (as a stopper).");
    watch.def("__init__(self, grace_steps: int = 5, grace_seconds: float = 2.0)",
              [](py::handle self, py::handle grace_steps, double grace_seconds) {
                require_exact(grace_steps, "grace_steps", &PyLong_Type);
                self.attr("grace_steps") = grace_steps;
                self.attr("grace_seconds") = grace_seconds;
                self.attr("stopped_trials") = py::list();
                self.attr("_stalled_steps") = 0;
                self.attr("_stalled_since") = py::none();
              },
              "Stop once the search has stood still for grace_steps steps and grace_seconds "
              "seconds.")
        .def("on_step_end(self, iteration, trials, **info)",
             [](py::handle self, py::handle, py::handle trials, py::dict) {
               if (py::len(self.attr("stopped_trials")) > 0) return;
               py::list paused;
               bool live = false;
               for (py::handle trial : trials) {
                 const std::string status = qalix::str(trial.attr("status"));
                 if (status == "PAUSED") paused.append(trial.attr("trial_id"));
                 live = live || status == "RUNNING" || status == "PENDING";
               }
               if (live || paused.empty()) {
                 self.attr("_stalled_steps") = 0;
                 self.attr("_stalled_since") = py::none();
                 return;
               }
               const double now =
                   std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
               py::object since = self.attr("_stalled_since");
               if (since.is_none()) self.attr("_stalled_since") = since = py::float_(now);
               const int64_t steps = self.attr("_stalled_steps").cast<int64_t>() + 1;
               self.attr("_stalled_steps") = steps;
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
             "holding the trial's state after the epoch (trial_state.pt) and the best model so "
             "far (best_model.pt); a trial that Ray Tune resumes from one continues with the "
             "next epoch.  Returns "
             "{'best_selected_metric', 'last_val_loss', validation metric averages}.");
}
