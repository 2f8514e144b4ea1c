// Z7v1 kernels: feed-forward and recurrent, plain and PL, forward and backward through
// time, over a whole (B, T, N) sequence per launch.  Element (b, t, n) lies at
// (b*T + t)*N + n.  The neuron arithmetic is in include/hw_device.h.
//
// The plain and PL variants share one body per kernel shape, instantiated with kPL: the
// PL kernels add the calibrated value z (forward) and replace the surrogate table by the
// temperature sigmoid of z times the slope of the PL map, plus the gradient of z
// (backward).
#include "qalix/gpu/kernel.h"
#include "include/hw_device.h"
#include "include/z7v1_kernels.h"
#include "include/hw_recurrent.h"

using namespace qalix_hw;

namespace {

// The PL map of the calibration layer, as the kernels receive it.
struct PLMap {
  const float* slope0;   // [N] raw base slopes
  const float* slopesK;  // [N, K] raw slope increments
  const float* knots;    // [K]
  int K;
  float temperature;
};

// One neuron's view of the map: softplus(slope0[n]) formed once, and its row of slopesK.
struct PLNeuron {
  float s0 = 0.0f;
  const float* sk = nullptr;
};

__device__ __forceinline__ PLNeuron pl_neuron(const PLMap& pl, int n) {
  PLNeuron p;
  p.s0 = softplus(pl.slope0[n]);
  p.sk = pl.slopesK + n * pl.K;
  return p;
}

// Gradient reaching m of one step: the surrogate table (plain) or the PL surrogate with
// the gradient of z (PL).
template <bool kPL>
__device__ __forceinline__ float step_dm(const Z7Step& st, float G, float Gy, bool detach_reset,
                                         int surrogate_id, float surrogate_param,
                                         const PLMap& pl, const PLNeuron& pn, float z,
                                         float gz) {
  const float r = st.m - kThreshold;
  if (kPL) {
    const float d = pl_slope(r, pn.s0, pn.sk, pl.knots, pl.K);
    const float S = pl_surrogate(z, pl.temperature, d);
    return z7_pl_dm(G, Gy, S, gz, d, st.m, st.s, detach_reset);
  }
  const float S = surrogate(surrogate_id, surrogate_param, r);
  return z7_dm(G, Gy, S, st.m, st.s, detach_reset);
}

// ------------------------------------------------------------------ feed-forward
// One thread per (sample, neuron): g = block*blockDim + thread, b = g / N, n = g % N.

template <bool kPL>
__device__ __forceinline__ void ff_forward(const float* __restrict__ x,
                                           const float* __restrict__ Vleak, const PLMap pl,
                                           float* __restrict__ h_out, __half* __restrict__ y,
                                           float* __restrict__ z_out, int B, int T, int N) {
  const int g = blockIdx.x * blockDim.x + threadIdx.x;
  if (g >= B * N) return;
  const int b = g / N, n = g - b * N;
  const float vleak = Vleak[n];
  PLNeuron pn;
  if (kPL) pn = pl_neuron(pl, n);
  float v = 0.0f;
  int idx = b * T * N + n;
  for (int t = 0; t < T; ++t, idx += N) {
    const Z7Step st = z7_step(v, vleak, x[idx]);
    if (kPL) z_out[idx] = pl_map(st.m - kThreshold, pn.s0, pn.sk, pl.knots, pl.K);
    h_out[idx] = st.h;
    y[idx] = spike_half(st.s);
    v = st.h;
  }
}

template <bool kDetach, bool kPL>
__device__ __forceinline__ void ff_backward(const float* __restrict__ x,
                                            const float* __restrict__ Vleak, const PLMap pl,
                                            const float* __restrict__ h,
                                            const float* __restrict__ z_pl,
                                            const float* __restrict__ grad_h,
                                            const float* __restrict__ grad_y,
                                            const float* __restrict__ grad_z,
                                            float* __restrict__ grad_x, int B, int T, int N,
                                            int surrogate_id, float surrogate_param) {
  const int g = blockIdx.x * blockDim.x + threadIdx.x;
  if (g >= B * N) return;
  const int b = g / N, n = g - b * N;
  const float vleak = Vleak[n];
  PLNeuron pn;
  if (kPL) pn = pl_neuron(pl, n);
  float c = 0.0f;
  for (int t = T - 1; t >= 0; --t) {
    const int idx = (b * T + t) * N + n;
    const float v = t > 0 ? h[idx - N] : 0.0f;
    const Z7Step st = z7_step(v, vleak, x[idx]);
    const float G = grad_h[idx] + c;
    const float z = kPL ? z_pl[idx] : 0.0f;
    const float gz = (kPL && grad_z) ? grad_z[idx] : 0.0f;
    const float dm = step_dm<kPL>(st, G, grad_y[idx], kDetach, surrogate_id, surrogate_param,
                                  pl, pn, z, gz);
    const float du = st.u > 0.0f ? dm : 0.0f;
    grad_x[idx] = kInputScale * du;
    c = du * leak_derivative(v, vleak);
  }
}

// ------------------------------------------------------------------ recurrent
// One block per sample, laid out as include/hw_recurrent.h describes.

// Between reading the spike vector and writing the new spikes of a step of the PL
// recurrent kernel, whose N <= 32 neurons are the lanes of warp 0: an explicit warp barrier
// on CUDA; a block barrier on HIP and the host build (the host build emulates no warps).
// Reached by every thread of the block.
__device__ __forceinline__ void pl_lane_barrier() {
#if defined(QALIX_GPU_KERNEL_BACKEND_CUDA)
  __syncwarp();
#else
  __syncthreads();
#endif
}

// The Z7v1 neuron of the recurrent skeleton (include/hw_recurrent.h), plain or PL.
template <bool kPL>
struct Z7Neuron {
  const float* Vleak;
  PLMap pl;
  float* z_out = nullptr;          // forward, PL: the calibrated value z
  const float* z_pl = nullptr;     // backward, PL: z of the forward pass
  const float* grad_z = nullptr;   // backward, PL: its gradient (optional)
  int surrogate_id = 0;
  float surrogate_param = 0.0f;
  bool detach_reset = false;

