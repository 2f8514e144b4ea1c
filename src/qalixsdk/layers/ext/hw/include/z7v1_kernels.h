// Launchers of the Z7v1 kernels (defined in hw_ext.cu), torch-free: the binding fills a
// Launch and passes raw pointers.  A launcher whose operation has a detach and a nodetach
// kernel chooses by `detach_reset`.
#pragma once

#include "qalix/gpu/launch.h"

namespace hw_ext {

using qalix::gpu::half_bits;
using qalix::gpu::Launch;

// Z7v1 takes no threshold tensor: its threshold and reset value are the compiled-in kThreshold and
// kResetValue. y receives float16 spikes that are exactly 0 or 1.
void launch_forward_ff_f32(const Launch& L, const float* x, const float* Vleak, float* h,
                           half_bits* y, int B, int T, int N);

// backward_ff_f32_detach or backward_ff_f32_nodetach.
void launch_backward_ff_f32(const Launch& L, bool detach_reset, const float* x,
                            const float* Vleak, const float* h, const float* grad_h,
                            const float* grad_y, float* grad_x, int B, int T, int N,
                            int surrogate_id, float surrogate_param);

// Q is read row-by-sender, so neuron n's recurrent input is the sum of Q[j][n]·s[j] over the
// previous step's spikes.
void launch_forward_rc90_f32(const Launch& L, const float* x, const float* Vleak,
                             const float* Q, float* h, half_bits* y, int B, int T, int N);

// Unlike launch_backward_ff_f32, detach_reset comes last here. grad_Q is only added to, never
// cleared, so the caller has to pass it zeroed.
void launch_backward_rc90_f32(const Launch& L, const float* x, const float* Vleak,
                              const float* Q, const float* h, const half_bits* y,
                              const float* grad_h, const float* grad_y, float* grad_x,
                              float* grad_Q, int B, int T, int N, int surrogate_id,
                              float surrogate_param, bool detach_reset);

// K is the knot count and must not exceed PL_KMAX, which check_pl_knots enforces. z receives the
// PL value of each element, next to h and y.
void launch_forward_ff_pl_f32(const Launch& L, const float* x, const float* Vleak,
                              const float* slope0, const float* slopesK, const float* knots,
                              int K, float temperature, float* h, half_bits* y, float* z, int B,
                              int T, int N);

// backward_ff_pl_f32_detach or backward_ff_pl_f32_nodetach; grad_z may be null.
void launch_backward_ff_pl_f32(const Launch& L, bool detach_reset, const float* x,
                               const float* Vleak, const float* slope0, const float* slopesK,
                               const float* knots, int K, float temperature, const float* h,
                               const float* z_pl, const float* grad_h, const float* grad_y,
                               const float* grad_z, float* grad_x, int B, int T, int N);

// Q comes before the PL parameters, and the outputs are the same three as in the feed-forward PL
// launcher.
void launch_forward_rc_pl90_f32(const Launch& L, const float* x, const float* Vleak,
                                const float* Q, const float* slope0, const float* slopesK,
                                const float* knots, int K, float temperature, float* h,
                                half_bits* y, float* z, int B, int T, int N);

// grad_z may be null.
void launch_backward_rc_pl90_f32(const Launch& L, const float* x, const float* Vleak,
                                 const float* Q, const float* slope0, const float* slopesK,
                                 const float* knots, int K, float temperature, const float* h,
                                 const half_bits* y, const float* z_pl, const float* grad_h,
                                 const float* grad_y, const float* grad_z, float* grad_x,
                                 float* grad_Q, int B, int T, int N, bool detach_reset);

}  // namespace hw_ext
