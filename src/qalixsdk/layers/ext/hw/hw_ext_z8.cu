// Z7v2 kernels: feed-forward and recurrent, forward and backward through time, over a
// whole (B, T, N) sequence per launch.  Element (b, t, n) lies at (b*T + t)*N + n.  The
// neuron arithmetic is in include/hw_device.h: unscaled input, a threshold Vt per neuron,
// the reset drop d = Vt + 0.022 subtracted and floored at 0, and no gradient through the
// reset (so the detach and nodetach kernels compute the same gradient).
#include "qalix/gpu/kernel.h"
#include "include/hw_device.h"
#include "include/z7v2_kernels.h"
#include "include/hw_recurrent.h"

using namespace qalix_hw;

namespace {

// Gradient reaching u of one step; the gradient of h is G, that of the spike Gy.
__device__ __forceinline__ float step_du(const Z8Step& st, float vt, float G, float Gy,
                                         int surrogate_id, float surrogate_param) {
  const float S = surrogate(surrogate_id, surrogate_param, st.m - vt);
  const float dm = z8_dm(G, Gy, S, st.hpre);
  return st.u > 0.0f ? dm : 0.0f;
}

// ------------------------------------------------------------------ feed-forward
// One thread per (sample, neuron): g = block*blockDim + thread, b = g / N, n = g % N.

__device__ __forceinline__ void ff_backward(const float* __restrict__ x,
                                            const float* __restrict__ Vleak,
                                            const float* __restrict__ Vt,
                                            const float* __restrict__ h,
                                            const float* __restrict__ grad_h,
                                            const float* __restrict__ grad_y,
                                            float* __restrict__ grad_x, int B, int T, int N,
                                            int surrogate_id, float surrogate_param) {
  const int g = blockIdx.x * blockDim.x + threadIdx.x;
  if (g >= B * N) return;
  const int b = g / N, n = g - b * N;
  const float vleak = Vleak[n], vt = Vt[n], d = z8_reset_drop(vt);
  float c = 0.0f;
  for (int t = T - 1; t >= 0; --t) {
    const int idx = (b * T + t) * N + n;
    const float v = t > 0 ? h[idx - N] : 0.0f;
    const Z8Step st = z8_step(v, vleak, vt, d, x[idx]);
    const float du =
        step_du(st, vt, grad_h[idx] + c, grad_y[idx], surrogate_id, surrogate_param);
    grad_x[idx] = du;
    c = du * leak_derivative(v, vleak);
  }
}

}  // namespace

// ------------------------------------------------------------------ kernels

__global__ void __launch_bounds__(1024)
forward_ff_f32(const float* __restrict__ x, const float* __restrict__ Vleak,
               const float* __restrict__ Vt, float* __restrict__ h_out, __half* __restrict__ y,
               int B, int T, int N) {
  const int g = blockIdx.x * blockDim.x + threadIdx.x;
  if (g >= B * N) return;
  const int b = g / N, n = g - b * N;
  const float vleak = Vleak[n], vt = Vt[n], d = z8_reset_drop(vt);
  float v = 0.0f;
  int idx = b * T * N + n;
  for (int t = 0; t < T; ++t, idx += N) {
    const Z8Step st = z8_step(v, vleak, vt, d, x[idx]);
    h_out[idx] = st.h;
    y[idx] = spike_half(st.s);
    v = st.h;
  }
}

__global__ void __launch_bounds__(1024)
backward_ff_f32_detach(const float* __restrict__ x, const float* __restrict__ Vleak,
                       const float* __restrict__ Vt, const float* __restrict__ h,
                       const float* __restrict__ grad_h, const float* __restrict__ grad_y,
                       float* __restrict__ grad_x, int B, int T, int N, int surrogate_id,
                       float surrogate_param) {
  ff_backward(x, Vleak, Vt, h, grad_h, grad_y, grad_x, B, T, N, surrogate_id, surrogate_param);
}

__global__ void __launch_bounds__(1024)
backward_ff_f32_nodetach(const float* __restrict__ x, const float* __restrict__ Vleak,
                         const float* __restrict__ Vt, const float* __restrict__ h,
                         const float* __restrict__ grad_h, const float* __restrict__ grad_y,
                         float* __restrict__ grad_x, int B, int T, int N, int surrogate_id,
                         float surrogate_param) {
  ff_backward(x, Vleak, Vt, h, grad_h, grad_y, grad_x, B, T, N, surrogate_id, surrogate_param);
}

