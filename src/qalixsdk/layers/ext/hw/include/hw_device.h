// Per-thread arithmetic of the Z7v1 and Z7v2 kernels: the neuron steps, the surrogate
// derivatives, the leak derivative and the PL calibration map.  Torch-free: compiled by
// nvcc, hipcc and the host compiler alike, so the CUDA, HIP and host builds of the kernels
// run the same arithmetic.  Include after qalix/gpu/kernel.h.
//
// Exact single-precision functions throughout (expf, log1pf, true division); the host
// build compiles without contraction, so its results follow the written order of operations.
#pragma once

#include "qalix/gpu/surrogate.h"
#include "snn/kernel_limits.h"

#if defined(QALIX_GPU_KERNEL_BACKEND_HOST)
#define HW_UNROLL _Pragma("GCC unroll 16")
#else
#define HW_UNROLL _Pragma("unroll")
#endif
#define HW_HD QX_HD

namespace qalix_hw {

// ---------------------------------------------------------------- compiled-in constants
// Copies of the Z7v1 constant records (C = 100, _vth = 0.0252, vt = 0.204).
constexpr float kInputScale = 0.01f;           // 1 / C
constexpr float kThreshold = 0.204f;           // Z7v1 firing threshold (V)
constexpr float kLeakK = 0.9f / 0.0252f;       // leak steepness, formed in single precision
constexpr float kResetValue = 0.0f;            // Z7v1 membrane after a spike
constexpr float kRefractoryOffset = 0.022f;    // Z7v2 reset drop beyond the threshold (V)
using snn::PL_KMAX;                            // largest knot count of the PL kernels
constexpr float kSoftplusThreshold = 20.0f;

// ---------------------------------------------------------------- shared pieces

// Membrane after leak and input: u = v - Vleak·(1 − exp(−k·v)) + input.
HW_HD float leak_update(float v, float vleak, float input) {
  return (v - vleak * (1.0f - expf(-kLeakK * v))) + input;
}

// du/dv of leak_update: the factor that carries a gradient to the previous membrane.
HW_HD float leak_derivative(float v, float vleak) {
  return 1.0f - vleak * kLeakK * expf(-kLeakK * v);
}

HW_HD float rectify(float u) { return u > 0.0f ? u : 0.0f; }

// Surrogate derivative S'(r) chosen by id: the kernels' shared table in exact arithmetic.
HW_HD float surrogate(int id, float p, float r) {
  return qalix::gpu::surrogate_grad<qalix::gpu::ExactMath>(r, id, p);
}

// ---------------------------------------------------------------- Z7v1 neuron

// One Z7v1 step from membrane v with step input i (x, or x + recurrent input):
// u after leak and scaled input, m = max(0, u), spike when m > 0.204, reset to 0.
struct Z7Step {
  float u;
  float m;
  bool s;
  float h;
};

HW_HD Z7Step z7_step(float v, float vleak, float i) {
  Z7Step st;
  st.u = leak_update(v, vleak, kInputScale * i);
  st.m = rectify(st.u);
  st.s = st.m > kThreshold;
  st.h = st.s ? kResetValue : st.m;
  return st;
}

// Gradient reaching m: from h = m·(1 − s) and y = s with dy/dm = S.  With the reset
// detached s is a constant in h; otherwise h also passes −m·G through the spike.
HW_HD float z7_dm(float G, float Gy, float S, float m, bool s, bool detach_reset) {
  const float keep = s ? 0.0f : 1.0f;
  return detach_reset ? G * keep + S * Gy : G * keep + S * (Gy - m * G);
}

// ---------------------------------------------------------------- Z7v2 neuron

// One Z7v2 step: u from membrane v and the unscaled input i; spike when m > Vt; the
// spike subtracts d = Vt + 0.022 and the membrane is floored at 0.
struct Z8Step {
  float u;
  float m;
  bool s;
  float hpre;  // m − s·d, before the floor
  float h;
};

HW_HD float z8_reset_drop(float vt) { return vt + kRefractoryOffset; }

HW_HD Z8Step z8_step(float v, float vleak, float vt, float d, float i) {
  Z8Step st;
  st.u = leak_update(v, vleak, i);
  st.m = rectify(st.u);
  st.s = st.m > vt;
  st.hpre = st.m - (st.s ? d : 0.0f);
  st.h = rectify(st.hpre);
  return st;
}

// Gradient reaching m; the reset never carries a gradient.
HW_HD float z8_dm(float G, float Gy, float S, float hpre) {
  const float dm = hpre > 0.0f ? G : 0.0f;
  return dm + S * Gy;
}

// ---------------------------------------------------------------- PL calibration map

HW_HD float softplus(float w) { return w > kSoftplusThreshold ? w : log1pf(expf(w)); }

// z = map(r) − map(0) of one neuron: s0·r + Σ_q sp(slopesK[q])·(max(r − knot_q, 0) − max(−knot_q, 0)).
// s0 is softplus(slope0) of the neuron; sk points at its row of raw slopes.
HW_HD float pl_map(float r, float s0, const float* sk, const float* knots, int K) {
  float z = s0 * r;
  HW_UNROLL
  for (int q = 0; q < PL_KMAX; ++q) {
    if (q < K) {
      const float kq = knots[q];
      const float above = r - kq > 0.0f ? r - kq : 0.0f;
      const float at0 = -kq > 0.0f ? -kq : 0.0f;
      z += softplus(sk[q]) * (above - at0);
    }
  }
  return z;
}

// Slope of the map at r: s0 plus the slopes of the knots strictly below r.
HW_HD float pl_slope(float r, float s0, const float* sk, const float* knots, int K) {
  float d = s0;
  HW_UNROLL
  for (int q = 0; q < PL_KMAX; ++q) {
    if (q < K && knots[q] < r) d += softplus(sk[q]);
  }
  return d;
}

// Surrogate of the PL spike: derivative of the temperature sigmoid of z, times the slope d.
HW_HD float pl_surrogate(float z, float temperature, float d) {
  const float sig = 1.0f / (1.0f + expf(-z / temperature));
  return sig * (1.0f - sig) / temperature * d;
}

// Gradient reaching m in the PL kernels: the Z7v1 rule with the PL surrogate, plus the
// gradient of z (gz·d).
HW_HD float z7_pl_dm(float G, float Gy, float S, float gz, float d, float m, bool s,
                     bool detach_reset) {
  return z7_dm(G, Gy, S, m, s, detach_reset) + gz * d;
}

}  // namespace qalix_hw
