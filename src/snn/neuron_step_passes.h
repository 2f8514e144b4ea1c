// The passes of the fused neuron step over [B, N] arrays (see include/snn/neuron_step.h),
// built twice: for any CPU (neuron_step_passes.cpp) and, on x86-64, with AVX2 and FMA
// (neuron_step_passes_avx2.cpp); passes() picks the one this CPU runs.  Plain arrays and
// numbers only: no tensor type reaches the builds, so nothing of the framework is compiled
// with the wider instruction set.
#pragma once

#include <cstdint>

namespace snn::passes {

// Reset rules, numbered as snn::Reset.
enum ResetRule : int { kSubtract, kToZero, kScale, kNone, kDrop, kResetRules };

// The reset's term carries the spike's gradient (unless detached); the drop follows the
// hard comparison, and no reset has no term.
constexpr bool reset_takes_spike(int rule) { return rule == kSubtract || rule == kToZero || rule == kScale; }

// Everything one pass reads and writes.  [B, N] arrays are contiguous rows; the layer's
// per-neuron arrays have N values.
template <class T>
struct StepArrays {
  int64_t rows = 0, cols = 0;
  // layer rule and constants in the compute type
  bool leak = false, detach = false, fast_sigmoid = true;
  T vth = 1, scale = 1, c = 1, half = 1;  // scale: input divisor (1: none); c: slope, or
                                          // pi / 2 alpha; half: alpha / 2
  // inputs
  const T *x = nullptr, *mem = nullptr, *rate = nullptr, *th = nullptr, *drop = nullptr;
  // e: exp(-0.9 mem / vth) of a leak (forward: holds -0.9 mem / vth until the caller's exp)
  T* e = nullptr;
  // forward results: the membrane before the reset, the spikes, the membrane after it
  T *u = nullptr, *spk = nullptr, *out = nullptr;
  // backward: incoming gradients (rows of g_spk_row and g_out_row elements; where none
  // comes for the spikes, g_spk_given is false and g_spk a row of zeros with g_spk_row 0,
  // or null where the reset's term does not read it either), the gradients of the step's
  // whole input and of the previous membrane, the per-neuron sums (g_mem, acc_rate and
  // acc_drop null where not asked for; then mem, rate and e may be too)
  const T *g_spk = nullptr, *g_out = nullptr;
  int64_t g_spk_row = 0, g_out_row = 0;
  bool g_spk_given = true;
  T *g_x = nullptr, *g_mem = nullptr;
  double *acc_rate = nullptr, *acc_th = nullptr, *acc_drop = nullptr;
};

// A pass over the columns [j0, j1) of every row.
template <class T>
using Columns = void (*)(const StepArrays<T>&, int64_t j0, int64_t j1);

// The passes of every rule: [reset][leak][fast sigmoid].
template <class T>
struct PassTable {
  Columns<T> leak_argument;                // e = -0.9 mem / vth
  Columns<T> forward[kResetRules][2][2];   // u, spk, out
  Columns<T> backward[kResetRules][2][2];  // g_x, g_mem, the sums
};

struct Passes {
  PassTable<float> f32;
  PassTable<double> f64;
};

Passes generic_passes();
#if defined(__x86_64__)
Passes avx2_passes();
#endif
// The passes this CPU runs best.
const Passes& passes();

}  // namespace snn::passes
