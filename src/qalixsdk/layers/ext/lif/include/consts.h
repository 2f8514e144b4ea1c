// LIF extension: limits, the LIF check family and the LIF shape checks.  The family's
// messages are fixed texts that name neither binding nor tensor.
#pragma once

#include "qalix/gpu/binding.h"
#include "snn/kernel_checks.h"

namespace lif_ext {

using qalix::gpu::TensorArgs;

using snn::check_rc_block;

struct Messages {
  const char* device() const { return "All tensors must be CUDA/ROCm"; }
  const char* dtype(at::ScalarType expected, at::ScalarType) const {
    return expected == at::kHalf ? "Tensor must be float16" : "All tensors must be float32";
  }
  const char* contig() const { return "All tensors must be contiguous"; }
};

// The parameters of a step: x [B, T, N], A [N], th [N] and, recurrent, Q [N, N].
inline void check_params(TensorArgs args) {
  const at::Tensor& x = *qalix::gpu::find(args, "x");
  const at::Tensor& A = *qalix::gpu::find(args, "A");
  const at::Tensor& th = *qalix::gpu::find(args, "th");
  const at::Tensor* Q = qalix::gpu::find(args, "Q");
  TORCH_CHECK(x.dim() == 3, "x must have shape (B,T,N)");
  TORCH_CHECK(A.dim() == 1, "A must have shape (N)");
  TORCH_CHECK(th.dim() == 1, "th must have shape (N)");
  if (Q) TORCH_CHECK(Q->dim() == 2, "Q must have shape (N,N)");
  const bool rc = Q != nullptr;
  TORCH_CHECK(A.size(0) == x.size(2), rc ? "A.size(0) must equal N" : "A.size(0) must equal x.size(2)");
  TORCH_CHECK(th.size(0) == x.size(2), rc ? "th.size(0) must equal N" : "th.size(0) must equal x.size(2)");
  if (Q) TORCH_CHECK(Q->size(0) == x.size(2) && Q->size(1) == x.size(2), "Q must be (N,N)");
}

// The sequences of a backward (every argument but the parameters) against x, the float32
// ones (`dtype`) or the float16 spikes.
inline void check_sequences(TensorArgs args, at::ScalarType dtype) {
  const at::Tensor& x = *qalix::gpu::find(args, "x");
  for (const qalix::gpu::TensorArg& a : args) {
    const std::string name = a.name;
    if (name == "x" || name == "A" || name == "th" || name == "Q" || a.dtype != dtype) continue;
    TORCH_CHECK(a.t.sizes() == x.sizes(), "x and ", name, " must have same shape");
  }
}

}  // namespace lif_ext
