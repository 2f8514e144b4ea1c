// LIF kernels: feed-forward and recurrent (N <= 90), forward and backward through time,
// over a whole (B, T, N) sequence per launch.  Element (b, t, n) lies at (b*T + t)*N + n.
#include "qalix/gpu/kernel.h"
#include "qalix/gpu/surrogate.h"
#include "include/kernels.h"

using qalix::gpu::surrogate_grad;

namespace {

// One forward step with subtraction reset; returns the spike (0 or 1), updates h.
QX_HD float lif_fire(float v, float th, float& h) {
  const float s = v > th ? 1.0f : 0.0f;  // a membrane equal to the threshold does not fire
  h = v - s * th;
  return s;
}

// Gradient state of one neuron in the backward pass.
struct LifGrad {
  float gA = 0.0f;
  float gth = 0.0f;
};

}  // namespace

// ------------------------------------------------------------------ feed-forward

__global__ void __launch_bounds__(1024)
forward_lif_ff_f32(const float* __restrict__ x, const float* __restrict__ A,
                   const float* __restrict__ th, float* __restrict__ h_out,
                   __half* __restrict__ y, int B, int T, int N) {
  const int g = blockIdx.x * blockDim.x + threadIdx.x;
  if (g >= B * N) return;
  const int b = g / N, n = g - b * N;
  const float a = A[n], theta = th[n];
  float h = 0.0f;
  int idx = b * T * N + n;
  for (int t = 0; t < T; ++t, idx += N) {
    const float v = fmaf(a, h, x[idx]);
    const float s = lif_fire(v, theta, h);
    h_out[idx] = h;
    y[idx] = __float2half(s);
  }
}

template <bool kDetach>
__device__ __forceinline__ void backward_lif_ff(const float* __restrict__ A,
                                                const float* __restrict__ th,
                                                const float* __restrict__ h,
                                                const __half* __restrict__ y,
                                                const float* __restrict__ grad_h,
                                                const float* __restrict__ grad_y,
                                                float* __restrict__ grad_x,
                                                float* __restrict__ grad_A,
                                                float* __restrict__ grad_th, int B, int T,
                                                int N, int surrogate_id, float surrogate_param) {
  const int g = blockIdx.x * blockDim.x + threadIdx.x;
  if (g >= B * N) return;
  const int b = g / N, n = g - b * N;
  const float a = A[n], theta = th[n];
  float c = 0.0f, gA = 0.0f, gth = 0.0f;
  for (int t = T - 1; t >= 0; --t) {
    const int idx = (b * T + t) * N + n;
    const float h_prev = t > 0 ? h[idx - N] : 0.0f;
    const float s = __half2float(y[idx]);
    const float u = (h[idx] - theta) + theta * s;
    const float sg = surrogate_grad(u, surrogate_id, surrogate_param);
    const float dh = grad_h[idx] + c;
    float gs;
    if (kDetach) {
      gs = grad_y[idx];
      const float dv = fmaf(gs, sg, dh);
      gth = fmaf(-gs, sg, gth);
      gth = fmaf(-dh, s, gth);
      gA = fmaf(dv, h_prev, gA);
      c = dv * a;
      grad_x[idx] = dv;
    } else {
      gs = fmaf(-theta, dh, grad_y[idx]);
      const float dv = fmaf(gs, sg, dh);
      gth = fmaf(-dh, s, gth);
      gth = fmaf(-gs, sg, gth);
      gA = fmaf(dv, h_prev, gA);
      c = dv * a;
      grad_x[idx] = dv;
    }
  }
  atomicAdd(&grad_A[n], gA);
  atomicAdd(&grad_th[n], gth);
}

// x is part of the parameter list but not read.
__global__ void __launch_bounds__(1024)
backward_lif_ff_f32_detach(const float* __restrict__ x, const float* __restrict__ A,
                           const float* __restrict__ th, const float* __restrict__ h,
                           const __half* __restrict__ y, const float* __restrict__ grad_h,
                           const float* __restrict__ grad_y, float* __restrict__ grad_x,
                           float* __restrict__ grad_A, float* __restrict__ grad_th, int B,
                           int T, int N, int surrogate_id, float surrogate_param) {
  (void)x;
  backward_lif_ff<true>(A, th, h, y, grad_h, grad_y, grad_x, grad_A, grad_th, B, T, N,
                        surrogate_id, surrogate_param);
}

