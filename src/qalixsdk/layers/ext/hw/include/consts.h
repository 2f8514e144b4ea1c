// Z7v1 and Z7v2 extensions: limits, the hardware check family and the shape checks of the
// bindings (the Z7v2 check header z7v2_consts.h carries these same functions).  The check
// family names the calling binding in every message:
//   "<what> (<binding>): <detail>", e.g. "device check failed (forward_rc_binding): tensor
//   must be CUDA/ROCm".
#pragma once

#include <c10/core/ScalarType.h>

#include <cstring>
#include <string>
#include <vector>

#include "qalix/gpu/binding.h"
#include "snn/kernel_checks.h"

namespace hw_ext {

using snn::kRcPlMaxNeurons;
using snn::kWarp;
using snn::PL_KMAX;

using at::Tensor;
using Tensors = std::vector<Tensor>;

using qalix::gpu::TensorArgs;

inline std::string fmt_name(const std::string& what, const std::string& name) {
  return name.empty() ? what : what + " (" + name + ")";
}

// The messages of the hardware check family, which name the binding.
struct Messages {
  const char* binding;
  std::string device() const {
    return fmt_name("device check failed", binding) + ": tensor must be CUDA/ROCm";
  }
  std::string dtype(at::ScalarType expected, at::ScalarType got) const {
    return fmt_name("dtype check failed", binding) + ": expected " + c10::toString(expected) +
           " got " + c10::toString(got);
  }
  std::string contig() const {
    return fmt_name("contiguity check failed", binding) + ": tensor must be contiguous";
  }
};

// A tensor's number of dimensions, with the message that names its expected shape.
inline void check_dim(const Tensor* t, int64_t dim, const char* message) {
  if (t) TORCH_CHECK(t->dim() == dim, message);
}

// A per-neuron vector of the same length as x's neuron dimension.
inline void check_vector(const Tensor* v, const char* name, const Tensor& x) {
  if (v) TORCH_CHECK(v->size(0) == x.size(2), name, ".size(0) must equal x.size(2)");
}

// The parameters a binding may take, by name; every other tensor is a sequence (B,T,N).
inline bool is_parameter(const char* name) {
  for (const char* p : {"x", "Vleak", "Vt", "Q", "slope0", "slopesK", "knots"})
    if (std::strcmp(p, name) == 0) return true;
  return false;
}

// The shape checks of a Z7v1 or Z7v2 binding, in their order: the number of dimensions of
// x, Vleak, Vt, Q, the PL map and then of each sequence tensor in argument order, the
// same-shape check of the sequence tensors against x, then the lengths of Vleak and Vt, the
// size of Q and the lengths of slope0 and slopesK.  Tensors a binding does not take are
// skipped.
inline void check_shapes(const char* name, TensorArgs args) {
  using qalix::gpu::find;
  const Tensor& x = *find(args, "x");
  const Tensor *Vleak = find(args, "Vleak"), *Vt = find(args, "Vt"), *Q = find(args, "Q"),
               *slope0 = find(args, "slope0"), *slopesK = find(args, "slopesK");
  check_dim(&x, 3, "x must have shape (B,T,N)");
  check_dim(Vleak, 1, "Vleak must have shape (N)");
  check_dim(Vt, 1, "Vt must have shape (N)");
  check_dim(Q, 2, "Q must have shape (N,N)");
  check_dim(slope0, 1, "slope0 must have shape (N)");
  check_dim(slopesK, 2, "slopesK must have shape (N,K)");
  check_dim(find(args, "knots"), 1, "knots must have shape (K)");
  for (const qalix::gpu::TensorArg& a : args)
    if (!is_parameter(a.name)) TORCH_CHECK(a.t.dim() == 3, a.name, " must have shape (B,T,N)");
  for (const qalix::gpu::TensorArg& a : args)
    if (!is_parameter(a.name))
      TORCH_CHECK(a.t.sizes() == x.sizes(), fmt_name("size check failed", name),
                  ": tensors must have same shape");
  check_vector(Vleak, "Vleak", x);
  check_vector(Vt, "Vt", x);
  if (Q) TORCH_CHECK(Q->size(0) == x.size(2) && Q->size(1) == x.size(2), "Q must be (N,N)");
  if (slope0) TORCH_CHECK(slope0->size(0) == x.size(2), "slope0 must have shape (N)");
  if (slopesK) TORCH_CHECK(slopesK->size(0) == x.size(2), "slopesK must have shape (N,K)");
}

// The family and shape checks of a binding.
inline void check_args(const char* name, TensorArgs args) {
  qalix::gpu::check_tensors(args, Messages{name});
  check_shapes(name, args);
}

// The knot count K = slopesK.size(1), after the knots' length and the unrolled bound.
inline int check_pl_knots(TensorArgs args) {
  const int K = int(qalix::gpu::find(args, "slopesK")->size(1));
  TORCH_CHECK(qalix::gpu::find(args, "knots")->size(0) == K,
              "knots must have size K matching slopesK second dim");
  TORCH_CHECK(K <= PL_KMAX, "K exceeds PL_KMAX; increase PL_KMAX and recompile");
  return K;
}

// Block geometry of the recurrent kernels (N <= 90).
using snn::check_rc_block;

}  // namespace hw_ext
