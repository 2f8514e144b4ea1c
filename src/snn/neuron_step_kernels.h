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
template <class T>
inline T surrogate_grad(const StepArrays<T>& a, T x, T grad) {
  if (a.fast_sigmoid) {  // grad / (slope |x| + 1)^2
    const T t = (x < T(0) ? -x : x) * a.c + T(1);
    return grad / (t * t);
  }
  T t = x * a.c;  // (1 / (1 + (c x)^2)) (alpha / 2) grad
  t = t * t + T(1);
  return (T(1) / t) * a.half * grad;
}

template <class T>
void leak_argument(const StepArrays<T>& a, int64_t j0, int64_t j1) {
  for (int64_t b = 0; b < a.rows; ++b)
    for (int64_t i = b * a.cols + j0, end = b * a.cols + j1; i < end; ++i)
      a.e[i] = a.mem[i] * T(-0.9) / a.vth;
}

template <class T, int R>
void forward(const StepArrays<T>& a, int64_t j0, int64_t j1) {
  for (int64_t b = 0; b < a.rows; ++b) {
    for (int64_t j = j0; j < j1; ++j) {
      const int64_t i = b * a.cols + j;
      const T th = a.th[j * a.th_step];
      T v;
      if (a.leak) {
        const T in = a.scaled ? a.x[i] / a.scale : a.x[i];
        v = relu((a.mem[i] - a.rate[j] * (T(1) - a.e[i])) + in);
      } else {
        v = fused_multiply_add(a.mem[i], a.rate[j], a.x[i]);
      }
      const T s = v - th > T(0) ? T(1) : T(0);
      T after = v;
      if constexpr (R == kSubtract) after = v - s * th;
      if constexpr (R == kToZero) after = v - s * v;
      if constexpr (R == kScale) after = v * (T(1) - s);
      if constexpr (R == kDrop) after = relu(v - s * a.drop[j]);
      a.u[i] = v;
      a.spk[i] = s;
      a.out[i] = after;
    }
  }
}

template <class T, int R>
void backward(const StepArrays<T>& a, int64_t j0, int64_t j1) {
  for (int64_t b = 0; b < a.rows; ++b) {
    for (int64_t j = j0; j < j1; ++j) {
      const int64_t i = b * a.cols + j;
      const T th = a.th[j * a.th_step];
      const T v = a.u[i], rel = v - th;
      const T s = rel > T(0) ? T(1) : T(0);
      const T g_s = a.g_spk ? a.g_spk[i] : T(0), g_m = a.g_out ? a.g_out[i] : T(0);
      // What reaches u through the reset, what reaches the spike, and the threshold's share
      // of the reset term.
      T g_u = g_m, g_spike = g_s, g_th = T(0);
      if constexpr (R == kSubtract) {
        if (!a.detach) g_spike = g_s + g_m * -th;
        g_th = g_m * -s;
      }
      if constexpr (R == kToZero) {
        g_u = g_m + g_m * -s;
        if (!a.detach) g_spike = g_s + g_m * -v;
      }
      if constexpr (R == kScale) {
        g_u = g_m * (T(1) - s);
        if (!a.detach) g_spike = g_s + -(g_m * v);
      }
      if constexpr (R == kDrop) {
        g_u = v - s * a.drop[j] > T(0) ? g_m : T(0);  // the floor after the drop
        if (a.acc_drop) a.acc_drop[j] -= static_cast<double>(g_u * s);
      }
      const T through_spike = surrogate_grad(a, rel, g_spike);
      g_u = g_u + through_spike;
      if (a.acc_th) a.acc_th[j] += static_cast<double>(g_th - through_spike);
      if (a.leak) {
        const T g = v > T(0) ? g_u : T(0);  // the floor after the leak
        a.g_x[i] = a.scaled ? g / a.scale : g;
        if (a.g_mem) a.g_mem[i] = g - g * (a.rate[j] * a.e[i] * T(0.9) / a.vth);
        if (a.acc_rate) a.acc_rate[j] -= static_cast<double>(g * (T(1) - a.e[i]));
      } else {
        a.g_x[i] = g_u;
        if (a.g_mem) a.g_mem[i] = g_u * a.rate[j];
        if (a.acc_rate) a.acc_rate[j] += static_cast<double>(g_u * a.mem[i]);
      }
    }
  }
}

template <class T, int... R>
PassTable<T> table(std::integer_sequence<int, R...>) {
  return {&leak_argument<T>, {&forward<T, R>...}, {&backward<T, R>...}};
}

inline Passes make_passes() {
  const auto rules = std::make_integer_sequence<int, kResetRules>();
  return {table<float>(rules), table<double>(rules)};
}