__global__ void __launch_bounds__(1024)
backward_lif_ff_f32_nodetach(const float* __restrict__ x, const float* __restrict__ A,
                             const float* __restrict__ th, const float* __restrict__ h,
                             const __half* __restrict__ y, const float* __restrict__ grad_h,
                             const float* __restrict__ grad_y, float* __restrict__ grad_x,
                             float* __restrict__ grad_A, float* __restrict__ grad_th, int B,
                             int T, int N, int surrogate_id, float surrogate_param) {
  (void)x;
  backward_lif_ff<false>(A, th, h, y, grad_h, grad_y, grad_x, grad_A, grad_th, B, T, N,
                         surrogate_id, surrogate_param);
}

// ------------------------------------------------------------------ recurrent, N <= 90
// One block per sample, thread i < N owns neuron i; the other threads help to stage Q and
// take part in every barrier.  Shared memory: Q (N*N, row = sender), then the spikes of the
// previous step (N).

__global__ void __launch_bounds__(1024)
forward_lif_rc90_f32(const float* __restrict__ x, const float* __restrict__ A,
                     const float* __restrict__ th, const float* __restrict__ Q,
                     float* __restrict__ h_out, __half* __restrict__ y, int B, int T, int N) {
  QX_DYNAMIC_SHARED(float, smem);
  float* q_sh = smem;
  float* s_prev = smem + N * N;
  const int b = blockIdx.x, i = threadIdx.x;
  for (int k = i; k < N * N; k += blockDim.x) q_sh[k] = Q[k];
  for (int k = i; k < N; k += blockDim.x) s_prev[k] = 0.0f;
  __syncthreads();
  (void)B;

  const bool owner = i < N;
  const float a = owner ? A[i] : 0.0f;
  const float theta = owner ? th[i] : 0.0f;
  float h = 0.0f, s = 0.0f;
  for (int t = 0; t < T; ++t) {
    if (owner) {
      const int idx = (b * T + t) * N + i;
      float r = 0.0f;
      for (int j = 0; j < N; ++j) r = fmaf(s_prev[j], q_sh[j * N + i], r);
      const float v = fmaf(a, h, r) + x[idx];
      s = lif_fire(v, theta, h);
      h_out[idx] = h;
      y[idx] = __float2half(s);
    }
    __syncthreads();  // every recurrent sum of step t is done before its spikes are written
    if (owner) s_prev[i] = s;
    __syncthreads();  // the spikes of step t are visible before step t+1
  }
}

