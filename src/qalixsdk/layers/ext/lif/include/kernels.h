// Launchers of the LIF kernels (defined in lif_ext.cu), torch-free: the binding fills a
// Launch and passes raw pointers.
#pragma once

#include "qalix/gpu/launch.h"

namespace lif_ext {

using qalix::gpu::half_bits;
using qalix::gpu::Launch;

// x and h are float sequences of shape [B, T, N], and A and th hold N values each. The spikes y
// are written as raw float16 bits.
void launch_forward_lif_ff_f32(const Launch& L, const float* x, const float* A,
                               const float* th, float* h, half_bits* y, int B, int T, int N);

// backward_lif_ff_f32_detach when `detach_reset`, else backward_lif_ff_f32_nodetach.
void launch_backward_lif_ff_f32(const Launch& L, bool detach_reset, const float* x,
                                const float* A, const float* th, const float* h,
                                const half_bits* y, const float* grad_h, const float* grad_y,
                                float* grad_x, float* grad_A, float* grad_th, int B, int T,
                                int N, int surrogate_id, float surrogate_param);

// Recurrent forward: the same as the feed-forward launcher, plus Q, an [N, N] matrix.
void launch_forward_lif_rc90_f32(const Launch& L, const float* x, const float* A,
                                 const float* th, const float* Q, float* h, half_bits* y,
                                 int B, int T, int N);

// Unlike the feed-forward launcher, detach_reset is the last argument, and the gradient of the
// recurrent matrix, grad_Q [N, N], is written as well. The bindings in lif_ext.cpp zero-fill
// grad_Q, grad_A and grad_th before calling.
void launch_backward_lif_rc90_f32(const Launch& L, const float* x, const float* A,
                                  const float* th, const float* Q, const float* h,
                                  const half_bits* y, const float* grad_h,
                                  const float* grad_y, float* grad_x, float* grad_Q,
                                  float* grad_A, float* grad_th, int B, int T, int N,
                                  int surrogate_id, float surrogate_param, bool detach_reset);

}  // namespace lif_ext
