// Z7v1 extension: limits, the hardware check family and the shape checks of the bindings.
// The check family names the calling binding in every message:
//   "<what> (<binding>): <detail>", e.g. "device check failed (forward_rc_binding): tensor
//   must be CUDA/ROCm".
#pragma once

#include <c10/core/ScalarType.h>

#include <string>
#include <tuple>

#include "qalix/gpu/binding.h"

namespace hw_ext {

// Recurrent kernels keep Q and two N-vectors in shared memory: N*(N+2)*4 <= 33120 bytes.
constexpr int64_t kRcMaxNeurons = 90;
// The PL recurrent kernel keeps its neurons in one warp (wave).
constexpr int64_t kRcPlMaxNeurons = 32;
constexpr int kWarp = 32;
constexpr int kMaxThreads = 1024;
// Largest knot count of the PL kernels (the knot loop is unrolled to this bound).
constexpr int64_t PL_KMAX = 16;

using at::Tensor;

inline std::string fmt_name(const std::string& what, const std::string& name) {
  return name.empty() ? what : what + " (" + name + ")";
}

template <class... Ts>
void check_cuda(const std::string& name, const Ts&... ts) {
  const std::string prefix = fmt_name("device check failed", name);
  for (const Tensor* t : {&ts...})
    TORCH_CHECK(qalix::gpu::on_device(*t), prefix, ": tensor must be CUDA/ROCm");
}

template <class... Ts>
void check_dtype(at::ScalarType expected, const std::string& name, const Ts&... ts) {
  const std::string prefix = fmt_name("dtype check failed", name);
  for (const Tensor* t : {&ts...})
    TORCH_CHECK(t->scalar_type() == expected, prefix, ": expected ", c10::toString(expected),
                " got ", c10::toString(t->scalar_type()));
}

template <class... Ts>
void check_contig(const std::string& name, const Ts&... ts) {
  const std::string prefix = fmt_name("contiguity check failed", name);
  for (const Tensor* t : {&ts...})
    TORCH_CHECK(t->is_contiguous(), prefix, ": tensor must be contiguous");
}

template <class... Ts>
void check_same_sizes(const std::string& name, const Tensor& ref, const Ts&... ts) {
  const std::string prefix = fmt_name("size check failed", name);
  for (const Tensor* t : {&ts...})
    TORCH_CHECK(t->sizes() == ref.sizes(), prefix, ": tensors must have same shape");
}

// A tensor's number of dimensions, with the message that names its expected shape.
inline void check_dim(const Tensor& t, int64_t dim, const char* message) {
  TORCH_CHECK(t.dim() == dim, message);
}

// (B, T, N) of a sequence, as 32-bit integers.
inline std::tuple<int, int, int> get_btn(const Tensor& x) {
  TORCH_CHECK(x.dim() == 3, "x must have shape (B,T,N)");
  return {int(x.size(0)), int(x.size(1)), int(x.size(2))};
}

inline void check_vleak(const Tensor& Vleak, const Tensor& x) {
  TORCH_CHECK(Vleak.dim() == 1, "Vleak must have shape (N)");
  TORCH_CHECK(Vleak.size(0) == x.size(2), "Vleak.size(0) must equal x.size(2)");
}

inline void check_Q(const Tensor& Q, const Tensor& x) {
  TORCH_CHECK(Q.dim() == 2, "Q must have shape (N,N)");
  TORCH_CHECK(Q.size(0) == x.size(2) && Q.size(1) == x.size(2), "Q must be (N,N)");
}

// Block geometry of the recurrent kernels (N <= 90).
inline void check_rc90(int64_t N, int threads, const char* multiple_message) {
  TORCH_CHECK(N <= kRcMaxNeurons, "RC90 block kernel requires N <= 90");
  TORCH_CHECK((threads & (kWarp - 1)) == 0, multiple_message);
  TORCH_CHECK(threads >= (N + kWarp - 1) / kWarp * kWarp,
              "threads must cover at least ceil(N/32)*32 threads");
}

// Limits the kernels rely on, after a binding's own checks: a block of 1 to 1024 threads
// (0 would divide by zero in the grid size) and 32-bit element indices.
inline void check_launch_limits(const char* binding, const Tensor& x, int threads) {
  TORCH_CHECK(threads >= 1 && threads <= kMaxThreads, "threads must be between 1 and 1024 (",
              binding, ")");
  TORCH_CHECK(qalix::gpu::fits_int32_index(x.size(0), x.size(1), x.size(2)),
              "B*T*N must stay below 2^31 (", binding, ")");
}

}  // namespace hw_ext