// Shared memory: Q (N*N), the spikes of step t-1 (N), the pre-reset gradients of step t (N).
__global__ void __launch_bounds__(1024)
backward_lif_rc90_f32(const float* __restrict__ x, const float* __restrict__ A,
                      const float* __restrict__ th, const float* __restrict__ Q,
                      const float* __restrict__ h, const __half* __restrict__ y,
                      const float* __restrict__ grad_h, const float* __restrict__ grad_y,
                      float* __restrict__ grad_x, float* __restrict__ grad_Q,
                      float* __restrict__ grad_A, float* __restrict__ grad_th, int B, int T,
                      int N, int surrogate_id, float surrogate_param, bool detach_reset) {
  (void)x;
  (void)B;
  QX_DYNAMIC_SHARED(float, smem);
  float* q_sh = smem;
  float* s_prev = smem + N * N;
  float* dv_sh = s_prev + N;
  const int b = blockIdx.x, i = threadIdx.x;
  for (int k = i; k < N * N; k += blockDim.x) q_sh[k] = Q[k];
  __syncthreads();

  const bool owner = i < N;
  const float a = owner ? A[i] : 0.0f;
  const float theta = owner ? th[i] : 0.0f;
  float c_h = 0.0f, c_y = 0.0f, gA = 0.0f, gth = 0.0f, dv = 0.0f;
  for (int t = T - 1; t >= 0; --t) {
    const int idx = (b * T + t) * N + i;
    if (owner) s_prev[i] = t > 0 ? __half2float(y[idx - N]) : 0.0f;
    __syncthreads();

    if (owner) {
      const float h_prev = t > 0 ? h[idx - N] : 0.0f;
      const float s = __half2float(y[idx]);
      const float u = (h[idx] - theta) + theta * s;
      const float sg = surrogate_grad(u, surrogate_id, surrogate_param);
      const float dh = grad_h[idx] + c_h;
      const float dy = grad_y[idx] + c_y;
      const float gs = detach_reset ? dy : fmaf(-theta, dh, dy);
      dv = fmaf(gs, sg, dh);
      gth += -gs * sg - dh * s;
      gA = fmaf(dv, h_prev, gA);
      c_h = dv * a;
      grad_x[idx] = dv;
      dv_sh[i] = dv;
    }
    __syncthreads();

    if (owner) {
      // grad_Q[j][i] += s_prev[j] * dv; a silent sender adds nothing, so it is skipped.
      for (int j = 0; j < N; ++j)
        if (s_prev[j] != 0.0f) atomicAdd(&grad_Q[j * N + i], s_prev[j] * dv);
      float r = 0.0f;
      for (int j = 0; j < N; ++j) r = fmaf(q_sh[i * N + j], dv_sh[j], r);
      c_y = r;
    }
    __syncthreads();
  }
  if (owner) {
    atomicAdd(&grad_A[i], gA);
    atomicAdd(&grad_th[i], gth);
  }
}

// ------------------------------------------------------------------ launchers

namespace lif_ext {

void launch_forward_lif_ff_f32(const Launch& L, const float* x, const float* A,
                               const float* th, float* h, half_bits* y, int B, int T, int N) {
  QX_LAUNCH(L, forward_lif_ff_f32, x, A, th, h, qalix::gpu::as_half(y), B, T, N);
}

void launch_backward_lif_ff_f32(const Launch& L, bool detach_reset, const float* x,
                                const float* A, const float* th, const float* h,
                                const half_bits* y, const float* grad_h, const float* grad_y,
                                float* grad_x, float* grad_A, float* grad_th, int B, int T,
                                int N, int surrogate_id, float surrogate_param) {
  if (detach_reset)
    QX_LAUNCH(L, backward_lif_ff_f32_detach, x, A, th, h, qalix::gpu::as_half(y), grad_h,
              grad_y, grad_x, grad_A, grad_th, B, T, N, surrogate_id, surrogate_param);
  else
    QX_LAUNCH(L, backward_lif_ff_f32_nodetach, x, A, th, h, qalix::gpu::as_half(y), grad_h,
              grad_y, grad_x, grad_A, grad_th, B, T, N, surrogate_id, surrogate_param);
}

void launch_forward_lif_rc90_f32(const Launch& L, const float* x, const float* A,
                                 const float* th, const float* Q, float* h, half_bits* y,
                                 int B, int T, int N) {
  QX_LAUNCH(L, forward_lif_rc90_f32, x, A, th, Q, h, qalix::gpu::as_half(y), B, T, N);
}

void launch_backward_lif_rc90_f32(const Launch& L, const float* x, const float* A,
                                  const float* th, const float* Q, const float* h,
                                  const half_bits* y, const float* grad_h,
                                  const float* grad_y, float* grad_x, float* grad_Q,
                                  float* grad_A, float* grad_th, int B, int T, int N,
                                  int surrogate_id, float surrogate_param, bool detach_reset) {
  QX_LAUNCH(L, backward_lif_rc90_f32, x, A, th, Q, h, qalix::gpu::as_half(y), grad_h, grad_y,
            grad_x, grad_Q, grad_A, grad_th, B, T, N, surrogate_id, surrogate_param,
            detach_reset);
}

}  // namespace lif_ext
