// The bodies of the fused neuron step's passes (declared in neuron_step_passes.h).  Each
// build includes this file inside a namespace of its own, so it includes nothing and every
// function here is that build's own.
//
// Operations follow the layers' formulas one by one, each rounded to T, with one exception
// the formulas' own kernels share: the decay step mem * rate + x is one fused multiply-add.

template <class T>
inline T fused_multiply_add(T a, T b, T c);
template <>
inline float fused_multiply_add(float a, float b, float c) { return __builtin_fmaf(a, b, c); }
template <>
inline double fused_multiply_add(double a, double b, double c) { return __builtin_fma(a, b, c); }

template <class T>
inline T relu(T v) { return v < T(0) ? T(0) : v; }  // NaN stays NaN

// The surrogate derivatives times grad, as fast_sigmoid_grad and atan_grad compute them on
// tensors (include/snn/spike_functions.h).
template <class T, bool FastSigmoid>
inline T surrogate_grad(T c, T half, T x, T grad) {
  if constexpr (FastSigmoid) {  // grad / (slope |x| + 1)^2, c the slope
    const T t = (x < T(0) ? -x : x) * c + T(1);
    return grad / (t * t);
  } else {  // (1 / (1 + (c x)^2)) (alpha / 2) grad
    T t = x * c;
    t = t * t + T(1);
    return (T(1) / t) * half * grad;
  }
}

template <class T>
void leak_argument(const StepArrays<T>& a, int64_t j0, int64_t j1) {
  for (int64_t b = 0; b < a.rows; ++b)
    for (int64_t i = b * a.cols + j0, end = b * a.cols + j1; i < end; ++i)
      a.e[i] = a.mem[i] * T(-0.9) / a.vth;
}

// One row's columns [j0, j1) forward; the arrays are offset to the row, the layer's to
// the first neuron.
template <class T, int R, bool Leak>
inline void forward_row(int64_t n, T scale, const T* __restrict x, const T* __restrict mem,
                        const T* __restrict e, const T* __restrict rate, const T* __restrict thr,
                        const T* __restrict drop, T* __restrict u, T* __restrict spk,
                        T* __restrict out) {
  for (int64_t j = 0; j < n; ++j) {
    const T th = thr[j];
    T v;
    if constexpr (Leak)
      v = relu((mem[j] - rate[j] * (T(1) - e[j])) + x[j] / scale);
    else
      v = fused_multiply_add(mem[j], rate[j], x[j]);
    const T s = v - th > T(0) ? T(1) : T(0);
    T after = v;
    if constexpr (R == kSubtract) after = v - s * th;
    if constexpr (R == kToZero) after = v - s * v;
    if constexpr (R == kScale) after = v * (T(1) - s);
    if constexpr (R == kDrop) after = relu(v - s * drop[j]);
    u[j] = v;
    spk[j] = s;
    out[j] = after;
  }
}

// The passes of one rule: reset R, membrane update and surrogate are template parameters,
// so that each instance is one straight loop the compiler can vectorise (the surrogate
// only matters backward; forward takes it for one table signature).
template <class T, int R, bool Leak, bool FastSigmoid>
void forward(const StepArrays<T>& a, int64_t j0, int64_t j1) {
  for (int64_t b = 0; b < a.rows; ++b) {
    const int64_t i = b * a.cols + j0;
    forward_row<T, R, Leak>(j1 - j0, a.scale, a.x + i, a.mem + i, Leak ? a.e + i : a.e, a.rate + j0,
                            a.th + j0, R == kDrop ? a.drop + j0 : a.drop, a.u + i, a.spk + i,
                            a.out + i);
  }
}

// What a backward pass needs of a row that does not change along it.
template <class T>
struct BackwardConsts {
  T c, half, vth, scale;
};

