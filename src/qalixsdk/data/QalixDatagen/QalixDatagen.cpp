// Audio feature generation: folders of recordings become Mirel log-filterbank features
// (a bank of second-order peak filters emulating the chip's analog frontend, log(1 + y^2)
// averaged over time bins) and PyTorch data loaders.
//
// The filter design is SciPy's (iirpeak, tf2sos); recordings are read by soundfile
// (subtype) and librosa (decoding, resampling).  The per-recording filtering is one typed
// kernel below: it runs without the GIL and on one thread, since the preparation's
// parallelism is its process pool.
#include "qalix/flow.h"
#include "qalix/native.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstring>

namespace py = pybind11;
using qalix::global;

namespace {

const char* const kBinTooSmall = "sim_time_s too small -> bin_samples <= 0";
const char* const kBadLayout = "return_layout must be 'TF' or 'FT'";

py::object builtin(const char* name) {
  static py::module_* builtins = new py::module_(py::module_::import("builtins"));
  return builtins->attr(name);
}

int64_t as_int64(py::handle o) {
  const long long v = PyLong_AsLongLong(o.ptr());
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// int(round(a * b)) for the floating-point product of two settings (a duration and a
// sample rate).
int64_t rounded_product(const char* context, py::handle a, const char* a_name, py::handle b,
                        const char* b_name) {
  return qalix::round_half_even(qalix::real_argument(a, context, a_name) *
                                qalix::real_argument(b, context, b_name));
}

using qalix::format;

std::string shape_text(py::handle tensor) {
  return qalix::str(builtin("tuple")(tensor.attr("shape")));
}

// ------------------------------------------------------------------ the filterbank kernel
//
// Bands are filtered eight at a time, one per lane of a vector of doubles: every lane runs
// its band's cascade with exactly the operations, in the order, that the band alone would
// take, so lanes only add throughput (each recurrence is sequential in time).  The kernel
// is compiled for AVX-512, AVX2 and the baseline instruction set and picks one at load
// time.  Multiply-adds stay separate roundings (no contraction into fused operations).

#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")

constexpr int kLanes = 8;
constexpr int kMaxGroups = 2;       // bands per chunk: kMaxGroups * kLanes
constexpr int64_t kBlock = 64;      // samples filtered before their logarithms are taken
typedef double vd __attribute__((vector_size(8 * kLanes), aligned(8)));
typedef int64_t vl __attribute__((vector_size(8 * kLanes), aligned(8)));
typedef uint64_t vu __attribute__((vector_size(8 * kLanes), aligned(8)));
typedef float vf __attribute__((vector_size(4 * kLanes), aligned(4)));

// One band: a cascade of second-order sections, each row b0 b1 b2 a0 a1 a2 (a0 = 1).
struct Band {
  std::vector<double> coef;
  int64_t sections = 0;
};

// NumPy's pairwise summation of float32 values (the order of its reductions along a
// contiguous axis), in every lane: a[i] holds element i of each lane's sequence.  A bin
// mean therefore equals NumPy's mean of the same values.
// (The sum is stored through `out`: vectors are never passed by value between functions,
// whose calling conventions differ between the kernel's instruction-set variants.)
void pairwise_sum(const vf* a, int64_t n, vf* out) {
  if (n < 8) {
    vf res = {};
    for (int64_t i = 0; i < n; ++i) res += a[i];
    *out = res;
    return;
  }
  if (n <= 128) {
    vf r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j];
    int64_t i = 8;
    for (; i < n - (n % 8); i += 8)
      for (int j = 0; j < 8; ++j) r[j] += a[i + j];
    vf res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    *out = res;
    return;
  }
  int64_t n2 = n / 2;
  n2 -= n2 % 8;
  vf left, right;
  pairwise_sum(a, n2, &left);
  pairwise_sum(a + n2, n - n2, &right);
  *out = left + right;
}

// The natural logarithm of w >= 1 in every lane, within one unit in the last place of a
// double (NaN and infinity pass through, as the logarithm leaves them): w = 2^k m with m
// in [sqrt(2)/2, sqrt(2)), log(m) = 2 atanh(s) with s = (m - 1) / (m + 1), summed as
// polynomials in s^2 with the classic minimax coefficients.
__attribute__((always_inline)) inline vd log_ge1(vd w) {
  const vu bits = reinterpret_cast<const vu&>(w);
  const vu k = (bits - 0x3fe6a09e00000000ULL) >> 52;  // w >= 1: k >= 0
  const vu mbits = bits - (k << 52);
  const vd m = reinterpret_cast<const vd&>(mbits);
  const vu kbits = k + 0x4330000000000000ULL;  // the double 2^52 + k
  const vd dk = reinterpret_cast<const vd&>(kbits) - 4503599627370496.0;
  const vd f = m - 1.0;
  const vd s = f / (2.0 + f);
  const vd z = s * s, z2 = z * z;
  const vd t1 = z2 * (3.999999999940941908e-01 +
                      z2 * (2.222219843214978396e-01 + z2 * 1.531383769920937332e-01));
  const vd t2 = z * (6.666666666666735130e-01 +
                     z2 * (2.857142874366239149e-01 +
                           z2 * (1.818357216161805012e-01 + z2 * 1.479819860511658591e-01)));
  const vd r = t2 + t1;
  const vd hfsq = 0.5 * f * f;
  const vd out = dk * 6.93147180369123816490e-01 -
                 ((hfsq - (s * (hfsq + r) + dk * 1.90821492927058770002e-10)) - f);
  const vl finite = w <= 1.7976931348623157e308;
  const vl res = (reinterpret_cast<const vl&>(out) & finite) |
                 (reinterpret_cast<const vl&>(w) & ~finite);
  return reinterpret_cast<const vd&>(res);
}

__attribute__((always_inline)) inline vd load(const double* p) {
  vd v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}
__attribute__((always_inline)) inline void store(double* p, vd v) { std::memcpy(p, &v, sizeof(v)); }
__attribute__((always_inline)) inline vd splat(double x) { return vd{} + x; }

template <class T>
__attribute__((always_inline)) inline double sample(const char* x, int64_t stride, int64_t n) {
  T v;
  std::memcpy(&v, x + n * stride, sizeof(T));
  return static_cast<double>(v);
}

// Up to kMaxGroups * kLanes bands, kLanes per group, all with `sections` sections (a band
// with fewer is padded with pass-through sections b0 = a0 = 1, which return their input
// exactly).  coef[((s * 6 + j) * groups + g) * kLanes + lane].
struct Chunk {
  int bands = 0, groups = 0;
  int64_t sections = 0;
  std::vector<double> coef;
  float* rows[kMaxGroups * kLanes] = {};
};

// Every band of the chunk from rest: transposed direct form II in double (v = b0 u + z1;
// z1 = b1 u - a1 v + z2; z2 = b2 u - a2 v), each output compressed to float32(log(v * v
// + 1)), and the float32 mean of every bin of `bin` values into the band's row.
template <class T, int G>
__attribute__((target_clones("avx512f", "avx2", "default"))) void filter_chunk(
    const char* x, int64_t stride, int64_t n_frames, int64_t bin, const Chunk& ch, vf* logs,
    double* ybuf) {
  const int64_t ns = ch.sections;
  const vf count = vf{} + static_cast<float>(bin);
  auto coef = [&](int64_t s, int j, int g) {
    return load(&ch.coef[((s * 6 + j) * G + g) * kLanes]);
  };
  vd c[6][G], z1[G], z2[G];  // the single-section case keeps its state in registers
  for (int g = 0; g < G; ++g) {
    for (int j = 0; j < 6 && ns == 1; ++j) c[j][g] = coef(0, j, g);
    z1[g] = z2[g] = vd{};
  }
  std::vector<double> state(static_cast<size_t>(2 * ns * G * kLanes), 0.0);
  int64_t n = 0;
  for (int64_t t = 0; t < n_frames; ++t) {
    for (int64_t k0 = 0; k0 < bin; k0 += kBlock) {
      const int64_t nb = std::min(kBlock, bin - k0);
      for (int64_t j = 0; j < nb; ++j, ++n) {
        const vd xn = splat(sample<T>(x, stride, n));
        for (int g = 0; g < G; ++g) {
          vd u = xn;
          if (ns == 1) {
            const vd v = c[0][g] * u + z1[g];
            z1[g] = c[1][g] * u - c[4][g] * v + z2[g];
            z2[g] = c[2][g] * u - c[5][g] * v;
            u = v;
          } else {
            for (int64_t s = 0; s < ns; ++s) {
              double* zs1 = &state[((s * 2) * G + g) * kLanes];
              double* zs2 = &state[((s * 2 + 1) * G + g) * kLanes];
              const vd v = coef(s, 0, g) * u + load(zs1);
              store(zs1, coef(s, 1, g) * u - coef(s, 4, g) * v + load(zs2));
              store(zs2, coef(s, 2, g) * u - coef(s, 5, g) * v);
              u = v;
            }
          }
          store(ybuf + (j * G + g) * kLanes, u);
        }
      }
      for (int64_t j = 0; j < nb; ++j)
        for (int g = 0; g < G; ++g) {
          const vd y = load(ybuf + (j * G + g) * kLanes);
          logs[g * bin + k0 + j] = __builtin_convertvector(log_ge1(y * y + 1.0), vf);
        }
    }
    for (int g = 0; g < G; ++g) {
      vf sum;
      pairwise_sum(logs + g * bin, bin, &sum);
      const vf mean = sum / count;
      for (int l = 0; l < kLanes && g * kLanes + l < ch.bands; ++l) ch.rows[g * kLanes + l][t] = mean[l];
    }
  }
}

#pragma GCC pop_options

template <class T>
void filter_bank(const char* x, int64_t stride, int64_t n_frames, int64_t bin,
                 const std::vector<Band>& bands, float* out) {
  constexpr int per_chunk = kMaxGroups * kLanes;
  std::vector<float> log_store(static_cast<size_t>(per_chunk * bin));
  vf* logs = reinterpret_cast<vf*>(log_store.data());
  std::vector<double> ybuf(static_cast<size_t>(kBlock * per_chunk));
  for (size_t first = 0; first < bands.size(); first += per_chunk) {
    Chunk ch;
    ch.bands = static_cast<int>(std::min<size_t>(per_chunk, bands.size() - first));
    ch.groups = (ch.bands + kLanes - 1) / kLanes;
    for (int b = 0; b < ch.bands; ++b) {
      ch.sections = std::max(ch.sections, bands[first + b].sections);
      ch.rows[b] = out + (first + b) * n_frames;
    }
    const int G = ch.groups;
    ch.coef.assign(static_cast<size_t>(6 * ch.sections * G * kLanes), 0.0);
    for (int64_t s = 0; s < ch.sections; ++s)
      for (int j = 0; j < 6; ++j)
        for (int b = 0; b < G * kLanes; ++b) {
          const Band* band = b < ch.bands ? &bands[first + b] : nullptr;
          const bool own = band && s < band->sections;
          ch.coef[((s * 6 + j) * G + b / kLanes) * kLanes + b % kLanes] =
              own ? band->coef[6 * s + j] : (j == 0 || j == 3 ? 1.0 : 0.0);
        }
    if (G == 1)
      filter_chunk<T, 1>(x, stride, n_frames, bin, ch, logs, ybuf.data());
    else
      filter_chunk<T, 2>(x, stride, n_frames, bin, ch, logs, ybuf.data());
  }
}

using KernelFn = void (*)(const char*, int64_t, int64_t, int64_t, const std::vector<Band>&, float*);

// The kernel for a NumPy dtype of real samples (kind and item size), or null.
KernelFn kernel_for(char kind, int64_t size) {
  switch (kind) {
    case 'b':
      return &filter_bank<uint8_t>;
    case 'i':
      return size == 1 ? &filter_bank<int8_t>
             : size == 2 ? &filter_bank<int16_t>
             : size == 4 ? &filter_bank<int32_t>
             : size == 8 ? &filter_bank<int64_t>
                         : nullptr;
    case 'u':
      return size == 1 ? &filter_bank<uint8_t>
             : size == 2 ? &filter_bank<uint16_t>
             : size == 4 ? &filter_bank<uint32_t>
             : size == 8 ? &filter_bank<uint64_t>
                         : nullptr;
    case 'f':
      return size == 4 ? &filter_bank<float>
             : size == 8 ? &filter_bank<double>
             : size == sizeof(long double) ? &filter_bank<long double>
                                           : nullptr;
    default:
      return nullptr;
  }
}

// The bank's sections, checked band by band before anything is filtered.
std::vector<Band> read_sos_bank(const std::vector<py::object>& entries) {
  py::object np = global("np");
  std::vector<Band> bands;
  bands.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string where = "sos_bank[" + std::to_string(i) + "]: ";
    py::object arr;
    try {
      arr = np.attr("asarray")(entries[i]);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
      qalix::raise_from(e, PyExc_ValueError, where + "cannot be read as an sos array");
    }
    py::object dtype = arr.attr("dtype");
    const std::string kind = dtype.attr("kind").cast<std::string>();
    if (kind != "b" && kind != "i" && kind != "u" && kind != "f")
      qalix::raise(PyExc_ValueError,
                   where + "sos array must hold real numbers, got dtype " + qalix::str(dtype));
    auto sos = np.attr("ascontiguousarray")(arr, py::arg("dtype") = np.attr("float64"))
                   .cast<py::array_t<double, py::array::c_style>>();
    if (sos.ndim() != 2 || sos.shape(1) != 6 || sos.shape(0) < 1)
      qalix::raise(PyExc_ValueError, where + "sos array must be shape (n_sections, 6), n_sections >= 1, got shape " +
                                         qalix::str(sos.attr("shape")));
    Band band;
    band.sections = sos.shape(0);
    band.coef.assign(sos.data(), sos.data() + 6 * band.sections);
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
  py::object x = np.attr("asarray")(audio).attr("squeeze")();
  if (x.attr("ndim").cast<int64_t>() != 1)
    qalix::raise(PyExc_ValueError, "Expected 1D audio after squeeze().");
  py::object dtype = x.attr("dtype");
  const char kind = dtype.attr("kind").cast<std::string>()[0];
  const int64_t itemsize = dtype.attr("itemsize").cast<int64_t>();
  KernelFn kernel = kernel_for(kind, itemsize);
  if (kind == 'f' && itemsize == 2) {
    x = x.attr("astype")(np.attr("float32"));  // exact
    kernel = &filter_bank<float>;
  }
  if (!kernel)
    qalix::raise(PyExc_TypeError, "Expected real-valued audio samples, got dtype " + qalix::str(dtype));
  if (qalix::str(x.attr("dtype").attr("byteorder")) == ">")
    x = x.attr("astype")(x.attr("dtype").attr("newbyteorder")("="));

  const int64_t bin = rounded_product("MirelLogFilterbank.__call__", self.attr("sim_time_s"), "sim_time_s",
                                      self.attr("sample_rate"), "sample_rate");
  if (bin <= 0) qalix::raise(PyExc_ValueError, kBinTooSmall);
  const auto arr = py::reinterpret_borrow<py::array>(x);
  const int64_t n_samples = arr.shape(0);
  const int64_t n_frames = n_samples / bin;
  py::object bank = self.attr("sos_bank");
  if (n_frames <= 0)
    return np.attr("zeros")(py::make_tuple(py::len(bank), 0), np.attr("float32"));

  std::vector<py::object> entries;
  for (auto entry : bank) entries.push_back(py::reinterpret_borrow<py::object>(entry));
  const std::vector<Band> bands = read_sos_bank(entries);
  py::array_t<float, py::array::c_style> out(
      {static_cast<py::ssize_t>(bands.size()), static_cast<py::ssize_t>(n_frames)});
  const char* data = static_cast<const char*>(arr.data());
  const int64_t stride = arr.strides(0);
  float* dst = out.mutable_data();
  {
    py::gil_scoped_release nogil;
    kernel(data, stride, n_frames, bin, bands, dst);
  }
  return std::move(out);
}

// ------------------------------------------------------------------ filterbank design

void filterbank_init(py::handle self, py::handle center_frequencies_hz, py::handle sample_rate,
                     py::handle qfactor, py::handle sim_time_s, py::handle, py::handle) {
  const std::string qualname = "MirelLogFilterbank.__init__";
  qalix::require_exact(sample_rate, "sample_rate", &PyLong_Type);
  const double q = qalix::real_argument(qfactor, qualname, "qfactor");
  const double sim_time = qalix::real_argument(sim_time_s, qualname, "sim_time_s");
  if (sim_time <= 0) qalix::raise(PyExc_ValueError, "sim_time_s must be > 0");
  if (qalix::num::compare(sample_rate, py::int_(0), Py_LE))
    qalix::raise(PyExc_ValueError, "sample_rate must be > 0");
  // A Q of zero, below zero or not finite designs no usable filter (a negative Q gives an
  // unstable one whose features are infinite).
  if (!(std::isfinite(q) && q > 0)) qalix::raise(PyExc_ValueError, "qfactor must be a finite number > 0");
  self.attr("sample_rate") = sample_rate;
  self.attr("qfactor") = py::float_(q);
  self.attr("sim_time_s") = py::float_(sim_time);

  const py::object rate = self.attr("sample_rate");
  const double nyq = py::float_(qalix::num::div(rate, py::float_(2.0))).cast<double>();
  py::list kept;
  for (auto f : center_frequencies_hz) {
    py::object value = qalix::num::to_float(f);
    const double hz = value.cast<double>();
    if (hz > 1e-12 && hz < nyq - 1e-12) kept.append(value);
  }
  if (kept.empty())
    qalix::raise(PyExc_ValueError, "No valid center frequencies for sample_rate=" + qalix::str(rate) +
                                       ". Nyquist=" + format(py::float_(nyq), ".1f") +
                                       "Hz. Please lower frequencies or increase sample rate.");
  self.attr("center_frequencies_hz") = kept;
  py::list bank;
  self.attr("sos_bank") = bank;
  py::object iirpeak = global("iirpeak"), tf2sos = global("tf2sos");
  const py::object own_q = self.attr("qfactor");
  for (auto f : kept) {
    const double w0 = f.cast<double>() / nyq;
    py::tuple ba = iirpeak(w0, own_q);
    bank.append(tf2sos(ba[0], ba[1]));
  }
}

// ------------------------------------------------------------------ recordings

// One recording as the loaders deliver it: decoded and resampled to target_sr by librosa,
// channels averaged, scaled to the integer range of a listed PCM subtype, float32.
py::object decode_recording(py::handle path, py::handle target_sr) {
  py::object subtype = global("sf").attr("info")(path).attr("subtype");
  py::object bits = global("PCM_SUBTYPE_TO_BITS").attr("get")(subtype);
  py::object y = global("librosa").attr("load")(path, py::arg("sr") = target_sr,
                                                py::arg("mono") = false)[py::int_(0)];
  py::object np = global("np");
  if (y.attr("ndim").cast<int64_t>() > 1) y = np.attr("mean")(y, py::arg("axis") = 0);
  if (!bits.is_none() && qalix::truth(bits))
    y = qalix::num::mul(y, qalix::num::pow(py::int_(2), qalix::num::sub(bits, py::int_(1))));
  return y.attr("astype")(np.attr("float32"));
}

py::list sorted_entries(py::handle folder) {
  return builtin("sorted")(global("os").attr("listdir")(folder));
}

bool is_wav_name(py::handle name) {
  return qalix::truth(name.attr("lower")().attr("endswith")(".wav"));
}

py::object tqdm(py::handle iterable, const std::string& desc, bool leave) {
  return global("tqdm")(iterable, py::arg("desc") = desc, py::arg("leave") = leave);
}

py::dict load_by_class(py::handle data_folder, py::handle target_sr) {
  qalix::require_str(data_folder, "data_folder");
  qalix::require_int(target_sr, "target_sr");
  py::object path = global("os").attr("path");
  py::dict out;
  py::list classes;
  for (auto name : sorted_entries(data_folder))
    if (qalix::truth(path.attr("isdir")(path.attr("join")(data_folder, name)))) classes.append(name);
  for (auto class_name : tqdm(classes, "Classes (loading wavs)", true)) {
    py::object class_path = path.attr("join")(data_folder, class_name);
    py::list wavs;
    for (auto fn : sorted_entries(class_path))
      if (is_wav_name(fn)) wavs.append(fn);
    py::list pairs;
    const std::string cls = qalix::str(class_name);
    for (auto fn : tqdm(wavs, "Loading " + cls, false)) {
      py::object y = decode_recording(path.attr("join")(class_path, fn), target_sr);
      pairs.append(py::make_tuple(py::str(cls + "/" + qalix::str(fn)), y));
    }
    if (!pairs.empty()) out[class_name] = pairs;
  }
  if (out.empty()) qalix::raise(PyExc_ValueError, "No valid WAVs found under " + qalix::str(data_folder));
  return out;
}

py::list load_flat(py::handle wavs_folder, py::handle target_sr) {
  qalix::require_str(wavs_folder, "wavs_folder");
  qalix::require_int(target_sr, "target_sr");
  py::object path = global("os").attr("path");
  if (!qalix::truth(path.attr("isdir")(wavs_folder)))
    qalix::raise(PyExc_ValueError, "wavs folder not found: " + qalix::str(wavs_folder));
  py::list wavs;
  for (auto fn : sorted_entries(wavs_folder))
    if (is_wav_name(fn)) wavs.append(fn);
  if (wavs.empty()) qalix::raise(PyExc_ValueError, "No .wav files found in: " + qalix::str(wavs_folder));
  py::list items;
  for (auto fn : tqdm(wavs, "Loading wavs (regression)", true)) {
    py::object stem = path.attr("splitext")(fn)[py::int_(0)];
    py::object y = decode_recording(path.attr("join")(wavs_folder, fn), target_sr);
    items.append(py::make_tuple(stem, fn, y));
  }
  return items;
}

py::object load_target(py::handle target_folder, py::handle stem) {
  qalix::require_str(target_folder, "target_folder");
  qalix::require_str(stem, "stem");
  py::object path = global("os").attr("path");
  if (!qalix::truth(path.attr("isdir")(target_folder)))
    qalix::raise(PyExc_ValueError, "target folder not found: " + qalix::str(target_folder));
  py::object file = path.attr("join")(target_folder, qalix::num::add(stem, py::str(".pt")));
  if (!qalix::truth(path.attr("isfile")(file)))
    qalix::raise(PyExc_FileNotFoundError, "Missing target tensor for '" + qalix::str(stem) +
                                              "': expected " + qalix::str(file));
  // Weights-only: a target file is data and may not run code when it is read.
  py::object torch = global("torch");
  py::object y = torch.attr("load")(file, py::arg("map_location") = "cpu",
                                    py::arg("weights_only") = true);
  if (!qalix::truth(torch.attr("is_tensor")(y)))
    qalix::raise(PyExc_TypeError, "Target file " + qalix::str(file) +
                                      " did not contain a torch.Tensor (got " + qalix::type_text(y) + ")");
  return y;
}

py::object pad_or_trim(py::handle y, py::handle target_len) {
  qalix::require_int(target_len, "target_len");
  if (qalix::num::compare(target_len, py::int_(0), Py_LT))
    qalix::raise(PyExc_ValueError, "target_len must be >= 0, got " + qalix::str(target_len));
  py::object n = y.attr("shape")[py::int_(0)];
  if (qalix::num::compare(n, target_len, Py_EQ)) return py::reinterpret_borrow<py::object>(y);
  py::object slice = builtin("slice");
  if (qalix::num::compare(n, target_len, Py_LT)) {
    py::object out = global("np").attr("zeros")(target_len, py::arg("dtype") = y.attr("dtype"));
    out[slice(py::none(), n)] = y;
    return out;
  }
  return y[slice(py::none(), target_len)];
}

void validate_target(py::handle stem, py::handle x, py::handle y, py::handle layout) {
  qalix::require_str(stem, "stem");
  qalix::require_str(layout, "return_layout");
  const std::string lay = qalix::str(layout);
  if (lay != "TF" && lay != "FT") qalix::raise(PyExc_ValueError, kBadLayout);
  const bool tf = lay == "TF";
  if (x.attr("ndim").cast<int64_t>() != 2)
    qalix::raise(PyExc_ValueError, "x must be 2D for " + lay + " layout, got shape " + shape_text(x));
  py::object shape = x.attr("shape");
  py::object t = shape[py::int_(tf ? 0 : 1)];
  const int64_t y_dims = y.attr("ndim").cast<int64_t>();
  py::object y_shape = y.attr("shape");
  if (y_dims == 1 && qalix::num::compare(y_shape[py::int_(0)], t, Py_EQ)) return;
  if (y_dims == 2 && qalix::num::compare(y_shape[py::int_(tf ? 0 : 1)], t, Py_EQ)) return;
  const std::string expected = "(" + qalix::str(t) + ",)";
  qalix::raise(PyExc_ValueError,
               "Regression target time dimension mismatch for file '" + qalix::str(stem) + "'.\n" +
                   "  Feature shape: " + shape_text(x) + "\n" +
                   "  Target shape:  " + shape_text(y) + "\n" +
                   "  Expected target time dimension T = " + qalix::str(t) + ".\n" +
                   "  Valid target shapes are: " + expected + ".\n" +
                   "  Fix: ensure the target tensor has the same number of time bins as the features.");
}

// ------------------------------------------------------------------ pool workers

void init_worker(py::handle sample_rate, py::handle sim_time_s, py::handle qfactor,
                 py::handle freq_list, py::handle target_len) {
  const std::string qualname = "_init_worker_filterbank";
  const double sim_time = qalix::real_argument(sim_time_s, qualname, "sim_time_s");
  const double q = qalix::real_argument(qfactor, qualname, "qfactor");
  qalix::require_int(sample_rate, "sample_rate");
  qalix::require_int(target_len, "target_len");
  py::object fb = global("MirelLogFilterbank")(
      py::arg("center_frequencies_hz") = freq_list, py::arg("sample_rate") = sample_rate,
      py::arg("qfactor") = q, py::arg("sim_time_s") = sim_time);
  py::dict g = qalix::module_namespace().dict();
  g["_WORKER_FILT"] = fb;
  g["_WORKER_TARGET_LEN"] = py::int_(as_int64(target_len));
}

// Pads or trims the item's waveform (its last element) and filters it with the worker's
// own filterbank; the names before it come back unchanged, the features in its place.
py::tuple worker_task(py::handle item, size_t n_items) {
  py::object filt = global("_WORKER_FILT");
  py::object target_len = global("_WORKER_TARGET_LEN");
  qalix::check_assert(!filt.is_none() && !target_len.is_none());
  std::vector<py::object> parts = qalix::unpack(item, n_items);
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
  const bool names = qalix::truth(return_filename);
  self.attr("data_parent") = data_parent;
  self.attr("cfg") = global("config");
  self.attr("dataloader_cfg") = dataloader_config;
  self.attr("task") = task;
  self.attr("return_layout") = return_layout;
  self.attr("sample_rate") = sample_rate;
  self.attr("sim_time_s") = py::float_(sim_time);
  self.attr("recording_duration_s") = py::float_(duration);
  self.attr("_data_by_class") = py::none();
  self.attr("_pairs") = py::none();
  self.attr("return_filename") = py::bool_(names);
  self.attr("_filenames_by_class") = py::none();
}

py::object make_filterbank(py::handle self) {
  py::object name = self.attr("dataloader_cfg").attr("_freq_set_name");
  py::object freqs = global("HW_FREQS")[name];
  py::object rate = self.attr("sample_rate");
  py::object fb = global("MirelLogFilterbank")(
      py::arg("center_frequencies_hz") = freqs, py::arg("sample_rate") = rate,
      py::arg("qfactor") = self.attr("cfg").attr("qfactor"),
      py::arg("sim_time_s") = self.attr("sim_time_s"));
  const size_t kept = py::len(fb.attr("center_frequencies_hz"));
  const size_t total = py::len(global("HW_FREQS")[name]);
  global("logging").attr("warning")(
      "Using " + std::to_string(kept) + " valid freqs out of " + std::to_string(total) + " for sr=" +
      qalix::str(rate) + "Hz (Nyquist=" + format(qalix::num::div(rate, py::int_(2)), ".1f") + "Hz).");
  return fb;
}

// What one preparation computes before it looks at the task.
struct Plan {
  py::object target_len, freq_list, filterbank;
  int64_t n_filters = 0, n_frames = 0;
  bool use_pool = false;
  py::object workers, chunksize;
};

// The recordings' features, in item order: in a pool of worker processes (each with its
// own filterbank) or here, one after another.
py::list filter_items(py::handle self, const Plan& plan, py::list items, const char* task,
                      const std::string& desc) {
  py::list results;
  if (plan.use_pool) {
    py::object pool = global("ProcessPoolExecutor")(
        py::arg("max_workers") = plan.workers, py::arg("initializer") = global("_init_worker_filterbank"),
        py::arg("initargs") = py::make_tuple(self.attr("sample_rate"), self.attr("sim_time_s"),
                                             self.attr("cfg").attr("qfactor"), plan.freq_list,
                                             plan.target_len));
    qalix::with_block(pool, [&](py::handle) {
      py::object mapped = pool.attr("map")(global(task), items, py::arg("chunksize") = plan.chunksize);
      py::object bar = global("tqdm")(mapped, py::arg("total") = py::len(items), py::arg("desc") = desc,
                                      py::arg("leave") = true);
      results = builtin("list")(bar);
    });
    return results;
  }
  py::object pad = global("pad_or_trim_1d");
  for (auto item : tqdm(items, desc, true)) {
    py::tuple parts = builtin("tuple")(item);
    const size_t last = py::len(parts) - 1;
    py::tuple out(last + 1);
    for (size_t i = 0; i < last; ++i) out[i] = parts[i];
    out[last] = plan.filterbank(pad(parts[last], plan.target_len));
    results.append(out);
  }
  return results;
}

py::object prepare_classification(py::handle self, const Plan& plan) {
  py::object np = global("np");
  py::object torch = global("torch");
  py::dict loaded = global("load_wavs_by_class_with_names")(self.attr("data_parent"),
                                                             py::arg("target_sr") = self.attr("sample_rate"));
  py::dict data, names;
  for (auto class_name : builtin("sorted")(loaded.attr("keys")())) {
    py::list items = builtin("list")(loaded[class_name]);
    const size_t n = py::len(items);
    if (n == 0) continue;
    py::list results = filter_items(self, plan, items, "_worker_classification_one",
                                    "Filtering " + qalix::str(class_name));
    py::object arr = np.attr("empty")(py::make_tuple(n, plan.n_filters, plan.n_frames),
                                      py::arg("dtype") = np.attr("float32"));
    py::list files;
    for (size_t i = 0; i < n; ++i) {
      std::vector<py::object> r = qalix::unpack(results[i], 2);
      arr[py::int_(i)] = r[1];
      files.append(r[0]);
    }
    data[class_name] = torch.attr("from_numpy")(arr);
    names[class_name] = files;
  }
  self.attr("_data_by_class") = data;
  self.attr("_filenames_by_class") = names;
  self.attr("_pairs") = py::none();
  return std::move(data);
}

py::object prepare_regression(py::handle self, const Plan& plan) {
  py::object path = global("os").attr("path");
  py::object root = self.attr("data_parent");
  py::object wavs = path.attr("join")(root, "wavs");
  py::object targets = path.attr("join")(root, "target");
  py::list items = global("load_wavs_flat_with_names")(wavs, py::arg("target_sr") = self.attr("sample_rate"));
  py::list results = filter_items(self, plan, items, "_worker_regression_one", "Filtering (regression)");
  py::object torch = global("torch");
  const py::object layout = self.attr("return_layout");
  const bool with_name = qalix::truth(self.attr("return_filename"));
  py::list pairs;
  for (auto result : results) {
    std::vector<py::object> r = qalix::unpack(result, 3);
    py::object x = torch.attr("from_numpy")(r[2]).attr("float")();
    if (qalix::num::compare(layout, py::str("TF"), Py_EQ))
      x = x.attr("t")().attr("contiguous")();
    else if (!qalix::num::compare(layout, py::str("FT"), Py_EQ))
      qalix::raise(PyExc_ValueError, kBadLayout);
    py::object y = global("load_target_tensor")(targets, r[0]).attr("float")();
    global("validate_regression_target_shape")(py::arg("stem") = r[0], py::arg("x") = x,
                                               py::arg("y_target") = y,
                                               py::arg("return_layout") = layout);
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
  plan.target_len = py::int_(rounded_product("QalixDataGen.prepare", duration, "recording_duration_s", rate, "sample_rate"));
  plan.freq_list = global("HW_FREQS")[cfg.attr("_freq_set_name")];
  const int64_t bin = rounded_product("QalixDataGen.prepare", self.attr("sim_time_s"), "sim_time_s", rate, "sample_rate");
  if (bin <= 0) qalix::raise(PyExc_ValueError, kBinTooSmall);
  plan.n_frames = as_int64(plan.target_len) / bin;
  plan.filterbank = self.attr("_make_filterbank")();
  plan.n_filters = static_cast<int64_t>(py::len(plan.filterbank.attr("center_frequencies_hz")));
  plan.workers = py::int_(cfg.attr("preprocess_num_workers"));
  plan.use_pool = qalix::num::compare(plan.workers, py::int_(1), Py_GT);
  if (plan.use_pool) plan.chunksize = py::int_(cfg.attr("preprocess_chunksize"));
  py::object task = self.attr("task");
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
  for (const auto& [name, message] : counts)
    if (compare(self.attr(name), none, Py_LE)) qalix::raise(PyExc_ValueError, message);
}

py::object as_int(py::handle value) { return qalix::checked(PyNumber_Long(value.ptr())); }

// The loader of one split: its dataset (classification or regression) over the prepared
// data, in a DataLoader with the record's batch size, workers and pinned memory.
py::object make_loader(py::handle self, bool classification, py::handle split, py::handle shuffle) {
  qalix::require_str(split, "split");
  py::object cfg = self.attr("dataloader_cfg");
  py::object dataset;
  if (classification) {
    const bool names = qalix::truth(self.attr("return_filename"));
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
  return global("DataLoader")(dataset, py::arg("batch_size") = as_int(cfg.attr("batch_size")),
                              py::arg("shuffle") = shuffle,
                              py::arg("num_workers") = as_int(cfg.attr("num_workers")),
                              py::arg("pin_memory") = py::bool_(qalix::truth(cfg.attr("_pin_memory"))),
                              py::arg("drop_last") = false);
}

py::dict dataloaders(py::handle self) {
  const bool classification = qalix::num::compare(self.attr("task"), py::str("classification"), Py_EQ);
  const char* data = classification ? "_data_by_class" : "_pairs";
  if (self.attr(data).is_none()) self.attr("prepare")();
  qalix::check_assert(!self.attr(data).is_none());
  py::dict loaders;
  loaders["train"] = make_loader(self, classification, py::str("train"),
                                 self.attr("dataloader_cfg").attr("shuffle_train"));
  loaders["val"] = make_loader(self, classification, py::str("val"), py::bool_(false));
  py::object test = self.attr("dataloader_cfg").attr("test_split");
  if (qalix::truth(test) && qalix::num::compare(test, py::int_(0), Py_GT))
    loaders["test"] = make_loader(self, classification, py::str("test"), py::bool_(false));
  return loaders;
}

}  // namespace

QALIX_MODULE(QalixDatagen, m) {
  m.doc() =
      "Audio feature generation: recordings to Mirel log-filterbank features and data loaders.";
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

  qalix::basic_config(qalix::WARNING, "%(levelname)s:%(message)s");

  py::dict bits;
  bits["PCM_S8"] = 8;
  bits["PCM_U8"] = 8;
  bits["PCM_16"] = 16;
  bits["PCM_24"] = 24;
  bits["PCM_32"] = 32;
  g["PCM_SUBTYPE_TO_BITS"] = bits;

  py::dict frozen;
  frozen["frozen"] = true;
  qalix::make_dataclass(m, "FilterConfig", {{"qfactor", "float", py::float_(2.0)}},
                        "Quality factor Q of every peak filter of the generator's filterbank.",
                        py::dict(), frozen);
  py::dict checked_ns;
  checked_ns["__post_init__"] = qalix::function_object(
      m, "QalixDataloaderConfig.", "__post_init__(self) -> None", &config_check,
      "Raise ValueError for a fraction outside [0, 1] or a count of 0 or less.");
  py::object cpus = g["os"].attr("cpu_count")();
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
  g["config"] = g["FilterConfig"]();

  py::list mirel;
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
           "is dropped.");

  g["TaskType"] = g["Literal"][py::make_tuple("classification", "regression")];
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