  static constexpr float kInputScale = qalix_hw::kInputScale;

  struct Consts {
    float vleak = 0.0f;
    PLNeuron pn;
  };
  __device__ __forceinline__ Consts consts(int n) const {
    Consts c;
    c.vleak = Vleak[n];
    if (kPL) c.pn = pl_neuron(pl, n);
    return c;
  }
  __device__ __forceinline__ Z7Step step(const Consts& c, float v, float input, int idx) const {
    const Z7Step st = z7_step(v, c.vleak, input);
    if (kPL) z_out[idx] = pl_map(st.m - kThreshold, c.pn.s0, c.pn.sk, pl.knots, pl.K);
    return st;
  }
  __device__ __forceinline__ static void lane_barrier() {
    if (kPL)
      pl_lane_barrier();
    else
      __syncthreads();
  }
  __device__ __forceinline__ float grad_u(const Consts& c, float v, float input, float G,
                                          float Gy, int idx) const {
    const Z7Step st = z7_step(v, c.vleak, input);
    const float z = kPL ? z_pl[idx] : 0.0f;
    const float gz = (kPL && grad_z) ? grad_z[idx] : 0.0f;
    const float dm = step_dm<kPL>(st, G, Gy, detach_reset, surrogate_id, surrogate_param, pl,
                                  c.pn, z, gz);
    return st.u > 0.0f ? dm : 0.0f;
  }
};

// The map argument of the plain kernels (never read).
__device__ __forceinline__ PLMap no_pl() { return PLMap{nullptr, nullptr, nullptr, 0, 1.0f}; }

}  // namespace

// ------------------------------------------------------------------ kernels

__global__ void __launch_bounds__(1024)
forward_ff_f32(const float* __restrict__ x, const float* __restrict__ Vleak,
               float* __restrict__ h, __half* __restrict__ y, int B, int T, int N) {
  ff_forward<false>(x, Vleak, no_pl(), h, y, nullptr, B, T, N);
}

__global__ void __launch_bounds__(1024)
backward_ff_f32_detach(const float* __restrict__ x, const float* __restrict__ Vleak,
                       const float* __restrict__ h, const float* __restrict__ grad_h,
                       const float* __restrict__ grad_y, float* __restrict__ grad_x, int B,
                       int T, int N, int surrogate_id, float surrogate_param) {
  ff_backward<true, false>(x, Vleak, no_pl(), h, nullptr, grad_h, grad_y, nullptr, grad_x, B, T,
                           N, surrogate_id, surrogate_param);
}

__global__ void __launch_bounds__(1024)
backward_ff_f32_nodetach(const float* __restrict__ x, const float* __restrict__ Vleak,
                         const float* __restrict__ h, const float* __restrict__ grad_h,
                         const float* __restrict__ grad_y, float* __restrict__ grad_x, int B,
                         int T, int N, int surrogate_id, float surrogate_param) {
  ff_backward<false, false>(x, Vleak, no_pl(), h, nullptr, grad_h, grad_y, nullptr, grad_x, B,
                            T, N, surrogate_id, surrogate_param);
}

