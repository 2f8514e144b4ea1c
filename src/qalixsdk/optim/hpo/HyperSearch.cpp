// The kit's hyper-parameter search.
//
// `HyperSearch` collects search spaces by namespace, fixed values, per-trial resources and
// limits, flattens them into one Ray Tune parameter space ("model.hidden",
// "loss.main.weight", ...) and launches the search.  Before launch a memory guard sizes
// the number of concurrent trials from the host's available memory, the dataset's size on
// disk and the cluster's CPUs and GPUs.  Every trial runs `_run_hpo_trial` in a Ray worker,
// which rebuilds the trial's objects from its flat configuration and checks the model's
// output contract (`_validate_model_contract`) before training.
//
// Module layout (the order in which the module defines its names):
//   byte amounts, host-memory and dataset-size probes, the search-space test, the model
//   output contract, [sign-topology metrics, default trial builders], the trial scheduler
//   from a configuration, [the trial runner and TrialContext], HyperSearch,
//   [train_one_trial].  The bracketed parts are the trial half of the module.
#include "qalix/native.h"
#include "qalix/pyops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <torch/csrc/autograd/python_variable.h>

namespace py = pybind11;

namespace {

using qalix::Name;
using qalix::require_exact;

py::object attr(py::handle obj, const char* name) { return obj.attr(name); }

// format(value, ""): a str as it stands, anything else as its own formatting renders it.
py::str key_text(py::handle key) {
  if (PyUnicode_CheckExact(key.ptr())) return py::reinterpret_borrow<py::str>(key);
  PyObject* s = PyObject_Format(key.ptr(), nullptr);
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// ====================================================================== byte amounts

// "1.50 KiB": two decimals and the largest unit below 1024 (TiB at most).
std::string bytes_to_human(double value) {
  // Each pass divides by 1024 and moves up one unit, and the loop stops at TiB. For example, 1536
  // becomes 1.5 and prints "1.50 KiB". A negative input is clamped to 0 and prints "0.00 B".
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  if (value < 0) value = 0;
  size_t u = 0;
  // The `u + 1` bound keeps the last unit in place, so 2^50 bytes prints as "1024.00 TiB" rather
  // than moving to a unit the table lacks.
  while (!(value < 1024.0) && u + 1 < std::size(units)) {
    value /= 1024.0;
    ++u;
  }
  // Beyond 1024 TiB the number grows: size the text first.
  std::string out(static_cast<size_t>(std::snprintf(nullptr, 0, "%.2f %s", value, units[u])), '\0');
  // The count passed to snprintf includes the terminator it writes. That terminator lands on the
  // string's own closing position, so `out` keeps exactly the measured length.
  std::snprintf(out.data(), out.size() + 1, "%.2f %s", value, units[u]);
  return out;
}

// Integer byte counts go through the double overload. Two decimals hide any precision lost above
// 2^53.
std::string bytes_to_human(int64_t n) { return bytes_to_human(static_cast<double>(n)); }

// ====================================================================== host probes
//
// Sizes come from file-system metadata only (status queries and directory listings).

// A path as the operating system takes it (os.fsencode).
std::string fs_path(py::handle path) {
  // The default file-system encoding with its error handler turns a str into the bytes that the C
  // file functions expect. A failure leaves a Python error set, which is rethrown.
  PyObject* b = PyUnicode_EncodeFSDefault(path.ptr());
  if (!b) throw py::error_already_set();
  py::bytes bytes = py::reinterpret_steal<py::bytes>(b);
  // The whole length is copied, including any embedded NUL. This is what lets has_nul detect a
  // path that a C call would otherwise cut short.
  return std::string(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
}

bool has_nul(const std::string& p) { return p.find('\0') != std::string::npos; }

// The size a status query reports for `path` (links followed); 0 when the query fails.
int64_t path_size(const std::string& path) {
  struct stat st;
  // Any failed query gives 0: a missing file, denied access, or a broken link. For a directory
  // this is the size of the directory entry itself, not of its contents.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// `missing` covers both an absent path and a status query that failed. `other` covers sockets,
// devices and pipes.
enum class Kind { missing, file, directory, other };

// os.path.isfile / os.path.isdir: links followed, a failed query is neither.
Kind path_kind(const std::string& path) {
  struct stat st;
  // The NUL test comes first because c_str() would stop at the NUL and query a different, shorter
  // path.
  if (has_nul(path) || ::stat(path.c_str(), &st) != 0) return Kind::missing;
  if (S_ISREG(st.st_mode)) return Kind::file;
  if (S_ISDIR(st.st_mode)) return Kind::directory;
  return Kind::other;
}

std::string join(const std::string& dir, const std::string& name) {
  // An empty directory gives the bare name, and a trailing slash is not doubled. For example,
  // join("data", "x.csv") and join("data/", "x.csv") both give "data/x.csv".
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
  // An explicit stack replaces recursion, so deep trees cannot exhaust the call stack. The order
  // of the walk does not affect the sum.
  std::vector<std::string> pending{top};
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    // opendir follows a link given as the top, so a top that links to a directory is walked. A top
    // that is not a directory, or a sub-directory that cannot be opened, adds nothing.
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    // Names are resolved relative to the open directory's descriptor, so the path text of every
    // entry does not have to be rebuilt.
    const int fd = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
      const char* name = e->d_name;
      // "." and ".." are skipped, or the walk would count the directory itself and climb back to
      // its parent.
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      struct stat st;
      // The type that readdir reports saves a status query whenever the file system fills it in.
      bool is_link = e->d_type == DT_LNK;
      if (e->d_type == DT_UNKNOWN) {
        // When the file system leaves the type unknown, a status query that does not follow links
        // decides it. Entries removed since the listing are dropped.
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished
        is_link = S_ISLNK(st.st_mode);
        if (!is_link && S_ISDIR(st.st_mode)) {
          pending.push_back(join(dir, name));
          continue;
        }
      } else if (e->d_type == DT_DIR) {
        // A real sub-directory is queued without a status query, because its own size is never
        // counted.
        pending.push_back(join(dir, name));
        continue;
      }
      // A file entry, a link, or an entry of unknown kind that is not a directory.
      const bool ok = ::fstatat(fd, name, &st, 0) == 0;
      // A link that resolves to a directory is neither entered nor counted, which is how os.walk
      // treats such links by default.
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
  // The type is checked before encoding, so fs_path only ever sees text.
  require_exact(path, "path", &PyUnicode_Type);
  std::string p = fs_path(path);
  // Both the exception type and its message match what os functions raise for such a path.
  if (has_nul(p)) qalix::raise(PyExc_ValueError, "embedded null byte");
  return p;
}

// Available host memory in bytes from the first source that answers: psutil, the
// "MemAvailable:" line of /proc/meminfo, the page counts of the system; 0 when none does.
py::object available_ram_bytes() {
  // Any Exception from the import or the call falls through to the next source, including a
  // missing psutil. KeyboardInterrupt and other BaseException types are rethrown.
  try {
    py::object psutil = py::module_::import("psutil");
    return py::int_(psutil.attr("virtual_memory")().attr("available"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  py::object os = qalix::global("os");
  const char* meminfo = "/proc/meminfo";
  // The existence test avoids opening the file on hosts that have no /proc.
  if (qalix::truth(os.attr("path").attr("exists")(meminfo))) {
    try {
      py::object f = qalix::lookup("open")(meminfo, "r", py::arg("encoding") = "utf-8");
      py::object answer;
      try {
        // The first line starting with "MemAvailable:" wins, and the loop stops there.
        for (py::handle line : f) {
          py::object parts = line.attr("split")();
          if (qalix::truth(line.attr("startswith")("MemAvailable:")) && py::len(parts) >= 2) {
            py::object field = parts[py::int_(1)];
            // The field is in kB and is parsed like int(field). A malformed number raises
            // ValueError, and only OSError is absorbed below.
            PyObject* kib = PyLong_FromUnicodeObject(field.ptr(), 10);  // int(field)
            if (!kib) throw py::error_already_set();
            // For example, "MemAvailable:  8000000 kB" gives 8000000 × 1024 = 8192000000 bytes.
            answer = qalix::num::mul(py::reinterpret_steal<py::object>(kib), py::int_(1024));
            break;
          }
        }
      } catch (...) {
        // The file is closed on any error before the error moves on, as a with-block would do.
        f.attr("close")();
        throw;
      }
      f.attr("close")();
      // `answer` stays empty when no line matched, so control passes to the page counts.
      if (answer) return answer;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
    }
  }
  try {
    // This is available pages times page size. An unknown name or a platform without os.sysconf
    // raises an Exception, which is absorbed.
    py::object pages = os.attr("sysconf")("SC_AVPHYS_PAGES");
    py::object page_size = os.attr("sysconf")("SC_PAGE_SIZE");
    return py::int_(qalix::num::mul(pages, page_size));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  // 0 means unknown. apply_memory_guard treats any value ≤ 0 as a reason to skip its check.
  return py::int_(0);
}

// ====================================================================== search spaces

// True for a Ray Tune search-space object: an instance of its Domain class, or of any
// class defined in a module under "ray.tune".  Plain values, lists and dicts never count.
bool is_tune_search_space(py::handle value) {
  try {
    // When ray is missing, or its Domain class cannot be imported, the test falls back to the
    // module-name check below.
    py::object domain = py::module_::import("ray.tune.search.sample").attr("Domain");
    const int r = PyObject_IsInstance(value.ptr(), domain.ptr());
    // PyObject_IsInstance returns -1 when the check itself raised.
    if (r < 0) throw py::error_already_set();
    if (r == 1) return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  static const Name module_name("__module__");
  py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
  // A class without `__module__`, or with one that is not a str, is never taken for a search
  // space.
  py::object mod = qalix::getattr_or_null(cls, module_name);
  if (!mod || !PyUnicode_Check(mod.ptr())) return false;
  // This is a prefix test on the defining module. A plain dict such as {"grid_search": [...]}
  // lives in builtins, so it is not recognized here, and scheduler_horizon tests for dicts on its
  // own.
  return qalix::truth(mod.attr("startswith")("ray.tune"));
}

// ====================================================================== model contract

void reset_model_state(py::handle model) {
  static const Name reset("reset");
  // modules() yields the model itself first and then every submodule. Any of them with a `reset`
  // attribute has it called with no arguments.
  for (py::handle module : model.attr("modules")())
    if (qalix::has_attr(module, reset)) module.attr("reset")();
}

// The subclass-accepting checks also admit named tuples and list subclasses.
bool is_list_or_tuple(py::handle obj) { return PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr()); }

// (x, y) of one loader item: a tuple or list of at least two items.
py::tuple extract_xy(py::handle batch) {
  if (!is_list_or_tuple(batch))
    qalix::raise(PyExc_RuntimeError,
                 "Train/validation loader must yield a tuple/list like (x, y) or (x, y, meta).");
  if (py::len(batch) < 2)
    qalix::raise(PyExc_RuntimeError, "Train/validation loader must yield at least (x, y).");
  // Only the first two items are taken, so a third meta item or any later item is ignored.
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
  // A fresh iterator is built, and only its first item is consumed.
  py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(train_loader.ptr()));
  if (!it) throw py::error_already_set();
  py::object batch;
  try {
    // The builtin next makes exhaustion surface as a Python StopIteration, which can be matched
    // below.
    batch = py::module_::import("builtins").attr("next")(it);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_StopIteration)) throw;
    // An empty loader becomes a RuntimeError, raised while the StopIteration is being handled.
    qalix::raise_while_handling(e, PyExc_RuntimeError,
                                "Training loader is empty; cannot validate model contract.");
  }
  // The iterator is released as soon as the first batch is in hand, instead of being held through
  // the forward pass.
  it = py::object();
  py::tuple xy = extract_xy(batch);
  // Only x reaches the model. It is moved to `device` and cast to float, and y is not used.
  py::object x = xy[0].attr("to")(device, py::arg("non_blocking") = true).attr("float")();

  // The model stays in eval mode after the check. Training code has to switch it back to train
  // mode itself.
  model.attr("eval")();
  // Resetting before the call keeps state left by earlier use from shaping the probe's output.
  // Resetting after it keeps the probe's own state out of training.
  reset(model);
  py::object out;
  {
    // The guard is scoped to the forward call alone, so gradient recording is restored right after
    // it.
    at::NoGradGuard no_grad;
    out = model(x);
  }
  reset(model);

  // The output must be a list or tuple of exactly two items. A longer or shorter sequence fails
  // before unpacking.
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
    // Layer labels are 1-based, while the index messages below are 0-based. For i = 0 the texts
    // are "Layer 1: " and "spikes_list[0]".
    const std::string layer = "Layer " + std::to_string(i + 1) + ": ";
    if (!THPVariable_Check(s.ptr()))
      contract_error("spikes_list[" + std::to_string(i) + "] is not a tensor.");
    if (!THPVariable_Check(m.ptr()))
      contract_error("membranes_list[" + std::to_string(i) + "] is not a tensor.");
    py::object s_shape = s.attr("shape"), m_shape = m.attr("shape");
    // Shapes are compared with Python's !=, so a difference in any dimension, or in the number of
    // dimensions, fails.
    if (qalix::num::compare(s_shape, m_shape, Py_NE))
      contract_error(layer + "spike and membrane shapes differ: " + qalix::str(key_text(s_shape)) +
                     " vs " + qalix::str(key_text(m_shape)));
    // Only the spike tensor's ndim is checked, because the equal-shape check above forces the
    // membrane tensor's ndim to match.
    py::object ndim = s.attr("ndim");
    if (!qalix::num::compare(ndim, py::int_(2), Py_EQ) &&
        !qalix::num::compare(ndim, py::int_(3), Py_EQ))
      contract_error(layer + "expected 2D or 3D tensor, got shape " + qalix::str(key_text(s_shape)));
  }
  return true;
}

// ====================================================================== scheduler

// The largest value that a searched "trainer.epochs" can take, as the horizon of a
// scheduler: the largest choice or grid value, or the upper end of a range as Ray Tune
// samples it (integer ranges exclude their upper bound unless quantized with q > 1).
py::object largest_epochs(py::handle space) {
  // The lambda always raises. It is typed to return an object so it can stand where a value is
  // expected.
  auto cannot = [&]() -> py::object {
    qalix::raise(PyExc_ValueError,
                 "Cannot derive the scheduler's max_t from the searched 'trainer.epochs' (" +
                     qalix::repr(space) + "); set 'max_t' in the scheduler configuration.");
  };
  // Every value must be a number and the list must not be empty. For example, [10, 30, 20] gives
  // 30.
  auto largest_of = [&](py::handle values) {
    py::object best;
    for (py::handle v : values) {
      if (!qalix::is_number(v)) cannot();
      // The strict > keeps the first of several equal values.
      if (!best || qalix::num::compare(v, best, Py_GT)) best = py::reinterpret_borrow<py::object>(v);
    }
    if (!best) cannot();
    return best;
  };
  static const Name grid("grid_search");
  // A dict must hold a "grid_search" list or tuple, which is the grid form of a searched value.
  if (PyDict_Check(space.ptr())) {
    py::object values = py::reinterpret_borrow<py::dict>(space).attr("get")(py::handle(grid));
    if (values.is_none() || !is_list_or_tuple(values)) cannot();
    return largest_of(values);
  }
  py::module_ sample = py::module_::import("ray.tune.search.sample");
  if (py::isinstance(space, sample.attr("Categorical"))) return largest_of(space.attr("categories"));
  const bool is_int = py::isinstance(space, sample.attr("Integer"));
  // Only choices, integer ranges and float ranges have a known maximum. Any other search space
  // cannot serve as a horizon.
  if (!is_int && !py::isinstance(space, sample.attr("Float"))) cannot();
  py::object upper = space.attr("upper");
  if (!qalix::is_number(upper) || !std::isfinite(upper.cast<double>())) cannot();
  py::object sampler = space.attr("get_sampler")();
  py::object q = py::isinstance(sampler, sample.attr("Quantized")) ? sampler.attr("q") : py::object();
  // Worked cases: randint(1, 100) gives 99 and qrandint(1, 100, 10) gives 10 × 10 = 100. qrandint
  // with q = 1 behaves like randint and gives 99. uniform(1, 50.5) gives 50.5, and quniform(1,
  // 50.5, 5) gives 10.0 × 5 = 50.0.
  if (q && !(is_int && qalix::num::compare(q, py::int_(1), Py_EQ)))
    return qalix::num::mul(qalix::num::floordiv(upper, q), q);
  return is_int ? qalix::num::sub(upper, py::int_(1)) : upper;
}

// The horizon of "asha" and "hyperband": a configured "max_t" as it stands, else the
// trial's epoch count from the parameter space (the largest one when it is searched),
// which must be positive; 50 when the space has none.
py::object scheduler_horizon(py::handle cfg, py::handle epochs) {
  static const Name max_t("max_t");
  // A configured "max_t" is returned unchecked, even when it is 0 or None.
  if (PySequence_Contains(cfg.ptr(), max_t.ptr()) == 1) return cfg[max_t];
  // PySequence_Contains returns -1 when the membership test raised.
  if (PyErr_Occurred()) throw py::error_already_set();
  py::object value = py::reinterpret_borrow<py::object>(epochs);
  const bool grid = PyDict_Check(epochs.ptr());
  if (grid || is_tune_search_space(epochs)) value = largest_epochs(epochs);
  // Non-numeric values pass through untouched. A numeric horizon of 0 or less, such as a fixed
  // "trainer.epochs" of 0, is refused.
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
  // No configuration means ASHA with its defaults.
  if (cfg.is_none()) {
    py::dict d;
    d["name"] = "asha";
    cfg = d;
  }
  // Any object with on_trial_add is taken as a ready scheduler and returned as it is. This test
  // comes before the str and dict handling.
  if (qalix::has_attr(cfg, on_trial_add)) return cfg;
  // A bare name such as "hyperband" becomes {"name": "hyperband"}, so all later steps only deal
  // with dicts.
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
  // The name goes through str() and is lowercased, so "ASHA" also works. A non-str name such as 5
  // becomes "5" and is refused as unsupported.
  const std::string lowered = qalix::str(py::str(name).attr("lower")());
  // The space is the flat one from _build_param_space, so this key is set either by
  // bind_trainer_param or by set_fixed_params, and the fixed value wins. The default is 50 when
  // neither set it.
  py::object epochs = param_space.attr("get")("trainer.epochs", 50);

  if (lowered == "asha") {
    py::object max_t = scheduler_horizon(cfg, epochs);
    py::object grace_period;
    if (PySequence_Contains(cfg.ptr(), grace.ptr()) == 1) {
      grace_period = cfg[grace];
    } else {
      // The first rung cannot lie beyond the horizon.
      if (PyErr_Occurred()) throw py::error_already_set();
      // The default first rung of 5 is lowered to the horizon. With epochs fixed at 3, or searched
      // as randint(1, 4), both max_t and grace_period are 3.
      grace_period = py::int_(5);
      if (qalix::is_number(max_t) && qalix::num::compare(max_t, grace_period, Py_LT))
        grace_period = max_t;
    }
    // ASHA's reduction factor defaults to 2 here and HyperBand's to 3.
    return qalix::global("ASHAScheduler")(py::arg("max_t") = max_t,
                                          py::arg("grace_period") = grace_period,
                                          py::arg("reduction_factor") = get(py::handle(reduction), 2));
  }
  if (lowered == "hyperband")
    return qalix::global("HyperBandScheduler")(py::arg("max_t") = scheduler_horizon(cfg, epochs),
                                               py::arg("reduction_factor") = get(py::handle(reduction), 3));
  // The median rule never reads the horizon, so "trainer.epochs" is not inspected for it.
  if (lowered == "median" || lowered == "median_stopping" || lowered == "medianstopping")
    return qalix::global("MedianStoppingRule")(py::arg("grace_period") = get(py::handle(grace), 5),
                                               py::arg("min_samples_required") = get(py::handle(min_samples), 3));
  if (lowered == "fifo" || lowered == "none") return qalix::global("FIFOScheduler")();
  // The lowercased name appears in the message.
  qalix::raise(PyExc_ValueError, "Unsupported Ray Tune scheduler: " + lowered);
}

// ====================================================================== the search object

// The seven plain namespaces in the order the parameter space is written.
constexpr std::pair<const char*, const char*> kPlainSpaces[] = {
    {"model", "_model_space"},     {"optim", "_optim_space"}, {"sched", "_sched_space"},
    {"trainer", "_trainer_space"}, {"data", "_data_space"},   {"qalix", "_qalix_space"},
    {"early_stop", "_early_stop_space"}};

// This uses pybind11's conversion, which fails for non-integers and for values outside the int64
// range.
int64_t as_int(py::handle v) { return v.cast<int64_t>(); }

double as_double(py::handle v) {
  // This also accepts ints and objects that define `__float__`. Because -1.0 is both a valid
  // result and the error marker, the pending error decides between them.
  const double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

// A namespace dict of the search object (loss and metric spaces nest one level deeper).
void bind(py::handle self, const char* space, py::handle name, py::handle value) {
  require_exact(name, "name", &PyUnicode_Type);
  // Rebinding the same name replaces its earlier value, whether that value was a search space or a
  // constant.
  attr(self, space)[name] = value;
}

void bind_nested(py::handle self, const char* space, const char* kind, const char* outer_arg,
                 py::handle outer, py::handle param, py::handle value) {
  // For example, bind_loss_param("main", "weight", tune.uniform(0, 1)) stores
  // _loss_spaces["main"]["weight"], which becomes the flat key "loss.main.weight". Only the outer
  // name is checked for dots.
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
    // The inner dict is created the first time a name gets a parameter, and later parameters are
    // added to it.
    spaces[outer] = py::dict();
  }
  // The item assignment changes the stored inner dict in place.
  spaces[outer][param] = value;
}

py::dict static_data_cfg(py::handle self) {
  py::dict out;
  // Searched data values are left out because they differ from trial to trial, and only values
  // shared by all trials can guide the size estimate.
  for (auto item : attr(self, "_data_space").attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    if (!is_tune_search_space(kv[1])) out[kv[0]] = kv[1];
  }
  for (auto item : attr(self, "_fixed").attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    const std::string key = qalix::str(key_text(kv[0]));
    // Fixed "data.*" keys are written after the namespace values, so they override same-named
    // entries. For example, "data.train_file" becomes out["train_file"].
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
  // A file gives its status size and a directory gives the sum of its tree. Missing or special
  // paths give 0.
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
    // Values that are not text, or are empty text, are skipped before the key is even looked at.
    if (!PyUnicode_Check(value.ptr()) || PyUnicode_GET_LENGTH(value.ptr()) == 0) continue;
    if (!PyUnicode_Check(key.ptr())) continue;
    const std::string k = qalix::str(key);
    // Keys such as "train_file" or "label_path" qualify, while "batch_size" does not.
    if (!ends_with(k, "_file") && !ends_with(k, "_path")) continue;
    const std::string v = fs_path(value);
    // With root "/data/set", the value "train.csv" is measured as "/data/set/train.csv", and
    // "/abs/x.csv" is measured as it stands.
    const std::string candidate = v[0] == '/' ? v : join(root, v);
    // Duplicates are found by comparing text, so a path named twice under the same spelling counts
    // once.
    if (std::find(seen.begin(), seen.end(), candidate) != seen.end()) continue;
    seen.push_back(candidate);
    hinted += size_of(candidate);
  }
  // When the hints add up to 0, because none were given or all were missing or empty, the whole
  // dataset path is measured instead.
  return hinted > 0 ? hinted : size_of(root);
}

// Trials that the cluster's CPU and GPU totals hold at the per-trial resources, at most
// the number of trials.
int64_t resource_limited_concurrency(py::handle self) {
  py::object ray = qalix::global("ray");
  py::dict totals;
  // Cluster totals are only read when Ray is running. run() starts Ray before the guard, so a call
  // made before that falls back to os.cpu_count and to zero GPUs.
  if (qalix::truth(ray.attr("is_initialized")())) totals = ray.attr("cluster_resources")();
  const int64_t num_samples = as_int(attr(self, "_num_samples"));
  py::object cpu_count = qalix::global("os").attr("cpu_count")();
  // os.cpu_count can return None, and that case counts as one CPU.
  const double total_cpu = totals.contains("CPU") ? as_double(totals["CPU"])
                           : cpu_count.is_none()  ? 1.0
                                                  : as_double(cpu_count);
  const double total_gpu = totals.contains("GPU") ? as_double(totals["GPU"]) : 0.0;
  py::object resources = attr(self, "_resources");
  auto per_trial = [&](const char* key) {
    py::object v = resources.attr("get")(key);
    return v.is_none() ? 0.0 : as_double(v);
  };
  // A per-trial key that is missing or None counts as 0, which places no limit from that resource.
  const double per_cpu = per_trial("cpu"), per_gpu = per_trial("gpu");
  constexpr double unlimited = std::numeric_limits<double>::infinity();
  // Worked case: 8 CPUs at 2 per trial allow 4, and 1 GPU at 0.5 per trial allows 2, so the result
  // is 2. Asking for a GPU on a cluster with none gives 0.
  const double by_cpu = per_cpu <= 0 ? unlimited : std::floor(total_cpu / per_cpu);
  const double by_gpu = per_gpu <= 0 ? unlimited : std::floor(total_gpu / per_gpu);
  double by_resources = std::min(by_cpu, by_gpu);
  // When neither resource limits anything, the number of trials is the bound.
  if (by_resources == unlimited) by_resources = static_cast<double>(num_samples);
  // The result is clamped to the range [0, num_samples]. 0 makes the guard refuse the run.
  return static_cast<int64_t>(std::min(std::max(by_resources, 0.0), static_cast<double>(num_samples)));
}

void memory_line(const std::string& text) { qalix::print("[HyperSearch][memory] " + text); }

// The concurrency cap handed to Ray Tune: None or the user's cap when the estimate allows
// it, a lower cap when the user set none, else a refusal (strict) or a warning.
py::object apply_memory_guard(py::handle self, py::handle dataset_path) {
  // The path is checked even when the guard is disabled.
  require_exact(dataset_path, "dataset_path", &PyUnicode_Type);
  py::object explicit_cap = attr(self, "_max_concurrent_trials");
  // With the guard off, the user's cap is returned unchanged (None included), and no report is
  // written.
  if (!qalix::truth(attr(self, "_memory_guard_enabled"))) return explicit_cap;

  // The RAM probe is the module-level function, looked up by name. The data helpers below are
  // reached through the instance.
  const int64_t available = as_int(qalix::global("_get_available_ram_bytes")());
  // Undetected memory skips the whole check, and the previous report, if any, is kept.
  if (available <= 0) {
    memory_line("Unable to detect available host RAM. Skipping memory pre-check.");
    return explicit_cap;
  }
  py::object data_cfg = self.attr("_static_data_cfg")();
  const int64_t dataset = as_int(self.attr("_estimate_dataset_size_bytes")(dataset_path, data_cfg));

  const double fraction = as_double(attr(self, "_memory_safety_fraction"));
  const double multiplier = as_double(attr(self, "_dataset_memory_multiplier"));
  const int64_t min_trial = as_int(attr(self, "_min_trial_memory_bytes"));
  // For example, 16 GiB available at a fraction of 0.8 gives a budget of about 12.8 GiB.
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
  // Worked case: a 2 GiB dataset × 1.25 gives 2.5 GiB per trial, which is above the 512 MiB
  // minimum, and 12.8 / 2.5 gives 5 trials. The result is at least 1 even when a single trial
  // exceeds the budget.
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
  // Without a user cap, the resource limit stands in as the requested concurrency.
  const int64_t requested = explicit_cap.is_none() ? by_resources : as_int(explicit_cap);
  // The setters keep the cap and num_samples at 1 or more, so this check only trips for attributes
  // assigned directly.
  const int64_t effective = std::min(requested, num_samples);
  if (effective < 1) qalix::raise(PyExc_ValueError, "Effective max concurrent trials must be >= 1.");
  // Continuing the example, with 4 by resources and 10 trials the suggestion is min(5, 4, 10) = 4.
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
  // This product is computed with Python integers, so it cannot overflow.
  report["estimated_required_bytes"] = qalix::num::mul(py::int_(effective), py::int_(per_trial));
  self.attr("_last_memory_report") = report;

  memory_line("Dataset size: " + bytes_to_human(dataset) + " | Estimated RAM/trial: " +
              bytes_to_human(per_trial) + " | Available RAM: " + bytes_to_human(available) + ".");
  memory_line("Requested concurrent trials: " + std::to_string(effective) +
              " | Recommended max concurrent trials: " + std::to_string(suggested) + ".");
  // A single trial can fit in available memory but exceed the budget. That case only warns,
  // because the refusal above used available memory.
  if (per_trial > budget)
    memory_line("WARNING: estimated single-trial RAM usage (" + bytes_to_human(per_trial) +
                ") exceeds safe budget (" + bytes_to_human(budget) + ").");

  // When the request fits, the user's cap is returned unchanged, so a None cap stays None. In the
  // example, no cap and an effective request of 4 against a suggestion of 4 returns None.
  if (effective <= suggested) return explicit_cap;
  // Only when the user gave no cap is it lowered for them, to the suggestion.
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
  // With strict on, an explicit cap of 8 against a suggestion of 4 raises. With strict off, the
  // message is printed and the cap of 8 is kept.
  if (qalix::truth(attr(self, "_memory_guard_strict"))) qalix::raise(PyExc_RuntimeError, refusal);
  qalix::print(refusal + " Proceeding because strict=False.");
  return explicit_cap;
}

py::dict build_param_space(py::handle self, py::handle dataset_path) {
  require_exact(dataset_path, "dataset_path", &PyUnicode_Type);
  py::dict space;
  py::object prefix_dict = qalix::global("_prefix_dict");
  // Each namespace dict goes through _prefix_dict with its namespace name, and the results merge
  // into one flat dict, in the table's order.
  for (const auto& [ns, attr_name] : kPlainSpaces)
    space.attr("update")(prefix_dict(ns, attr(self, attr_name)));
  for (const char* kind : {"loss", "metric"}) {
    const std::string attr_name = std::string("_") + kind + "_spaces";
    for (auto item : attr(self, attr_name.c_str()).attr("items")()) {
      py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
      // A loss or metric named "main" is prefixed as "loss.main" or "metric.main".
      py::str prefix(std::string(kind) + "." + qalix::str(key_text(kv[0])));
      space.attr("update")(prefix_dict(prefix, kv[1]));
    }
  }
  // The dataset path is written after every namespace, so it replaces any same key they produced.
  space["data.dataset_path"] = dataset_path;
  // Fixed keys are written last, so they win over searched values and over the dataset path too.
  for (auto item : attr(self, "_fixed").attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    space[kv[0]] = kv[1];
  }
  return space;
}

py::object make_trainable(py::handle self) {
  // The nine attributes are read at each call. run() calls this on every run, so later changes to
  // the builders take effect at the next run.
  py::dict state;
  for (const char* key : {"model_builder", "dataset_builder", "train_fn", "loss_builders",
                          "metric_builders", "optimizer_builder", "scheduler_builder", "metric",
                          "mode"})
    state[key] = attr(self, key);
  return qalix::global("tune").attr("with_parameters")(qalix::global("_run_hpo_trial"),
                                                       py::arg("hpo_state") = state);
}

// "ValueError: bad lr" for a trial's error.
std::string describe_error(py::handle error) {
  // The trial's error text is prefixed with its type name.
  return qalix::str(py::type::handle_of(error).attr("__name__")) + ": " + qalix::str(error);
}

// A search whose trials failed must not look like a successful one: a warning when some
// failed, an error chained to the first trial's error when all did.
void report_failed_trials(py::handle results) {
  // Every recorded trial error is listed. len(results) counts all trials, failed or not.
  py::list errors = py::list(results.attr("errors"));
  if (errors.empty()) return;
  const size_t total = py::len(results);
  const std::string first = describe_error(errors[0]);
  // When every trial failed, a RuntimeError is raised with the first trial's error as its cause.
  // When only some failed, for example 3 of 10, a warning reads "3 of 10 trials failed; …".
  if (errors.size() >= total)
    qalix::raise_with_cause(PyExc_RuntimeError,
                            "All " + std::to_string(total) + " trials failed; the first error: " + first,
                            errors[0]);
  qalix::warn(std::to_string(errors.size()) + " of " + std::to_string(total) +
                  " trials failed; the first error: " + first,
              2);
}

py::object run(py::handle self, py::handle dataset_path) {
  require_exact(dataset_path, "dataset_path", &PyUnicode_Type);
  py::object ray = qalix::global("ray");
  // Ray is started before the memory guard, so the guard sees the cluster's real CPU and GPU
  // totals.
  if (!qalix::truth(ray.attr("is_initialized")())) ray.attr("init")();
  // The space is built first because both the guard and the ASHA/HyperBand horizon read values
  // from it.
  py::object space = self.attr("_build_param_space")(dataset_path);
  py::object cap = self.attr("_apply_memory_guard")(dataset_path);
  py::object scheduler = attr(self, "_scheduler");
  // A scheduler object that is None or otherwise falsy gives way to one built from the
  // configuration. A None configuration means ASHA.
  if (!qalix::truth(scheduler))
    scheduler = qalix::global("_build_tune_scheduler_from_cfg")(attr(self, "_tune_scheduler_cfg"), space);
  py::object tune = qalix::global("tune");
  py::object trainable = tune.attr("with_resources")(self.attr("_make_trainable")(),
                                                     py::arg("resources") = attr(self, "_resources"));
  py::object tune_config = tune.attr("TuneConfig")(
      py::arg("metric") = attr(self, "metric"), py::arg("mode") = attr(self, "mode"),
      py::arg("scheduler") = scheduler, py::arg("num_samples") = attr(self, "_num_samples"),
      py::arg("max_concurrent_trials") = cap);
  py::object run_config = tune.attr("RunConfig")(py::arg("name") = attr(self, "experiment_name"),
                                                 py::arg("storage_path") = attr(self, "storage_path"));
  py::object tuner = tune.attr("Tuner")(trainable, py::arg("tune_config") = tune_config,
                                        py::arg("run_config") = run_config,
                                        py::arg("param_space") = space);
  // fit() blocks until every trial has finished or failed.
  py::object results = tuner.attr("fit")();
  // Results are stored before failures are reported, so best_result() still works after the
  // all-failed error.
  self.attr("_results") = results;
  report_failed_trials(results);
  return results;
}

py::object best_result(py::handle self) {
  py::object results = attr(self, "_results");
  // Calling this before run() raises instead of returning None.
  if (results.is_none()) qalix::raise(PyExc_RuntimeError, "No results yet. Call run() first.");
  return results.attr("get_best_result")(py::arg("metric") = attr(self, "metric"),
                                         py::arg("mode") = attr(self, "mode"));
}

void init_search(py::handle self, py::handle model_builder, py::handle dataset_builder,
                 py::handle train_fn, py::handle loss_builders, py::handle metric_builders,
                 py::handle optimizer_builder, py::handle scheduler_builder, py::handle metric,
                 py::handle mode, py::handle experiment_name, py::handle storage_path) {
  // None is accepted for both builder maps, matching their default in the signature.
  require_exact(loss_builders, "loss_builders", &PyDict_Type, true);
  require_exact(metric_builders, "metric_builders", &PyDict_Type, true);
  require_exact(metric, "metric", &PyUnicode_Type);
  require_exact(mode, "mode", &PyUnicode_Type);
  require_exact(experiment_name, "experiment_name", &PyUnicode_Type);
  require_exact(storage_path, "storage_path", &PyUnicode_Type);
  auto builders = [](py::handle d) -> py::object {
    // None and empty maps both become a fresh empty dict, so later code can iterate without a None
    // check.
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
  // A relative storage path is resolved against the working directory at construction time, not at
  // run().
  self.attr("storage_path") = qalix::global("os").attr("path").attr("abspath")(storage_path);
  // The namespace dicts, empty.
  for (const char* name : {"_model_space", "_loss_spaces", "_optim_space", "_sched_space",
                           "_trainer_space", "_data_space", "_fixed", "_qalix_space",
                           "_metric_spaces", "_early_stop_space"})
    self.attr(name) = py::dict();
  py::dict resources;
  // Defaults are 2 CPUs, no GPU and 10 trials, with the memory guard on and strict. It uses a
  // fraction of 0.8, a multiplier of 1.25 and a per-trial floor of 536870912 bytes (512 MiB).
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

}  // namespace

// These imports bind the module-level names that the functions above look up at call time: os,
// ray, tune, the scheduler classes and _prefix_dict.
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
               // Integers beyond the range of a double raise OverflowError here instead of
               // printing.
               const double v = PyLong_AsDouble(n.ptr());
               if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
               return bytes_to_human(v);
             },
             "A byte count as text with two decimals and a binary unit, e.g. '1.50 KiB'.");
  qalix::def(m, "_safe_path_size(path: str) -> int",
             [](py::handle path) { return path_size(path_argument(path)); },
             "The size the file system reports for path (links followed); 0 when the query "
             "fails.");
  // A path that is not a directory fails opendir and returns 0.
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
               // The module-level form resets through the free function.
               return validate_model_contract(model, loader, device, &reset_model_state);
             },
             "Run the first training batch through model without gradients and check that it "
             "returns (spikes_list, membranes_list): one spike and one membrane tensor of the "
             "same 2-D or 3-D shape per layer.  Leaves the model in eval mode; returns True.");

