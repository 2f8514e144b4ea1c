// LIF extension: limits and the LIF check family.  Each check tests one tensor and raises
// the framework's check error with a fixed text that names neither binding nor tensor.
#pragma once

#include "qalix/gpu/binding.h"

namespace lif_ext {

// Recurrent kernels keep Q and two N-vectors in shared memory: N*(N+2)*4 <= 33120 bytes.
constexpr int64_t kRcMaxNeurons = 90;
constexpr int kWarp = 32;

inline void check_cuda_one(const at::Tensor& t) {
  TORCH_CHECK(qalix::gpu::on_device(t), "All tensors must be CUDA/ROCm");
}
inline void check_f32_one(const at::Tensor& t) {
  TORCH_CHECK(t.scalar_type() == at::kFloat, "All tensors must be float32");
}
inline void check_f16(const at::Tensor& t) {
  TORCH_CHECK(t.scalar_type() == at::kHalf, "Tensor must be float16");
}
inline void check_contig_one(const at::Tensor& t) {
  TORCH_CHECK(t.is_contiguous(), "All tensors must be contiguous");
}

}  // namespace lif_ext