__global__ void __launch_bounds__(1024)
forward_rc90_f32(const float* __restrict__ x, const float* __restrict__ Vleak,
                 const float* __restrict__ Q, float* __restrict__ h, __half* __restrict__ y,
                 int B, int T, int N) {
  rc_forward(Z7Neuron<false>{Vleak, no_pl()}, x, Q, h, y, B, T, N);
}

__global__ void __launch_bounds__(1024)
backward_rc90_f32(const float* __restrict__ x, const float* __restrict__ Vleak,
                  const float* __restrict__ Q, const float* __restrict__ h,
                  const __half* __restrict__ y, const float* __restrict__ grad_h,
                  const float* __restrict__ grad_y, float* __restrict__ grad_x,
                  float* __restrict__ grad_Q, int B, int T, int N, int surrogate_id,
                  float surrogate_param, bool detach_reset) {
  Z7Neuron<false> neuron{Vleak, no_pl()};
  neuron.surrogate_id = surrogate_id;
  neuron.surrogate_param = surrogate_param;
  neuron.detach_reset = detach_reset;
  rc_backward(neuron, x, Q, h, y, grad_h, grad_y, grad_x, grad_Q, B, T, N);
}

__global__ void __launch_bounds__(1024)
forward_ff_pl_f32(const float* __restrict__ x, const float* __restrict__ Vleak,
                  const float* __restrict__ slope0, const float* __restrict__ slopesK,
                  const float* __restrict__ knots, int K, float temperature,
                  float* __restrict__ h, __half* __restrict__ y, float* __restrict__ z, int B,
                  int T, int N) {
  ff_forward<true>(x, Vleak, PLMap{slope0, slopesK, knots, K, temperature}, h, y, z, B, T, N);
}

__global__ void __launch_bounds__(1024)
backward_ff_pl_f32_detach(const float* __restrict__ x, const float* __restrict__ Vleak,
                          const float* __restrict__ slope0, const float* __restrict__ slopesK,
                          const float* __restrict__ knots, int K, float temperature,
                          const float* __restrict__ h, const float* __restrict__ z_pl,
                          const float* __restrict__ grad_h, const float* __restrict__ grad_y,
                          const float* __restrict__ grad_z, float* __restrict__ grad_x, int B,
                          int T, int N) {
  ff_backward<true, true>(x, Vleak, PLMap{slope0, slopesK, knots, K, temperature}, h, z_pl,
                          grad_h, grad_y, grad_z, grad_x, B, T, N, 0, 0.0f);
}

__global__ void __launch_bounds__(1024)
backward_ff_pl_f32_nodetach(const float* __restrict__ x, const float* __restrict__ Vleak,
                            const float* __restrict__ slope0, const float* __restrict__ slopesK,
                            const float* __restrict__ knots, int K, float temperature,
                            const float* __restrict__ h, const float* __restrict__ z_pl,
                            const float* __restrict__ grad_h, const float* __restrict__ grad_y,
                            const float* __restrict__ grad_z, float* __restrict__ grad_x, int B,
                            int T, int N) {
  ff_backward<false, true>(x, Vleak, PLMap{slope0, slopesK, knots, K, temperature}, h, z_pl,
                           grad_h, grad_y, grad_z, grad_x, B, T, N, 0, 0.0f);
}

__global__ void __launch_bounds__(1024)
forward_rc_pl90_f32(const float* __restrict__ x, const float* __restrict__ Vleak,
                    const float* __restrict__ Q, const float* __restrict__ slope0,
                    const float* __restrict__ slopesK, const float* __restrict__ knots, int K,
                    float temperature, float* __restrict__ h, __half* __restrict__ y,
                    float* __restrict__ z, int B, int T, int N) {
  Z7Neuron<true> neuron{Vleak, PLMap{slope0, slopesK, knots, K, temperature}};
  neuron.z_out = z;
  rc_forward(neuron, x, Q, h, y, B, T, N);
}

__global__ void __launch_bounds__(1024)
backward_rc_pl90_f32(const float* __restrict__ x, const float* __restrict__ Vleak,
                     const float* __restrict__ Q, const float* __restrict__ slope0,
                     const float* __restrict__ slopesK, const float* __restrict__ knots, int K,
                     float temperature, const float* __restrict__ h,
                     const __half* __restrict__ y, const float* __restrict__ z_pl,
                     const float* __restrict__ grad_h, const float* __restrict__ grad_y,
                     const float* __restrict__ grad_z, float* __restrict__ grad_x,
                     float* __restrict__ grad_Q, int B, int T, int N, bool detach_reset) {
  Z7Neuron<true> neuron{Vleak, PLMap{slope0, slopesK, knots, K, temperature}};
  neuron.z_pl = z_pl;
  neuron.grad_z = grad_z;
  neuron.detach_reset = detach_reset;
  rc_backward(neuron, x, Q, h, y, grad_h, grad_y, grad_x, grad_Q, B, T, N);
}

