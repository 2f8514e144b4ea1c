// The Mirel filterbank kernel (see filterbank.h).
// Bands are filtered eight at a time, one per lane of a vector of doubles: every lane runs
// its band's cascade with exactly the operations, in the order, that the band alone would
// take, so lanes only add throughput (each recurrence is sequential in time).  The kernel
// is compiled for AVX-512, AVX2 and the baseline instruction set and picks one at load
// time.  Multiply-adds stay separate roundings (no contraction into fused operations).
//
// Subnormal numbers.  After a recording's sound ends (the zero padding that fits it to its
// window) the filter states decay towards zero and end up as subnormal doubles, often for
// good (a resonator's rounding keeps a few units of the last place circulating), and
// arithmetic on subnormals is much slower on many processors.  The kernel therefore runs
// with subnormal numbers flushed to zero: on x86 the MXCSR flush-to-zero and
// denormals-are-zero modes, on AArch64 the FPCR flush-to-zero mode, elsewhere nothing.
// What changes is confined to values that would be subnormal: a subnormal result (a filter
// state or output, a product y * y) becomes 0, and a subnormal operand (a sample of a float
// recording below 2^-126 for float32, 2^-1022 for float64, a subnormal coefficient) is read
// as 0; all other arithmetic is unchanged.  The features change only where a recording or
// a bank works at those magnitudes: a feature value is float32(log(y * y + 1)), which is 0
// for every |y| < 2^-27, and where it is not 0 the last place of y is 2^-79 or more, so a
// difference of subnormal size (below 2^-1022) in y or in the states is rounded away unless
// the bank amplifies it by a factor of the order of 2^940.  Zero-padded recordings give the
// same features, to the bit, as without the flush.  The mode is set for the calling thread
// only while the kernel runs and is put back on every way out, exceptions included
// (FlushSubnormals below).
#include "filterbank.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace mirel {

namespace {

std::atomic<bool> g_flush{true};

// The calling thread's floating-point mode with subnormal numbers flushed to zero (when
// `on`) for the guard's lifetime; its destructor puts back the thread's previous mode bits
// and leaves its other bits (the rounding mode, the exception masks and the exception flags
// raised meanwhile) as they are.  The kernel's arithmetic runs in filter_chunk, a call the
// compiler cannot look into (its instruction-set variant is picked at load time), so none
// of it moves across the mode switches.
class FlushSubnormals {
 public:
  explicit FlushSubnormals(bool on) : on_(on) {
    if (!on_) return;
#if defined(__SSE2__)
    saved_ = _mm_getcsr() & kBits;
    _mm_setcsr(_mm_getcsr() | kBits);
#elif defined(__aarch64__)
    saved_ = fpcr() & kBits;
    set_fpcr(fpcr() | kBits);
#endif
  }
  ~FlushSubnormals() {
    if (!on_) return;
#if defined(__SSE2__)
    _mm_setcsr((_mm_getcsr() & ~kBits) | saved_);
#elif defined(__aarch64__)
    set_fpcr((fpcr() & ~kBits) | saved_);
#endif
  }
  FlushSubnormals(const FlushSubnormals&) = delete;
  FlushSubnormals& operator=(const FlushSubnormals&) = delete;

 private:
#if defined(__SSE2__)
  static constexpr unsigned kBits = 0x8040;  // flush-to-zero (bit 15), denormals-are-zero (bit 6)
  unsigned saved_ = 0;
#elif defined(__aarch64__)
  static constexpr uint64_t kBits = uint64_t{1} << 24;  // FZ
  uint64_t saved_ = 0;
  static uint64_t fpcr() {
    uint64_t v;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(v));
    return v;
  }
  static void set_fpcr(uint64_t v) { __asm__ __volatile__("msr fpcr, %0" : : "r"(v)); }
#endif
  bool on_;
};

#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")

constexpr int kLanes = 8;
constexpr int kMaxGroups = 2;       // bands per chunk: kMaxGroups * kLanes
constexpr int64_t kBlock = 64;      // samples filtered before their logarithms are taken
typedef double vd __attribute__((vector_size(8 * kLanes), aligned(8)));
typedef int64_t vl __attribute__((vector_size(8 * kLanes), aligned(8)));
typedef uint64_t vu __attribute__((vector_size(8 * kLanes), aligned(8)));
typedef float vf __attribute__((vector_size(4 * kLanes), aligned(4)));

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
  const FlushSubnormals flush(g_flush.load(std::memory_order_relaxed));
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

}  // namespace

bool set_flush_subnormals(bool on) { return g_flush.exchange(on); }

Kernel kernel_for(char kind, int64_t size) {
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

}  // namespace mirel
