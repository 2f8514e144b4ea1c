// Block-level steps shared by the Z7v1 and Z7v2 recurrent kernels: one block per sample,
// thread n < N owns neuron n, the other threads help to stage Q and take part in every
// barrier.  Shared memory: Q (N*N, row = sender), then the spikes of the previous step (N),
// then (backward) the input gradients of the current step (N).  Include after
// qalix/gpu/kernel.h.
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

}  // namespace qalix_hw
