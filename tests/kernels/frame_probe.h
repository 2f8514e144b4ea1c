// Launchers of the frame probe kernels (frame_probe.cu), shared with its binding.
#pragma once

#include "qalix/gpu/launch.h"

namespace frame_probe {
using qalix::gpu::half_bits;
using qalix::gpu::Launch;

void launch_barrier_rounds(const Launch& L, int* out, int rounds);
void launch_static_shared(const Launch& L, float* out);
void launch_atomic_count(const Launch& L, float* total, int* itotal);
void launch_indices(const Launch& L, int* out);
void launch_half_roundtrip(const Launch& L, const float* x, half_bits* y, float* back, int n);
void launch_read_unwritten_shared(const Launch& L, float* out);
void launch_deep_stack(const Launch& L, int bytes, int* out);
}  // namespace frame_probe