// One row's columns backward; the arrays are offset to the row, the layer's to the first
// neuron; the per-neuron sums add up.  The rule's options are template parameters, so that
// each instance is one straight loop with no condition on what is asked for (a condition
// in the loop, even on a constant, can keep the compiler from vectorising it):
// Keep: the reset's gradient reaches the spike (not a detached reset); Spike: a gradient
// reaches the spike at all (of the spikes, or through the reset); Mem: the previous
// membrane's gradient is asked for (it reads the rate and, with a leak, e); Rate: the
// rate's (it reads the previous membrane, or e).
template <class T, int R, bool Leak, bool FastSigmoid, bool Keep, bool Spike, bool Mem, bool Rate>
inline void backward_row(int64_t n, BackwardConsts<T> k, const T* __restrict mem,
                         const T* __restrict e, const T* __restrict rate, const T* __restrict thr,
                         const T* __restrict drop, const T* __restrict u,
                         const T* __restrict g_spk, const T* __restrict g_out, T* __restrict g_x,
                         T* __restrict g_mem, double* __restrict acc_rate,
                         double* __restrict acc_th, double* __restrict acc_drop) {
  for (int64_t j = 0; j < n; ++j) {
    const T th = thr[j];
    const T v = u[j], rel = v - th;
    const T s = rel > T(0) ? T(1) : T(0);
    const T g_s = g_spk[j], g_m = g_out[j];
    // What reaches u through the reset, what reaches the spike, and the threshold's share
    // of the reset term.  A detached reset leaves its term out (not times 0: an infinite
    // membrane would make it NaN).
    T g_u = g_m, g_spike = g_s, g_th = T(0);
    if constexpr (R == kSubtract) {
      if constexpr (Keep) g_spike = g_s + g_m * -th;
      g_th = g_m * -s;
    }
    if constexpr (R == kToZero) {
      g_u = g_m + g_m * -s;
      if constexpr (Keep) g_spike = g_s + g_m * -v;
    }
    if constexpr (R == kScale) {
      g_u = g_m * (T(1) - s);
      if constexpr (Keep) g_spike = g_s + -(g_m * v);
    }
    if constexpr (R == kDrop) {
      g_u = v - s * drop[j] <= T(0) ? T(0) : g_m;  // the floor after the drop (NaN passes)
      acc_drop[j] -= static_cast<double>(g_u * s);
    }
    // No gradient reaches the spike: no surrogate term (it would be NaN at a NaN membrane,
    // where nothing reaches the spike function either).
    if constexpr (Spike) {
      const T through_spike = surrogate_grad<T, FastSigmoid>(k.c, k.half, rel, g_spike);
      g_u = g_u + through_spike;
      g_th = g_th - through_spike;
    }
    acc_th[j] += static_cast<double>(g_th);
    // The membrane update's share, from the gradient g of its result.
    if constexpr (Leak) {
      const T g = v <= T(0) ? T(0) : g_u;  // the floor after the leak (NaN passes)
      g_x[j] = g / k.scale;
      if constexpr (Mem) g_mem[j] = g - g * (rate[j] * e[j] * T(0.9) / k.vth);
      if constexpr (Rate) acc_rate[j] -= static_cast<double>(g * (T(1) - e[j]));
    } else {
      g_x[j] = g_u;
      if constexpr (Mem) g_mem[j] = g_u * rate[j];
      if constexpr (Rate) acc_rate[j] += static_cast<double>(g_u * mem[j]);
    }
  }
}

// The rows of one instance of backward_row.
template <class T, int R, bool Leak, bool FastSigmoid, bool Keep, bool Spike, bool Mem, bool Rate>
void backward_rows(const StepArrays<T>& a, int64_t j0, int64_t j1) {
  const BackwardConsts<T> k{a.c, a.half, a.vth, a.scale};
  for (int64_t b = 0; b < a.rows; ++b) {
    const int64_t i = b * a.cols + j0;
    backward_row<T, R, Leak, FastSigmoid, Keep, Spike, Mem, Rate>(
        // (an array not read may be null: no offset of it)
        j1 - j0, k, !Leak && Rate ? a.mem + i : a.mem, Leak && (Mem || Rate) ? a.e + i : a.e,
        Mem ? a.rate + j0 : a.rate, a.th + j0,
        R == kDrop ? a.drop + j0 : a.drop, a.u + i, Spike ? a.g_spk + b * a.g_spk_row + j0 : a.g_spk,
        a.g_out + b * a.g_out_row + j0, a.g_x + i, Mem ? a.g_mem + i : a.g_mem,
        Rate ? a.acc_rate + j0 : a.acc_rate, a.acc_th + j0, R == kDrop ? a.acc_drop + j0 : a.acc_drop);
  }
}

// The instance for what is asked: g_mem (which reads the rate and, with a leak, e) and the
// rate sums (which read the previous membrane or e) where their arrays are given; g_x and
// the threshold sums always.
template <class T, int R, bool Leak, bool FastSigmoid, bool Keep, bool Spike>
Columns<T> backward_for(const StepArrays<T>& a) {
  if (a.g_mem)
    return a.acc_rate ? &backward_rows<T, R, Leak, FastSigmoid, Keep, Spike, true, true>
                      : &backward_rows<T, R, Leak, FastSigmoid, Keep, Spike, true, false>;
  return a.acc_rate ? &backward_rows<T, R, Leak, FastSigmoid, Keep, Spike, false, true>
                    : &backward_rows<T, R, Leak, FastSigmoid, Keep, Spike, false, false>;
}

template <class T, int R, bool Leak, bool FastSigmoid>
void backward(const StepArrays<T>& a, int64_t j0, int64_t j1) {
  Columns<T> rows;
  if constexpr (reset_takes_spike(R)) {
    if (!a.detach) {
      rows = backward_for<T, R, Leak, FastSigmoid, true, true>(a);
      return rows(a, j0, j1);
    }
  }
  rows = a.g_spk_given ? backward_for<T, R, Leak, FastSigmoid, false, true>(a)
                       : backward_for<T, R, Leak, FastSigmoid, false, false>(a);
  rows(a, j0, j1);
}


template <class T, int R>
void fill(PassTable<T>& t) {
  t.forward[R][0][0] = &forward<T, R, false, false>;
  t.forward[R][0][1] = &forward<T, R, false, true>;
  t.forward[R][1][0] = &forward<T, R, true, false>;
  t.forward[R][1][1] = &forward<T, R, true, true>;
  t.backward[R][0][0] = &backward<T, R, false, false>;
  t.backward[R][0][1] = &backward<T, R, false, true>;
  t.backward[R][1][0] = &backward<T, R, true, false>;
  t.backward[R][1][1] = &backward<T, R, true, true>;
}

template <class T, int... R>
PassTable<T> table(std::integer_sequence<int, R...>) {
  PassTable<T> t{&leak_argument<T>, {}, {}};
  (fill<T, R>(t), ...);
  return t;
}

inline Passes make_passes() {
  const auto rules = std::make_integer_sequence<int, kResetRules>();
  return {table<float>(rules), table<double>(rules)};
}
