// Z7v1 and Z7v2 extensions: limits, the hardware check family and the shape checks of the
// bindings (the Z7v2 check header consts_z8.h carries these same functions).  The check
// family names the calling binding in every message:
//   "<what> (<binding>): <detail>", e.g. "device check failed (forward_rc_binding): tensor
//   must be CUDA/ROCm".
#pragma once

#include <c10/core/ScalarType.h>

#include <string>
#include <tuple>
#include <vector>

#include "qalix/gpu/binding.h"

namespace hw_ext {

// Recurrent kernels keep Q and two N-vectors in shared memory: N*(N+2)*4 <= 33120 bytes.
constexpr int64_t kRcMaxNeurons = 90;
// The PL recurrent kernel keeps its neurons in one warp (wave).
constexpr int64_t kRcPlMaxNeurons = 32;
constexpr int kWarp = 32;
// Largest knot count of the PL kernels (the knot loop is unrolled to this bound).
constexpr int64_t PL_KMAX = 16;

using at::Tensor;
using Tensors = std::vector<Tensor>;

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

inline void check_vt(const Tensor& Vt, const Tensor& x) {
  TORCH_CHECK(Vt.dim() == 1, "Vt must have shape (N)");
  TORCH_CHECK(Vt.size(0) == x.size(2), "Vt.size(0) must equal x.size(2)");
}

inline void check_Q(const Tensor& Q, const Tensor& x) {
  TORCH_CHECK(Q.dim() == 2, "Q must have shape (N,N)");
  TORCH_CHECK(Q.size(0) == x.size(2) && Q.size(1) == x.size(2), "Q must be (N,N)");
}

// The PL map of the Z7v1 PL bindings.
struct PLTensors {
  const Tensor& slope0;   // (N)
  const Tensor& slopesK;  // (N, K)
  const Tensor& knots;    // (K)
};

// The knot count K = slopesK.size(1), after the knots' length and the unrolled bound.
inline int check_pl_knots(const PLTensors& pl) {
  const int K = int(pl.slopesK.size(1));
  TORCH_CHECK(pl.knots.size(0) == K, "knots must have size K matching slopesK second dim");
  TORCH_CHECK(K <= PL_KMAX, "K exceeds PL_KMAX; increase PL_KMAX and recompile");
  return K;
}

// A sequence tensor (B,T,N) with the name its shape message gives it.
struct Seq {
  const char* label;
  const Tensor& t;
};

inline void check_seq_dim(const Seq& s) {
  TORCH_CHECK(s.t.dim() == 3, s.label, " must have shape (B,T,N)");
}

// The shape checks of a Z7v1 or Z7v2 binding, in their order: the number of dimensions of
// each tensor in argument order (x, Vleak, Vt, Q, the PL map, then the sequence tensors), the
// same-shape check of the sequence tensors against x, then check_vleak, check_vt, check_Q and
// the lengths of slope0 and slopesK.  Vt, Q and pl are null where the operation does not
// take them.
template <class... Seqs>
void check_shapes(const char* name, const Tensor& x, const Tensor& Vleak, const Tensor* Vt,
                  const Tensor* Q, const PLTensors* pl, const Seqs&... sequences) {
  check_dim(x, 3, "x must have shape (B,T,N)");
  check_dim(Vleak, 1, "Vleak must have shape (N)");
  if (Vt) check_dim(*Vt, 1, "Vt must have shape (N)");
  if (Q) check_dim(*Q, 2, "Q must have shape (N,N)");
  if (pl) {
    check_dim(pl->slope0, 1, "slope0 must have shape (N)");
    check_dim(pl->slopesK, 2, "slopesK must have shape (N,K)");
    check_dim(pl->knots, 1, "knots must have shape (K)");
  }
  (check_seq_dim(sequences), ...);
  if constexpr (sizeof...(Seqs) > 0) check_same_sizes(name, x, sequences.t...);
  check_vleak(Vleak, x);
  if (Vt) check_vt(*Vt, x);
  if (Q) check_Q(*Q, x);
  if (pl) {
    TORCH_CHECK(pl->slope0.size(0) == x.size(2), "slope0 must have shape (N)");
    TORCH_CHECK(pl->slopesK.size(0) == x.size(2), "slopesK must have shape (N,K)");
  }
}

// Block geometry of the recurrent kernels (N <= 90).
inline void check_rc90(int64_t N, int threads, const char* multiple_message) {
  TORCH_CHECK(N <= kRcMaxNeurons, "RC90 block kernel requires N <= 90");
  TORCH_CHECK((threads & (kWarp - 1)) == 0, multiple_message);
  TORCH_CHECK(threads >= (N + kWarp - 1) / kWarp * kWarp,
              "threads must cover at least ceil(N/32)*32 threads");
}

}  // namespace hw_ext