  // ------------------------------------------------------------ trial half: sign-topology
  // metrics and the default trial builders are defined here.

  // ------------------------------------------------------------ trial scheduler
  qalix::def(m, "_build_tune_scheduler_from_cfg(scheduler_cfg, param_space)",
             [](py::handle cfg, py::handle space) {
               return build_tune_scheduler(py::reinterpret_borrow<py::object>(cfg), space);
             },
             "A Ray Tune trial scheduler from a ready scheduler, a name or a configuration "
             "dict ('name', 'max_t', 'grace_period', 'reduction_factor', "
             "'min_samples_required'); None gives ASHA over the trial's epochs.");

  // ------------------------------------------------------------ trial half: the trial
  // runner `_run_hpo_trial` and `TrialContext` are defined here.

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
    // Each entry pairs a method signature with the namespace dict it writes and with its
    // docstring.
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
    // The attribute name is captured as a pointer to a string literal. This stays valid after the
    // loop's temporary entry is gone.
    const char* space = b.space;
    cls.def(b.signature,
            [space](py::object self, py::handle name, py::handle value) {
              bind(self, space, name, value);
              // Returning self lets the binders be chained.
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
            // Later calls override the same keys and keep the others. These values are written
            // last in the parameter space.
            attr(self, "_fixed").attr("update")(kwargs);
            return self;
          },
          "Fix flat keys (such as 'trainer.epochs') to values that win over searched ones; "
          "pass them by unpacking a dict.");
  cls.def("set_resources(self, cpu: int = 2, gpu: float = 0.0) -> 'HyperSearch'",
          [](py::object self, py::handle cpu, double gpu) {
            require_exact(cpu, "cpu", &PyLong_Type);
            // The whole resource dict is replaced, so an omitted gpu argument resets the GPU share
            // to 0.0.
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
              // Values below 1 are refused, so num_samples and an explicit cap are always 1 or
              // more once set through these methods.
              if (qalix::num::compare(n, py::int_(1), Py_LT)) qalix::raise(PyExc_ValueError, message);
              self.attr(attr_name) = n;
              return self;
            },
            c.doc);
  }
  cls.def("set_tune_scheduler(self, scheduler: Any = None) -> 'HyperSearch'",
          [](py::object self, py::handle scheduler) {
            // This does not clear the scheduler configuration. It only takes over when the object
            // is truthy at run().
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
            // Clearing the object makes run() build the scheduler from this configuration.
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
            // The bounds keep the budget positive and no larger than available memory. They also
            // keep the per-trial estimate finite and positive.
            if (!(fraction > 0.0 && fraction <= 1.0))
              qalix::raise(PyExc_ValueError, "safety_fraction must be in the interval (0, 1].");
            if (!(multiplier > 0.0 && std::isfinite(multiplier)))
              qalix::raise(PyExc_ValueError, "dataset_memory_multiplier must be > 0.");
            if (qalix::num::compare(min_bytes, py::int_(1), Py_LT))
              qalix::raise(PyExc_ValueError, "min_trial_memory_bytes must be >= 1.");
            // Any truthy value is stored as a real bool.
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
            // A copy is returned, so changes made by the caller leave the stored report untouched.
            // Its values are plain integers.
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
            // Resets go through the instance's _reset_model_state, so an override on a subclass or
            // on the instance is the one that runs.
            return validate_model_contract(model, loader, device, [self](py::handle mdl) {
              self.attr("_reset_model_state")(mdl);
            });
          },
          "Same as the module's _validate_model_contract, resetting through the instance.");
  // Trial half: the private forms of the default trial builders are added here.

  // ------------------------------------------------------------ trial half:
  // `train_one_trial` is defined here.
}
