// Audio feature generation: folders of recordings become Mirel log-filterbank features
// (a bank of second-order peak filters emulating the chip's analog frontend, log(1 + y^2)
// averaged over time bins) and PyTorch data loaders.
//
// The filter design is SciPy's (iirpeak, tf2sos); recordings are read by soundfile
// (subtype) and librosa (decoding, resampling).  The per-recording filtering is one typed
// kernel (filterbank.h/.cpp beside this file): it runs without the GIL and on one thread,
// since the preparation's parallelism is its process pool.  The recordings and their
// targets are read in recordings.cpp; here are the classes and functions as Python sees
// them, the preparation and the loaders.
#include "datagen.h"
#include "filterbank.h"

#include "qalix/flow.h"
#include "qalix/native.h"

#include <pybind11/numpy.h>

#include <algorithm>

namespace py = pybind11;
using qalix::builtin;
using qalix::global;
using namespace datagen;

namespace {

// Both the call and prepare refuse a bin of zero or fewer samples. With sample_rate 16000, a
// sim_time_s of 0.00003 gives round(0.48) = 0 samples and raises this message.
const char* const kBinTooSmall = "sim_time_s too small -> bin_samples <= 0";

// A return of -1 alone is ambiguous, so it counts as a failure only when Python also has an error
// set. That pending error, such as an overflow beyond 64 bits, is rethrown; a genuine -1 passes
// through.
int64_t as_int64(py::handle o) {
  const long long v = PyLong_AsLongLong(o.ptr());
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// int(round(a * b)) for the floating-point product of two settings (a duration and a
// sample rate).
int64_t rounded_product(const char* context, py::handle a, const char* a_name, py::handle b,
                        const char* b_name) {
  // Example: 0.001 s at 16000 Hz gives 16 samples, and 1.0 s at 16000 Hz gives 16000.
  return qalix::round_half_even(qalix::real_argument(a, context, a_name) *
                                qalix::real_argument(b, context, b_name));
}

using qalix::format;

// The bank's sections, checked band by band before anything is filtered.
std::vector<mirel::Band> read_sos_bank(const std::vector<py::object>& entries) {
  // Bands come back in the order of the entries, so bands[i] filters with sos_bank[i] and becomes
  // row i of the features.
  py::object np = global("np");
  std::vector<mirel::Band> bands;
  bands.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string where = "sos_bank[" + std::to_string(i) + "]: ";
    py::object arr;
    try {
      // A ValueError or TypeError from the numpy conversion becomes a ValueError naming the band
      // index. Any other exception passes through unchanged.
      arr = np.attr("asarray")(entries[i]);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
      qalix::raise_from(e, PyExc_ValueError, where + "cannot be read as an sos array");
    }
    py::object dtype = arr.attr("dtype");
    const std::string kind = dtype.attr("kind").cast<std::string>();
    // Only boolean, signed, unsigned and floating kinds pass. Complex, object and string arrays
    // are refused before the float64 conversion below.
    if (kind != "b" && kind != "i" && kind != "u" && kind != "f")
      qalix::raise(PyExc_ValueError,
                   where + "sos array must hold real numbers, got dtype " + qalix::str(dtype));
    // The C-contiguous float64 copy lets the coefficients be taken as one flat run of 6 *
    // n_sections doubles.
    auto sos = np.attr("ascontiguousarray")(arr, py::arg("dtype") = np.attr("float64"))
                   .cast<py::array_t<double, py::array::c_style>>();
    // Each row is one second-order section [b0, b1, b2, a0, a1, a2], as SciPy lays it out. An
    // entry with zero sections is refused.
    if (sos.ndim() != 2 || sos.shape(1) != 6 || sos.shape(0) < 1)
      qalix::raise(PyExc_ValueError, where + "sos array must be shape (n_sections, 6), n_sections >= 1, got shape " +
                                         qalix::str(sos.attr("shape")));
    mirel::Band band;
    band.sections = sos.shape(0);
    band.coef.assign(sos.data(), sos.data() + 6 * band.sections);
    // The a0 of every section must be exactly 1, the normalised form tf2sos produces; a section
    // scaled any other way is refused rather than divided through.
    for (int64_t s = 0; s < band.sections; ++s)
      if (band.coef[6 * s + 3] != 1.0)
        qalix::raise(PyExc_ValueError, where + "sos[:, 3] should be all ones");
    bands.push_back(std::move(band));
  }
  return bands;
}

// MirelLogFilterbank.__call__: features [F, T] of one recording.
py::object filterbank_call(py::handle self, py::handle audio) {
  py::object np = global("np");
  // squeeze drops every length-1 axis, so (N,), (1, N) and (N, 1) all reach one dimension. A (2,
  // N) array or a scalar fails the check below.
  py::object x = np.attr("asarray")(audio).attr("squeeze")();
  if (x.attr("ndim").cast<int64_t>() != 1)
    qalix::raise(PyExc_ValueError, "Expected 1D audio after squeeze().");
  py::object dtype = x.attr("dtype");
  const char kind = dtype.attr("kind").cast<std::string>()[0];
  const int64_t itemsize = dtype.attr("itemsize").cast<int64_t>();
  // The kernel is chosen by sample kind and byte width and is empty when none exists. It is tested
  // only after half floats have been redirected to the float32 kernel.
  mirel::Kernel kernel = mirel::kernel_for(kind, itemsize);
  if (kind == 'f' && itemsize == 2) {
    // Every float16 value is representable in float32, so widening changes no sample.
    x = x.attr("astype")(np.attr("float32"));  // exact
    kernel = mirel::kernel_for('f', 4);
  }
  if (!kernel)
    qalix::raise(PyExc_TypeError, "Expected real-valued audio samples, got dtype " + qalix::str(dtype));
  // A big-endian array is recast to native byte order before the kernel reads its raw bytes.
  // Native and order-free arrays go through as they are.
  if (qalix::str(x.attr("dtype").attr("byteorder")) == ">")
    x = x.attr("astype")(x.attr("dtype").attr("newbyteorder")("="));

  // Samples per time bin. sim_time_s and sample_rate are read from the instance on each call, so
  // changing them after construction changes the framing.
  const int64_t bin = rounded_product("MirelLogFilterbank.__call__", self.attr("sim_time_s"), "sim_time_s",
                                      self.attr("sample_rate"), "sample_rate");
  if (bin <= 0) qalix::raise(PyExc_ValueError, kBinTooSmall);
  const auto arr = py::reinterpret_borrow<py::array>(x);
  const int64_t n_samples = arr.shape(0);
  // Integer division drops a partial last bin: 16050 samples with a bin of 16 give 1003 frames,
  // leaving the last 2 samples unused.
  const int64_t n_frames = n_samples / bin;
  py::object bank = self.attr("sos_bank");
  // Audio shorter than one bin yields an empty [F, 0] array, and the sections are then neither
  // read nor checked.
  if (n_frames <= 0)
    return np.attr("zeros")(py::make_tuple(py::len(bank), 0), np.attr("float32"));

  std::vector<py::object> entries;
  for (auto entry : bank) entries.push_back(py::reinterpret_borrow<py::object>(entry));
  // The sections are read and checked on every call, from whatever sos_bank holds at that moment.
  const std::vector<mirel::Band> bands = read_sos_bank(entries);
  py::array_t<float, py::array::c_style> out(
      {static_cast<py::ssize_t>(bands.size()), static_cast<py::ssize_t>(n_frames)});
  // The kernel gets raw bytes plus the byte stride of axis 0, so a strided view left by squeeze is
  // read in place.
  const char* data = static_cast<const char*>(arr.data());
  const int64_t stride = arr.strides(0);
  float* dst = out.mutable_data();
  {
    // The GIL is released only around the kernel. Everything it reads has already been turned into
    // plain buffers and vectors, and arr and out keep that memory alive.
    py::gil_scoped_release nogil;
    kernel(data, stride, n_frames, bin, bands, dst);
  }
  return std::move(out);
}

// ------------------------------------------------------------------ filterbank design

void filterbank_init(py::handle self, py::handle center_frequencies_hz, py::handle sample_rate,
                     py::handle qfactor, py::handle sim_time_s, py::handle, py::handle) {
  const std::string qualname = "MirelLogFilterbank.__init__";
  // sample_rate is checked against the int type itself before any arithmetic uses it.
  qalix::require_exact(sample_rate, "sample_rate", &PyLong_Type);
  const double q = qalix::real_argument(qfactor, qualname, "qfactor");
  const double sim_time = qalix::real_argument(sim_time_s, qualname, "sim_time_s");
  // A zero or negative bin length would yield no frames at all, so only positive durations are
  // accepted.
  if (sim_time <= 0) qalix::raise(PyExc_ValueError, "sim_time_s must be > 0");
  if (qalix::num::compare(sample_rate, py::int_(0), Py_LE))
    qalix::raise(PyExc_ValueError, "sample_rate must be > 0");
  // A Q of zero, below zero or not finite designs no usable filter (a negative Q gives an
  // unstable one whose features are infinite).
  if (!(std::isfinite(q) && q > 0)) qalix::raise(PyExc_ValueError, "qfactor must be a finite number > 0");
  self.attr("sample_rate") = sample_rate;
  // qfactor and sim_time_s are stored as Python floats, so later reads give floats whatever number
  // type was passed.
  self.attr("qfactor") = py::float_(q);
  self.attr("sim_time_s") = py::float_(sim_time);

  const py::object rate = self.attr("sample_rate");
  // Nyquist is half the sample rate: 16000 Hz gives 8000.0.
  const double nyq = py::float_(qalix::num::div(rate, py::float_(2.0))).cast<double>();
  py::list kept;
  for (auto f : center_frequencies_hz) {
    py::object value = qalix::num::to_float(f);
    const double hz = value.cast<double>();
    // Only frequencies strictly between 0 and Nyquist, with a 1e-12 Hz margin, are kept. At 16000
    // Hz the thirteen Mirel frequencies up to 5835 Hz stay, and 8106, 11460 and 15900 Hz are
    // dropped.
    if (hz > 1e-12 && hz < nyq - 1e-12) kept.append(value);
  }
  if (kept.empty())
    qalix::raise(PyExc_ValueError, "No valid center frequencies for sample_rate=" + qalix::str(rate) +
                                       ". Nyquist=" + format(py::float_(nyq), ".1f") +
                                       "Hz. Please lower frequencies or increase sample rate.");
  // Only the kept frequencies are stored, as floats and in input order. Their count is the feature
  // count F, and sos_bank[i] belongs to center_frequencies_hz[i].
  self.attr("center_frequencies_hz") = kept;
  py::list bank;
  // The list is attached before it is filled. The attribute refers to this same list, so it ends
  // with one entry per kept frequency.
  self.attr("sos_bank") = bank;
  py::object iirpeak = global("iirpeak"), tf2sos = global("tf2sos");
  const py::object own_q = self.attr("qfactor");
  for (auto f : kept) {
    // w0 is the centre as a fraction of Nyquist, the unit iirpeak takes when no sampling rate is
    // passed: 1049 Hz at 16000 Hz gives 0.131125.
    const double w0 = f.cast<double>() / nyq;
    py::tuple ba = iirpeak(w0, own_q);
    // tf2sos turns the peak filter's (b, a) into the second-order sections that read_sos_bank
    // later checks.
    bank.append(tf2sos(ba[0], ba[1]));
  }
}

// ------------------------------------------------------------------ pool workers

void init_worker(py::handle sample_rate, py::handle sim_time_s, py::handle qfactor,
                 py::handle freq_list, py::handle target_len) {
  const std::string qualname = "_init_worker_filterbank";
  // Runs once in each pool process before its tasks. It receives the generator's rate, bin time, Q
  // and frequency set, so every worker rebuilds the same bank as the main process.
  const double sim_time = qalix::real_argument(sim_time_s, qualname, "sim_time_s");
  const double q = qalix::real_argument(qfactor, qualname, "qfactor");
  qalix::require_int(sample_rate, "sample_rate");
  qalix::require_int(target_len, "target_len");
  py::object fb = global("MirelLogFilterbank")(
      py::arg("center_frequencies_hz") = freq_list, py::arg("sample_rate") = sample_rate,
      py::arg("qfactor") = q, py::arg("sim_time_s") = sim_time);
  // Both values become module globals of this process, where worker_task reads them; the main
  // process keeps its None values.
  py::dict g = qalix::module_namespace().dict();
  g["_WORKER_FILT"] = fb;
  // The round trip through int64 makes a target_len beyond 64 bits raise here rather than in a
  // task.
  g["_WORKER_TARGET_LEN"] = py::int_(as_int64(target_len));
}

// Pads or trims the item's waveform (its last element) and filters it with the worker's
// own filterbank; the names before it come back unchanged, the features in its place.
py::tuple worker_task(py::handle item, size_t n_items) {
  py::object filt = global("_WORKER_FILT");
  py::object target_len = global("_WORKER_TARGET_LEN");
  // Both globals stay None unless _init_worker_filterbank ran in this process, so a task run
  // outside the pool fails here instead of calling None.
  qalix::check_assert(!filt.is_none() && !target_len.is_none());
  // unpack takes exactly n_items entries: 2 for classification and 3 for regression.
  std::vector<py::object> parts = qalix::unpack(item, n_items);
  // Fitting every waveform to target_len gives every recording the same frame count, target_len //
  // bin.
  py::object y2 = global("pad_or_trim_1d")(parts.back(), target_len);
  parts.back() = filt(y2);
  py::tuple out(n_items);
  for (size_t i = 0; i < n_items; ++i) out[i] = parts[i];
  return out;
}

// ------------------------------------------------------------------ the data generator

void datagen_init(py::handle self, py::handle data_parent, py::handle sample_rate,
                  py::handle recording_duration_s, py::handle sim_time_s, py::handle dataloader_config,
                  py::handle task, py::handle return_layout, py::handle return_filename) {
  const std::string qualname = "QalixDataGen.__init__";
  qalix::require_str(data_parent, "data_parent");
  qalix::require_int(sample_rate, "sample_rate");
  const double duration = qalix::real_argument(recording_duration_s, qualname, "recording_duration_s");
  const double sim_time = qalix::real_argument(sim_time_s, qualname, "sim_time_s");
  qalix::require_str(return_layout, "return_layout");
  // return_filename is stored as its truth value, so any object is accepted.
  const bool names = qalix::truth(return_filename);
  self.attr("data_parent") = data_parent;
  // cfg is the module-level FilterConfig; its qfactor designs both the local filterbank and the
  // ones built in the workers.
  self.attr("cfg") = global("config");
  self.attr("dataloader_cfg") = dataloader_config;
  self.attr("task") = task;
  self.attr("return_layout") = return_layout;
  self.attr("sample_rate") = sample_rate;
  self.attr("sim_time_s") = py::float_(sim_time);
  self.attr("recording_duration_s") = py::float_(duration);
  // None marks a cache as not prepared. dataloaders calls prepare while the task's cache is None,
  // and prepare fills one cache and clears the other.
  self.attr("_data_by_class") = py::none();
  self.attr("_pairs") = py::none();
  self.attr("return_filename") = py::bool_(names);
  self.attr("_filenames_by_class") = py::none();
}

py::object make_filterbank(py::handle self) {
  // The name picks an entry of HW_FREQS; a name that is not there raises KeyError from the dict
  // lookup.
  py::object name = self.attr("dataloader_cfg").attr("_freq_set_name");
  py::object freqs = global("HW_FREQS")[name];
  py::object rate = self.attr("sample_rate");
  py::object fb = global("MirelLogFilterbank")(
      py::arg("center_frequencies_hz") = freqs, py::arg("sample_rate") = rate,
      py::arg("qfactor") = self.attr("cfg").attr("qfactor"),
      py::arg("sim_time_s") = self.attr("sim_time_s"));
  // Counts kept frequencies against the full set. The warning is logged on every build, even when
  // nothing was dropped.
  const size_t kept = py::len(fb.attr("center_frequencies_hz"));
  const size_t total = py::len(global("HW_FREQS")[name]);
  // The Nyquist in the message is the rate divided by 2 in Python arithmetic, e.g. 8000.0 for
  // 16000.
  global("logging").attr("warning")(
      "Using " + std::to_string(kept) + " valid freqs out of " + std::to_string(total) + " for sr=" +
      qalix::str(rate) + "Hz (Nyquist=" + format(qalix::num::div(rate, py::int_(2)), ".1f") + "Hz).");
  return fb;
}

// What one preparation computes before it looks at the task.
struct Plan {
  // target_len is the sample count each recording is fitted to. freq_list is the unfiltered set
  // handed to worker initializers, whose own filterbanks drop out-of-range frequencies again.
  py::object target_len, freq_list, filterbank;
  // n_filters and n_frames are F and T of every recording's features and size the classification
  // arrays.
  int64_t n_filters = 0, n_frames = 0;
  bool use_pool = false;
  // chunksize is set only when the pool is used; the serial path never reads it.
  py::object workers, chunksize;
};

// The recordings' features, in item order: in a pool of worker processes (each with its
// own filterbank) or here, one after another.
py::list filter_items(py::handle self, const Plan& plan, py::list items, const char* task,
                      const std::string& desc) {
  py::list results;
  if (plan.use_pool) {
    // The local filterbank is not sent to the workers. Each worker process builds its own by
    // running _init_worker_filterbank once with these arguments.
    py::object pool = global("ProcessPoolExecutor")(
        py::arg("max_workers") = plan.workers, py::arg("initializer") = global("_init_worker_filterbank"),
        py::arg("initargs") = py::make_tuple(self.attr("sample_rate"), self.attr("sim_time_s"),
                                             self.attr("cfg").attr("qfactor"), plan.freq_list,
                                             plan.target_len));
    // Leaving the with-block shuts the pool down and waits for its workers, also when a task
    // raised.
    qalix::with_block(pool, [&](py::handle) {
      // Executor.map yields results in item order however the workers finish, handing chunksize
      // items to a worker at a time.
      py::object mapped = pool.attr("map")(global(task), items, py::arg("chunksize") = plan.chunksize);
      py::object bar = global("tqdm")(mapped, py::arg("total") = py::len(items), py::arg("desc") = desc,
                                      py::arg("leave") = true);
      // Draining the progress bar into a list is where results are awaited and any worker
      // exception is raised.
      results = builtin("list")(bar);
    });
    return results;
  }
  py::object pad = global("pad_or_trim_1d");
  // The serial path does in this process what worker_task does in a worker, using the generator's
  // own filterbank, so both paths give the same tuples.
  for (auto item : tqdm(items, desc, true)) {
    py::tuple parts = builtin("tuple")(item);
    const size_t last = py::len(parts) - 1;
    py::tuple out(last + 1);
    // Every element before the last, the names, is copied unchanged.
    for (size_t i = 0; i < last; ++i) out[i] = parts[i];
    out[last] = plan.filterbank(pad(parts[last], plan.target_len));
    results.append(out);
  }
  return results;
}

py::object prepare_classification(py::handle self, const Plan& plan) {
  py::object np = global("np");
  py::object torch = global("torch");
  // Per class, the loader returns (relative name, waveform) pairs resampled to the generator's
  // sample rate.
  py::dict loaded = global("load_wavs_by_class_with_names")(self.attr("data_parent"),
                                                             py::arg("target_sr") = self.attr("sample_rate"));
  py::dict data, names;
  // Classes are walked in sorted name order, which fixes the key order of both dicts below.
  for (auto class_name : builtin("sorted")(loaded.attr("keys")())) {
    py::list items = builtin("list")(loaded[class_name]);
    const size_t n = py::len(items);
    // A class with no recordings gets no entry in either dict.
    if (n == 0) continue;
    py::list results = filter_items(self, plan, items, "_worker_classification_one",
                                    "Filtering " + qalix::str(class_name));
    // Each class gets one float32 array [recordings, F, T]. Assigning a recording needs features
    // of shape [F, T], which holds since every waveform was fitted to target_len.
    py::object arr = np.attr("empty")(py::make_tuple(n, plan.n_filters, plan.n_frames),
                                      py::arg("dtype") = np.attr("float32"));
    py::list files;
    for (size_t i = 0; i < n; ++i) {
      std::vector<py::object> r = qalix::unpack(results[i], 2);
      arr[py::int_(i)] = r[1];
      files.append(r[0]);
    }
    // from_numpy shares the array's memory with the tensor instead of copying it.
    data[class_name] = torch.attr("from_numpy")(arr);
    names[class_name] = files;
  }
  self.attr("_data_by_class") = data;
  self.attr("_filenames_by_class") = names;
  // Only the classification caches stay set, so the regression path reprepares if the task is
  // switched.
  self.attr("_pairs") = py::none();
  return std::move(data);
}

py::object prepare_regression(py::handle self, const Plan& plan) {
  py::object path = global("os").attr("path");
  py::object root = self.attr("data_parent");
  // Recordings come from data_parent/wavs and targets from data_parent/target, matched by stem.
  py::object wavs = path.attr("join")(root, "wavs");
  py::object targets = path.attr("join")(root, "target");
  py::list items = global("load_wavs_flat_with_names")(wavs, py::arg("target_sr") = self.attr("sample_rate"));
  // Each result is (stem, file name, features [F, T]).
  py::list results = filter_items(self, plan, items, "_worker_regression_one", "Filtering (regression)");
  py::object torch = global("torch");
  const py::object layout = self.attr("return_layout");
  const bool with_name = qalix::truth(self.attr("return_filename"));
  py::list pairs;
  for (auto result : results) {
    std::vector<py::object> r = qalix::unpack(result, 3);
    py::object x = torch.attr("from_numpy")(r[2]).attr("float")();
    // "TF" transposes to [T, F] in contiguous memory and "FT" keeps [F, T]. Any other layout
    // raises at the first recording, so an empty folder returns no pairs without checking it.
    if (qalix::num::compare(layout, py::str("TF"), Py_EQ))
      x = x.attr("t")().attr("contiguous")();
    else if (!qalix::num::compare(layout, py::str("FT"), Py_EQ))
      qalix::raise(PyExc_ValueError, kBadLayout);
    // The target <target>/<stem>.pt is cast to float32 and its time length checked against x under
    // the same layout.
    py::object y = global("load_target_tensor")(targets, r[0]).attr("float")();
    global("validate_regression_target_shape")(py::arg("stem") = r[0], py::arg("x") = x,
                                               py::arg("y_target") = y,
                                               py::arg("return_layout") = layout);
    // The third element is the file name, not the stem.
    pairs.append(with_name ? py::object(py::make_tuple(x, y, r[1])) : py::object(py::make_tuple(x, y)));
  }
  self.attr("_pairs") = pairs;
  self.attr("_data_by_class") = py::none();
  return std::move(pairs);
}

py::object prepare(py::handle self) {
  py::object duration = self.attr("recording_duration_s");
  py::object rate = self.attr("sample_rate");
  py::object cfg = self.attr("dataloader_cfg");
  // A negative length would cut every recording from its end instead of fitting it.
  if (qalix::num::compare(duration, py::int_(0), Py_LT))
    qalix::raise(PyExc_ValueError, "recording_duration_s must be >= 0, got " + qalix::str(duration));
  Plan plan;
  // 1.0 s at 16000 Hz gives 16000 samples. A duration of 0 gives 0, so every recording becomes
  // empty and has no frames.
  plan.target_len = py::int_(rounded_product("QalixDataGen.prepare", duration, "recording_duration_s", rate, "sample_rate"));
  plan.freq_list = global("HW_FREQS")[cfg.attr("_freq_set_name")];
  // With sim_time_s 0.001 at 16000 Hz, bin is 16 and n_frames is 16000 // 16 = 1000, matching what
  // each filterbank call produces.
  const int64_t bin = rounded_product("QalixDataGen.prepare", self.attr("sim_time_s"), "sim_time_s", rate, "sample_rate");
  if (bin <= 0) qalix::raise(PyExc_ValueError, kBinTooSmall);
  plan.n_frames = as_int64(plan.target_len) / bin;
  // Called through the instance attribute, so the filterbank and its frequency warning are built
  // once per prepare.
  plan.filterbank = self.attr("_make_filterbank")();
  // F counts only the frequencies the bank kept, not the whole set.
  plan.n_filters = static_cast<int64_t>(py::len(plan.filterbank.attr("center_frequencies_hz")));
  plan.workers = py::int_(cfg.attr("preprocess_num_workers"));
  // The pool is used only for more than one worker. The default worker count is os.cpu_count(), so
  // the pool runs on any machine reporting more than one CPU.
  plan.use_pool = qalix::num::compare(plan.workers, py::int_(1), Py_GT);
  if (plan.use_pool) plan.chunksize = py::int_(cfg.attr("preprocess_chunksize"));
  py::object task = self.attr("task");
  // The task is checked only after the filterbank is built, so an unknown task raises after that
  // work and its warning.
  if (qalix::num::compare(task, py::str("classification"), Py_EQ)) return prepare_classification(self, plan);
  if (qalix::num::compare(task, py::str("regression"), Py_EQ)) return prepare_regression(self, plan);
  qalix::raise(PyExc_ValueError, "task must be 'classification' or 'regression'");
}

// ------------------------------------------------------------------ loaders

// QalixDataloaderConfig.__post_init__: the first failing check raises.
void config_check(py::handle self) {
  using qalix::num::compare;
  const py::float_ zero(0.0), one(1.0);
  const py::int_ none(0);
  // Each fraction must lie in [0, 1], bounds included. A NaN fails both comparisons and raises as
  // well.
  for (const char* name : {"val_split", "test_split"}) {
    py::object v = self.attr(name);
    if (!(compare(zero, v, Py_LE) && compare(v, one, Py_LE)))
      qalix::raise(PyExc_ValueError, std::string(name) + " must be in [0, 1]");
  }
  const std::pair<const char*, const char*> counts[] = {
      {"batch_size", "batch_size must be positive and different from 0"},
      {"num_workers", "num_workers must be positive and different from 0"},
      {"preprocess_num_workers", "preprocess_num_workers must be >= 1"},
      {"preprocess_chunksize", "preprocess_chunksize must be >= 1"}};
  // Each count is compared with 0, so any value of 0 or less raises that field's message. The
  // checks run in the listed order, after the fractions.
  for (const auto& [name, message] : counts)
    if (compare(self.attr(name), none, Py_LE)) qalix::raise(PyExc_ValueError, message);
}

// The loader of one split: its dataset (classification or regression) over the prepared
// data, in a DataLoader with the record's batch size, workers and pinned memory.
py::object make_loader(py::handle self, bool classification, py::handle split, py::handle shuffle) {
  // The split must be a str; the dataset decides which names it accepts.
  qalix::require_str(split, "split");
  py::object cfg = self.attr("dataloader_cfg");
  py::object dataset;
  if (classification) {
    const bool names = qalix::truth(self.attr("return_filename"));
    // Filenames reach the dataset only when return_filename is true; otherwise None is passed.
    dataset = global("QalixClassificationDataset")(
        py::arg("data_by_class") = self.attr("_data_by_class"), py::arg("split") = split,
        py::arg("val_split") = cfg.attr("val_split"), py::arg("test_split") = cfg.attr("test_split"),
        py::arg("random_state") = cfg.attr("random_state"),
        py::arg("return_layout") = self.attr("return_layout"),
        py::arg("filenames_by_class") = names ? self.attr("_filenames_by_class") : py::object(py::none()),
        py::arg("return_filename") = self.attr("return_filename"));
  } else {
    dataset = global("QalixRegressionDataset")(
        py::arg("pairs") = self.attr("_pairs"), py::arg("split") = split,
        py::arg("val_split") = cfg.attr("val_split"), py::arg("test_split") = cfg.attr("test_split"),
        py::arg("random_state") = cfg.attr("random_state"),
        py::arg("return_filename") = self.attr("return_filename"));
  }
  // batch_size and num_workers go through int(). drop_last false keeps a final smaller batch.
  return global("DataLoader")(dataset, py::arg("batch_size") = qalix::num::to_int(cfg.attr("batch_size")),
                              py::arg("shuffle") = shuffle,
                              py::arg("num_workers") = qalix::num::to_int(cfg.attr("num_workers")),
                              py::arg("pin_memory") = py::bool_(qalix::truth(cfg.attr("_pin_memory"))),
                              py::arg("drop_last") = false);
}

py::dict dataloaders(py::handle self) {
  // Any task other than "classification" is served from the regression pairs.
  const bool classification = qalix::num::compare(self.attr("task"), py::str("classification"), Py_EQ);
  const char* data = classification ? "_data_by_class" : "_pairs";
  // prepare runs only while the task's cache is None, so later calls reuse the features already
  // computed.
  if (self.attr(data).is_none()) self.attr("prepare")();
  // Stops when prepare returned without filling this task's cache.
  qalix::check_assert(!self.attr(data).is_none());
  py::dict loaders;
  loaders["train"] = make_loader(self, classification, py::str("train"),
                                 self.attr("dataloader_cfg").attr("shuffle_train"));
  // The validation and test loaders never shuffle; only train follows shuffle_train.
  loaders["val"] = make_loader(self, classification, py::str("val"), py::bool_(false));
  py::object test = self.attr("dataloader_cfg").attr("test_split");
  // A test loader exists only for a test_split above 0, so a test_split of 0 leaves the "test" key
  // out.
  if (qalix::truth(test) && qalix::num::compare(test, py::int_(0), Py_GT))
    loaders["test"] = make_loader(self, classification, py::str("test"), py::bool_(false));
  return loaders;
}

}  // namespace