// ------------------------------------------------------------------ launchers

namespace hw_ext {

using qalix::gpu::as_half;

void launch_forward_ff_f32(const Launch& L, const float* x, const float* Vleak, float* h,
                           half_bits* y, int B, int T, int N) {
  QX_LAUNCH(L, forward_ff_f32, x, Vleak, h, as_half(y), B, T, N);
}

void launch_backward_ff_f32(const Launch& L, bool detach_reset, const float* x,
                            const float* Vleak, const float* h, const float* grad_h,
                            const float* grad_y, float* grad_x, int B, int T, int N,
                            int surrogate_id, float surrogate_param) {
  if (detach_reset)
    QX_LAUNCH(L, backward_ff_f32_detach, x, Vleak, h, grad_h, grad_y, grad_x, B, T, N,
              surrogate_id, surrogate_param);
  else
    QX_LAUNCH(L, backward_ff_f32_nodetach, x, Vleak, h, grad_h, grad_y, grad_x, B, T, N,
              surrogate_id, surrogate_param);
}

void launch_forward_rc90_f32(const Launch& L, const float* x, const float* Vleak,
                             const float* Q, float* h, half_bits* y, int B, int T, int N) {
  QX_LAUNCH(L, forward_rc90_f32, x, Vleak, Q, h, as_half(y), B, T, N);
}

void launch_backward_rc90_f32(const Launch& L, const float* x, const float* Vleak,
                              const float* Q, const float* h, const half_bits* y,
                              const float* grad_h, const float* grad_y, float* grad_x,
                              float* grad_Q, int B, int T, int N, int surrogate_id,
                              float surrogate_param, bool detach_reset) {
  QX_LAUNCH(L, backward_rc90_f32, x, Vleak, Q, h, as_half(y), grad_h, grad_y, grad_x, grad_Q,
            B, T, N, surrogate_id, surrogate_param, detach_reset);
}

void launch_forward_ff_pl_f32(const Launch& L, const float* x, const float* Vleak,
                              const float* slope0, const float* slopesK, const float* knots,
                              int K, float temperature, float* h, half_bits* y, float* z, int B,
                              int T, int N) {
  QX_LAUNCH(L, forward_ff_pl_f32, x, Vleak, slope0, slopesK, knots, K, temperature, h,
            as_half(y), z, B, T, N);
}

void launch_backward_ff_pl_f32(const Launch& L, bool detach_reset, const float* x,
                               const float* Vleak, const float* slope0, const float* slopesK,
                               const float* knots, int K, float temperature, const float* h,
                               const float* z_pl, const float* grad_h, const float* grad_y,
                               const float* grad_z, float* grad_x, int B, int T, int N) {
  if (detach_reset)
    QX_LAUNCH(L, backward_ff_pl_f32_detach, x, Vleak, slope0, slopesK, knots, K, temperature, h,
              z_pl, grad_h, grad_y, grad_z, grad_x, B, T, N);
  else
    QX_LAUNCH(L, backward_ff_pl_f32_nodetach, x, Vleak, slope0, slopesK, knots, K, temperature,
              h, z_pl, grad_h, grad_y, grad_z, grad_x, B, T, N);
}

void launch_forward_rc_pl90_f32(const Launch& L, const float* x, const float* Vleak,
                                const float* Q, const float* slope0, const float* slopesK,
                                const float* knots, int K, float temperature, float* h,
                                half_bits* y, float* z, int B, int T, int N) {
  QX_LAUNCH(L, forward_rc_pl90_f32, x, Vleak, Q, slope0, slopesK, knots, K, temperature, h,
            as_half(y), z, B, T, N);
}

void launch_backward_rc_pl90_f32(const Launch& L, const float* x, const float* Vleak,
                                 const float* Q, const float* slope0, const float* slopesK,
                                 const float* knots, int K, float temperature, const float* h,
                                 const half_bits* y, const float* z_pl, const float* grad_h,
                                 const float* grad_y, const float* grad_z, float* grad_x,
                                 float* grad_Q, int B, int T, int N, bool detach_reset) {
  QX_LAUNCH(L, backward_rc_pl90_f32, x, Vleak, Q, slope0, slopesK, knots, K, temperature, h,
            as_half(y), z_pl, grad_h, grad_y, grad_z, grad_x, grad_Q, B, T, N, detach_reset);
}

}  // namespace hw_ext
