// Launchers of the Z7v2 kernels (defined in hw_ext_z8.cu), torch-free.
#pragma once

#include "qalix/gpu/launch.h"

namespace hw_ext_z8 {

using qalix::gpu::half_bits;
using qalix::gpu::Launch;

// Vt is the per-neuron threshold. A spike subtracts Vt + 0.022 and then floors the membrane at 0.
void launch_forward_ff_f32(const Launch& L, const float* x, const float* Vleak, const float* Vt,
                           float* h, half_bits* y, int B, int T, int N);

// backward_ff_f32_detach or backward_ff_f32_nodetach (the two compute the same gradient:
// the Z7v2 reset never carries one).
void launch_backward_ff_f32(const Launch& L, bool detach_reset, const float* x,
                            const float* Vleak, const float* Vt, const float* h,
                            const float* grad_h, const float* grad_y, float* grad_x, int B,
                            int T, int N, int surrogate_id, float surrogate_param);

// Vt sits between Vleak and Q, matching forward_rc's argument order.
void launch_forward_rc90_f32(const Launch& L, const float* x, const float* Vleak,
                             const float* Vt, const float* Q, float* h, half_bits* y, int B,
                             int T, int N);

// grad_Q is accumulated and never cleared, which is why backward_rc allocates it with zeros.
void launch_backward_rc90_f32(const Launch& L, const float* x, const float* Vleak,
                              const float* Vt, const float* Q, const float* h,
                              const half_bits* y, const float* grad_h, const float* grad_y,
                              float* grad_x, float* grad_Q, int B, int T, int N,
                              int surrogate_id, float surrogate_param, bool detach_reset);

}  // namespace hw_ext_z8