QALIX_MODULE(QalixDatagen, m) {
  m.doc() =
      "Audio feature generation: recordings to Mirel log-filterbank features and data loaders.";
  // The module namespace: the imports and tables below become the globals that the functions above
  // look up by name.
  py::dict g = m.attr("__dict__");

  // Imports.
  qalix::import_as(m, "os");
  qalix::import_as(m, "logging");
  qalix::from_import(m, "dataclasses", {"dataclass"});
  qalix::from_import(m, "typing", {"Dict", "List", "Literal", "Optional", "Tuple"});
  qalix::from_import(m, "concurrent.futures", {"ProcessPoolExecutor"});
  qalix::import_as(m, "numpy", "np");
  qalix::import_as(m, "torch");
  qalix::from_import(m, "torch.utils.data", {"DataLoader"});
  qalix::import_as(m, "librosa");
  qalix::import_as(m, "soundfile", "sf");
  qalix::from_import(m, "scipy.signal", {"sosfilt", "iirpeak", "tf2sos"});
  qalix::from_import(m, "tqdm.auto", {"tqdm"});
  qalix::from_import(m, "qalixsdk.data.qalix_dataset",
                     {"QalixClassificationDataset", "QalixRegressionDataset"});

  // Logging is configured at import, at WARNING with a level-name prefix, so the frequency warning
  // is shown.
  qalix::basic_config(qalix::WARNING, "%(levelname)s:%(message)s");

  // Maps soundfile PCM subtype names to their sample bit depth.
  py::dict bits;
  bits["PCM_S8"] = 8;
  bits["PCM_U8"] = 8;
  bits["PCM_16"] = 16;
  bits["PCM_24"] = 24;
  bits["PCM_32"] = 32;
  g["PCM_SUBTYPE_TO_BITS"] = bits;

  py::dict frozen;
  frozen["frozen"] = true;
  // Frozen, so a FilterConfig's qfactor cannot be reassigned after creation.
  qalix::make_dataclass(m, "FilterConfig", {{"qfactor", "float", py::float_(2.0)}},
                        "Quality factor Q of every peak filter of the generator's filterbank.",
                        py::dict(), frozen);
  py::dict checked_ns;
  // __post_init__ runs config_check after the generated __init__, so an invalid config raises at
  // construction.
  checked_ns["__post_init__"] = qalix::function_object(
      m, "QalixDataloaderConfig.", "__post_init__(self) -> None", &config_check,
      "Raise ValueError for a fraction outside [0, 1] or a count of 0 or less.");
  py::object cpus = g["os"].attr("cpu_count")();
  // os.cpu_count() may return None. That case, like a count of 0, falls back to 1 preprocessing
  // worker, which disables the pool.
  const int64_t n_cpus = cpus.is_none() ? 0 : cpus.cast<int64_t>();
  qalix::make_dataclass(
      m, "QalixDataloaderConfig",
      {{"batch_size", "int"},
       {"val_split", "float"},
       {"test_split", "float"},
       {"shuffle_train", "bool"},
       {"num_workers", "int", py::int_(4)},
       {"random_state", "int", py::int_(42)},
       {"_pin_memory", "bool", py::bool_(true)},
       {"_freq_set_name", "str", py::str("mirel")},
       {"preprocess_num_workers", "int", py::int_(std::max<int64_t>(1, n_cpus > 0 ? n_cpus : 1))},
       {"preprocess_chunksize", "int", py::int_(8)}},
      "Settings of the splits, the data loaders and the preprocessing pool.", checked_ns, frozen);
  // The module's single FilterConfig, stored by each QalixDataGen as cfg at construction. Its
  // qfactor is 2.0 unless replaced.
  g["config"] = g["FilterConfig"]();

  py::list mirel;
  // The Mirel centre frequencies in Hz, ascending. At 44100 Hz (Nyquist 22050) all 16 are kept.
  for (double f : {97.6, 142.3, 191.5, 266.1, 380.6, 528.7, 754.3, 1049.0, 1494.0, 2081.0, 2960.0,
                   4117.0, 5835.0, 8106.0, 11460.0, 15900.0})
    mirel.append(f);
  py::dict freqs;
  freqs["mirel"] = mirel;
  g["HW_FREQS"] = freqs;

  qalix::def(m, "load_wavs_by_class_with_names(data_folder: str, target_sr: int = 16000) -> "
                "Dict[str, List[Tuple[str, np.ndarray]]]",
             &load_by_class,
             "Every '.wav' recording of every class folder under data_folder, per class in\n"
             "code-point order of the names: {class: [(\"class/file\", float32 mono samples at\n"
             "target_sr)]}, PCM subtypes scaled to their integer range. Classes without\n"
             "recordings are left out.");
  qalix::def(m, "pad_or_trim_1d(y: np.ndarray, target_len: int) -> np.ndarray", &pad_or_trim,
             "y brought to target_len samples: y itself when it has that length, zeros appended\n"
             "at the end when shorter, its first target_len samples (a view) when longer.");
  qalix::def(m, "load_wavs_flat_with_names(wavs_folder: str, target_sr: int = 16000) -> "
                "List[Tuple[str, str, np.ndarray]]",
             &load_flat,
             "Every '.wav' recording of one folder, in code-point order of the names: (stem, file\n"
             "name, float32 mono samples at target_sr), decoded as the class-folder loader does.");
  qalix::def(m, "load_target_tensor(target_folder: str, stem: str) -> torch.Tensor", &load_target,
             "The regression target <target_folder>/<stem>.pt, read on the CPU in PyTorch's\n"
             "weights-only mode; it must hold one tensor.");
  qalix::def(m, "validate_regression_target_shape(*, stem: str, x: torch.Tensor, y_target: torch.Tensor, "
                "return_layout: str) -> None",
             &validate_target,
             "ValueError unless y_target has the time length T of the features x: [T] or [T, C]\n"
             "under \"TF\" (x is [T, F]), [T] or [C, T] under \"FT\" (x is [F, T]).");

  qalix::Class fb(m, "MirelLogFilterbank", py::make_tuple(builtin("object")),
                  "Bank of second-order IIR peak filters, one per centre frequency below the\n"
                  "Nyquist frequency; a call turns one recording into log(1 + y^2) features\n"
                  "averaged over bins of sim_time_s seconds, float32 [F, T].");
  fb.def("__init__(self, center_frequencies_hz, sample_rate: int = 16000, qfactor: float = 2.0, "
         "sim_time_s: float = 0.001, drop_out_of_range: bool = True, warn: bool = True)",
         &filterbank_init)
      .def("__call__(self, audio_1d: np.ndarray) -> np.ndarray", &filterbank_call,
           "Features of one recording (any real dtype, shaped (N,), (1, N) or (N, 1)): row i\n"
           "holds, per whole bin of round(sim_time_s * sample_rate) samples, the mean of\n"
           "float32(log(y^2 + 1)), y the output of sos_bank[i] from rest. A partial last bin\n"
           "is dropped. The filtering takes subnormal numbers (samples, filter states) as 0,\n"
           "which leaves the features of audio at ordinary magnitudes unchanged.");

  qalix::def(m, "_set_flush_subnormals(enabled: bool) -> bool",
             [](py::handle enabled) {
               // Only the objects True and False are accepted; 1 and 0 are refused.
               qalix::require_exact(enabled, "enabled", &PyBool_Type);
               return mirel::set_flush_subnormals(enabled.ptr() == Py_True);
             },
             "Whether the filterbank's kernel flushes subnormal numbers to zero while it runs\n"
             "(on by default; off only to time or compare the arithmetic without it), for this\n"
             "process. Returns the previous setting.");

  g["TaskType"] = g["Literal"][py::make_tuple("classification", "regression")];
  // Both are None in the main process. _init_worker_filterbank sets them in each worker, and
  // worker_task refuses to run without them.
  g["_WORKER_FILT"] = py::none();
  g["_WORKER_TARGET_LEN"] = py::none();

  qalix::def(m, "_init_worker_filterbank(sample_rate: int, sim_time_s: float, qfactor: float, "
                "freq_list: List[float], target_len: int) -> None",
             &init_worker,
             "Pool initializer: this process's own filterbank and target length, in the module\n"
             "globals _WORKER_FILT and _WORKER_TARGET_LEN.");
  qalix::def(m, "_worker_classification_one(item: Tuple[str, np.ndarray]) -> Tuple[str, np.ndarray]",
             [](py::handle item) { return worker_task(item, 2); },
             "Pool task: (relative name, waveform) -> (relative name, features [F, T]).");
  qalix::def(m, "_worker_regression_one(item: Tuple[str, str, np.ndarray]) -> "
                "Tuple[str, str, np.ndarray]",
             [](py::handle item) { return worker_task(item, 3); },
             "Pool task: (stem, file name, waveform) -> (stem, file name, features [F, T]).");

  qalix::Class gen(m, "QalixDataGen", py::make_tuple(builtin("object")),
                   "Feature generator: loads the recordings under data_parent, pads or trims them\n"
                   "to recording_duration_s, filters them with the Mirel filterbank in bins of\n"
                   "sim_time_s and serves them as data loaders.");
  // The constructor only stores settings and empty caches. Loading and filtering wait for prepare
  // or dataloaders.
  gen.def("__init__(self, data_parent: str, sample_rate: int, recording_duration_s: float, "
          "sim_time_s: float, dataloader_config: QalixDataloaderConfig, "
          "task: TaskType = 'classification', return_layout: str = 'TF', "
          "return_filename: bool = False)",
          &datagen_init)
      .def("_make_filterbank(self) -> MirelLogFilterbank", &make_filterbank,
           "The generator's filterbank; logs how many centre frequencies it kept.")
      .def("prepare(self)", &prepare,
           "Load, fit and filter every recording and keep the features: {class: float32 [N, F,\n"
           "T]} for classification, [(x, y[, file name])] for regression. Returns them.")
      .def("dataloaders(self) -> Dict[str, DataLoader]", &dataloaders,
           "{\"train\", \"val\"[, \"test\"]: DataLoader}: one dataset per split over the prepared\n"
           "features (prepared first when missing); \"test\" only when test_split > 0.");
}