// ------------------------------------------------------------------ recurrent, N <= 90
// The skeleton of include/hw_recurrent.h with the Z7v2 neuron.

namespace {

struct Z8Neuron {
  const float* Vleak;
  const float* Vt;
  int surrogate_id = 0;
  float surrogate_param = 0.0f;

  static constexpr float kInputScale = 1.0f;  // the input is not scaled

  struct Consts {
    float vleak = 0.0f, vt = 0.0f, d = 0.0f;
  };
  __device__ __forceinline__ Consts consts(int n) const {
    Consts c;
    c.vleak = Vleak[n];
    c.vt = Vt[n];
    c.d = z8_reset_drop(c.vt);
    return c;
  }
  __device__ __forceinline__ Z8Step step(const Consts& c, float v, float input, int) const {
    return z8_step(v, c.vleak, c.vt, c.d, input);
  }
  __device__ __forceinline__ static void lane_barrier() { __syncthreads(); }
  __device__ __forceinline__ float grad_u(const Consts& c, float v, float input, float G,
                                          float Gy, int) const {
    return step_du(z8_step(v, c.vleak, c.vt, c.d, input), c.vt, G, Gy, surrogate_id,
                   surrogate_param);
  }
};

}  // namespace

__global__ void __launch_bounds__(1024)
forward_rc90_f32(const float* __restrict__ x, const float* __restrict__ Vleak,
                 const float* __restrict__ Vt, const float* __restrict__ Q,
                 float* __restrict__ h_out, __half* __restrict__ y, int B, int T, int N) {
  rc_forward(Z8Neuron{Vleak, Vt}, x, Q, h_out, y, B, T, N);
}

// detach_reset is part of the parameter list but not read: the reset carries no gradient.
__global__ void __launch_bounds__(1024)
backward_rc90_f32(const float* __restrict__ x, const float* __restrict__ Vleak,
                  const float* __restrict__ Vt, const float* __restrict__ Q,
                  const float* __restrict__ h, const __half* __restrict__ y,
                  const float* __restrict__ grad_h, const float* __restrict__ grad_y,
                  float* __restrict__ grad_x, float* __restrict__ grad_Q, int B, int T, int N,
                  int surrogate_id, float surrogate_param, bool detach_reset) {
  (void)detach_reset;
  rc_backward(Z8Neuron{Vleak, Vt, surrogate_id, surrogate_param}, x, Q, h, y, grad_h, grad_y,
              grad_x, grad_Q, B, T, N);
}

// ------------------------------------------------------------------ launchers

namespace hw_ext_z8 {

using qalix::gpu::as_half;

void launch_forward_ff_f32(const Launch& L, const float* x, const float* Vleak, const float* Vt,
                           float* h, half_bits* y, int B, int T, int N) {
  QX_LAUNCH(L, forward_ff_f32, x, Vleak, Vt, h, as_half(y), B, T, N);
}

void launch_backward_ff_f32(const Launch& L, bool detach_reset, const float* x,
                            const float* Vleak, const float* Vt, const float* h,
                            const float* grad_h, const float* grad_y, float* grad_x, int B,
                            int T, int N, int surrogate_id, float surrogate_param) {
  if (detach_reset)
    QX_LAUNCH(L, backward_ff_f32_detach, x, Vleak, Vt, h, grad_h, grad_y, grad_x, B, T, N,
              surrogate_id, surrogate_param);
  else
    QX_LAUNCH(L, backward_ff_f32_nodetach, x, Vleak, Vt, h, grad_h, grad_y, grad_x, B, T, N,
              surrogate_id, surrogate_param);
}

void launch_forward_rc90_f32(const Launch& L, const float* x, const float* Vleak,
                             const float* Vt, const float* Q, float* h, half_bits* y, int B,
                             int T, int N) {
  QX_LAUNCH(L, forward_rc90_f32, x, Vleak, Vt, Q, h, as_half(y), B, T, N);
}

void launch_backward_rc90_f32(const Launch& L, const float* x, const float* Vleak,
                              const float* Vt, const float* Q, const float* h,
                              const half_bits* y, const float* grad_h, const float* grad_y,
                              float* grad_x, float* grad_Q, int B, int T, int N,
                              int surrogate_id, float surrogate_param, bool detach_reset) {
  QX_LAUNCH(L, backward_rc90_f32, x, Vleak, Vt, Q, h, as_half(y), grad_h, grad_y, grad_x,
            grad_Q, B, T, N, surrogate_id, surrogate_param, detach_reset);
}

}  // namespace hw_ext_z8
