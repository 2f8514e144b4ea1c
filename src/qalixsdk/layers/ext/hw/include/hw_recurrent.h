// The recurrent kernels of the Z7v1 and Z7v2 extensions: one skeleton per direction, the
// neuron a policy.  One block per sample, thread n < N owns neuron n, the other threads
// help to stage Q and take part in every barrier.  Shared memory: Q (N*N, row = sender),
// then the spikes of the previous step (N), then (backward) the input gradients of the
// current step (N).  Include after qalix/gpu/kernel.h and include/hw_device.h.
//
// A neuron policy (Z7v1 plain and PL, Z7v2) provides:
//   Consts                       its per-neuron constants, with `vleak` among them
//   consts(n)                    those of neuron n
//   step(c, v, input, idx)       one forward step (.h, .s) from membrane v with the step's
//                                whole input (x + recurrent input); writes any further
//                                output of element idx (the PL value z)
//   lane_barrier()               between reading the previous spikes and writing new ones
//   grad_u(c, v, input, G, Gy, idx)
//                                the gradient reaching u of element idx, from the gradients
//                                G of its membrane and Gy of its spike
//   kInputScale                  du/dx
#pragma once

namespace qalix_hw {

// The spike of a step as the kernels store it (exactly 0 or 1 in float16).
__device__ __forceinline__ __half spike_half(bool s) { return __float2half(s ? 1.0f : 0.0f); }

// Q into shared memory, its elements shared out over the threads of the block.
__device__ __forceinline__ void stage_q(float* q_sh, const float* Q, int n, int N) {
  for (int k = n; k < N * N; k += blockDim.x) q_sh[k] = Q[k];
}

// Σ_j Q[j][n]·s[j] in ascending j.
__device__ __forceinline__ float recurrent_input(const float* q_sh, const float* s_sh, int n,
                                                 int N) {
  float I = 0.0f;
  for (int j = 0; j < N; ++j) I += q_sh[j * N + n] * s_sh[j];
  return I;
}

// Backward: the spikes of step t-1 of sample b (zeros before the first step) into s_sh.
__device__ __forceinline__ void load_previous_spikes(float* s_sh, const __half* y,
                                                     int b, int t, int T, int n, int N) {
  for (int k = n; k < N; k += blockDim.x)
    s_sh[k] = t > 0 ? __half2float(y[(b * T + t - 1) * N + k]) : 0.0f;
}

// Backward, owner thread n, once the input gradients g_sh of step t are visible: adds
// s_{t-1}[j]·g to grad_Q[j][n] (silent senders and a zero gradient add nothing) and returns
// R = Σ_k Q[n][k]·g_sh[k], the gradient reaching the spike of neuron n at step t-1.
__device__ __forceinline__ float exchange_gradients(const float* q_sh, const float* s_sh,
                                                    const float* g_sh, float g,
                                                    float* grad_Q, int n, int N) {
  if (g != 0.0f)
    for (int j = 0; j < N; ++j)
      if (s_sh[j] != 0.0f) atomicAdd(&grad_Q[j * N + n], s_sh[j] * g);
  float r = 0.0f;
  for (int k = 0; k < N; ++k) r += q_sh[n * N + k] * g_sh[k];
  return r;
}

// ------------------------------------------------------------------ skeletons

template <class Neuron>
__device__ __forceinline__ void rc_forward(const Neuron& neuron, const float* __restrict__ x,
                                           const float* __restrict__ Q, float* __restrict__ h_out,
                                           __half* __restrict__ y, int B, int T, int N) {
  QX_DYNAMIC_SHARED(float, smem);
  float* q_sh = smem;
  float* s_sh = smem + N * N;
  const int b = blockIdx.x, n = threadIdx.x;
  if (b >= B) return;
  stage_q(q_sh, Q, n, N);
  for (int k = n; k < N; k += blockDim.x) s_sh[k] = 0.0f;
  const bool owner = n < N;
  typename Neuron::Consts c;
  if (owner) c = neuron.consts(n);
  __syncthreads();

  float v = 0.0f;
  for (int t = 0; t < T; ++t) {
    const float I = owner ? recurrent_input(q_sh, s_sh, n, N) : 0.0f;
    // every read of the spikes of step t-1 is done before a spike of step t is written
    Neuron::lane_barrier();
    if (owner) {
      const int idx = (b * T + t) * N + n;
      const auto st = neuron.step(c, v, x[idx] + I, idx);
      h_out[idx] = st.h;
      y[idx] = spike_half(st.s);
      s_sh[n] = st.s ? 1.0f : 0.0f;
      v = st.h;
    }
    __syncthreads();  // the spikes of step t are visible before step t+1
  }
}

template <class Neuron>
__device__ __forceinline__ void rc_backward(const Neuron& neuron, const float* __restrict__ x,
                                            const float* __restrict__ Q,
                                            const float* __restrict__ h,
                                            const __half* __restrict__ y,
                                            const float* __restrict__ grad_h,
                                            const float* __restrict__ grad_y,
                                            float* __restrict__ grad_x,
                                            float* __restrict__ grad_Q, int B, int T, int N) {
  QX_DYNAMIC_SHARED(float, smem);
  float* q_sh = smem;
  float* s_sh = smem + N * N;
  float* g_sh = s_sh + N;
  const int b = blockIdx.x, n = threadIdx.x;
  if (b >= B) return;
  stage_q(q_sh, Q, n, N);
  const bool owner = n < N;
  typename Neuron::Consts c;
  if (owner) c = neuron.consts(n);
  __syncthreads();

  float carry = 0.0f;  // gradient carried to the membrane of step t-1
  float R = 0.0f;      // gradient reaching the spike of step t-1 through Q
  for (int t = T - 1; t >= 0; --t) {
    load_previous_spikes(s_sh, y, b, t, T, n, N);
    __syncthreads();

    float gx = 0.0f;
    if (owner) {
      const int idx = (b * T + t) * N + n;
      const float v = t > 0 ? h[idx - N] : 0.0f;
      const float I = recurrent_input(q_sh, s_sh, n, N);
      const float du = neuron.grad_u(c, v, x[idx] + I, grad_h[idx] + carry, grad_y[idx] + R, idx);
      gx = Neuron::kInputScale * du;
      grad_x[idx] = gx;
      carry = du * leak_derivative(v, c.vleak);
      g_sh[n] = gx;
    }
    __syncthreads();

    if (owner) R = exchange_gradients(q_sh, s_sh, g_sh, gx, grad_Q, n, N);
    __syncthreads();
  }
}

}  // namespace qalix_hw
