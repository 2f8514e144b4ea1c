// LIF extension module (lif_kernels_cuda / lif_kernels_hip / lif_kernels_host): four
// bindings that check their tensors, allocate the outputs and launch one kernel each on the
// current stream.
#include "qalix/gpu/binding.h"
#include "include/consts.h"
#include "include/kernels.h"

namespace lif_ext {
namespace {

using at::Tensor;
using Tensors = std::vector<Tensor>;
using TensorRefs = std::initializer_list<std::reference_wrapper<const Tensor>>;
using namespace qalix::gpu;  // the frame's limits, launch geometry and output helpers

// Device, then dtype (float32 tensors, then y as float16), then contiguity, each over the
// tensors in argument order.
void check_family(TensorRefs all, TensorRefs f32, const Tensor* f16) {
  for (const Tensor& t : all) check_cuda_one(t);
  for (const Tensor& t : f32) check_f32_one(t);
  if (f16) check_f16(*f16);
  for (const Tensor& t : all) check_contig_one(t);
}

void check_same_shape(const Tensor& x, const Tensor& t, const char* message) {
  TORCH_CHECK(t.sizes() == x.sizes(), message);
}

void check_ff_shapes(const Tensor& x, const Tensor& A, const Tensor& th) {
  TORCH_CHECK(x.dim() == 3, "x must have shape (B,T,N)");
  TORCH_CHECK(A.dim() == 1, "A must have shape (N)");
  TORCH_CHECK(th.dim() == 1, "th must have shape (N)");
  TORCH_CHECK(A.size(0) == x.size(2), "A.size(0) must equal x.size(2)");
  TORCH_CHECK(th.size(0) == x.size(2), "th.size(0) must equal x.size(2)");
}

void check_rc_params(const Tensor& x, const Tensor& A, const Tensor& th, const Tensor& Q) {
  TORCH_CHECK(x.dim() == 3, "x must have shape (B,T,N)");
  TORCH_CHECK(A.dim() == 1, "A must have shape (N)");
  TORCH_CHECK(th.dim() == 1, "th must have shape (N)");
  TORCH_CHECK(Q.dim() == 2, "Q must have shape (N,N)");
  const int64_t N = x.size(2);
  TORCH_CHECK(A.size(0) == N, "A.size(0) must equal N");
  TORCH_CHECK(th.size(0) == N, "th.size(0) must equal N");
  TORCH_CHECK(Q.size(0) == N && Q.size(1) == N, "Q must be (N,N)");
}

void check_rc_block(int64_t N, int threads) {
  TORCH_CHECK(N <= kRcMaxNeurons, "RC90 block kernel requires N <= 90");
  TORCH_CHECK(threads % kWarp == 0, "threads must be multiple of 32");
  TORCH_CHECK(threads >= (N + kWarp - 1) / kWarp * kWarp,
              "threads must cover at least ceil(N/32)*32 threads");
}

// ------------------------------------------------------------------ bindings

Tensors forward_ff(const Tensor& x, const Tensor& A, const Tensor& th, int threads) {
  const char* name = "forward_ff_binding";
  check_family({x, A, th}, {x, A, th}, nullptr);
  check_ff_shapes(x, A, th);
  check_launch_limits(name, x, threads);

  auto h = at::empty_like(x);
  auto y = new_spikes(x);
  const int B = int(x.size(0)), T = int(x.size(1)), N = int(x.size(2));
  if (any_work(B, T, N)) {
    launch_forward_lif_ff_f32(ff_launch(B, N, threads), f32(x), f32(A), f32(th), f32_out(h),
                              half_ptr(y), B, T, N);
    QALIX_GPU_CHECK_LAUNCH(name);
  }
  return {h, y};
}

Tensors backward_ff(const Tensor& x, const Tensor& A, const Tensor& th, const Tensor& h,
                    const Tensor& y, const Tensor& grad_h, const Tensor& grad_y,
                    int surrogate_id, double surrogate_param, bool detach_reset, int threads) {
  const char* name = "backward_ff_binding";
  check_family({x, A, th, h, y, grad_h, grad_y}, {x, A, th, h, grad_h, grad_y}, &y);
  check_same_shape(x, h, "x and h must have same shape");
  check_same_shape(x, grad_h, "x and grad_h must have same shape");
  check_same_shape(x, grad_y, "x and grad_y must have same shape");
  check_ff_shapes(x, A, th);
  check_same_shape(x, y, "x and y must have same shape");
  check_launch_limits(name, x, threads);

  const int B = int(x.size(0)), T = int(x.size(1)), N = int(x.size(2));
  auto grad_x = at::empty_like(x);
  auto grad_A = at::zeros({N}, x.options());
  auto grad_th = at::zeros({N}, x.options());
  if (any_work(B, T, N)) {
    launch_backward_lif_ff_f32(ff_launch(B, N, threads), detach_reset, f32(x), f32(A), f32(th),
                               f32(h), half_ptr(y), f32(grad_h), f32(grad_y), f32_out(grad_x),
                               f32_out(grad_A), f32_out(grad_th), B, T, N, surrogate_id,
                               float(surrogate_param));
    QALIX_GPU_CHECK_LAUNCH(name);
  }
  return {grad_x, grad_A, grad_th};
}

Tensors forward_rc(const Tensor& x, const Tensor& A, const Tensor& th, const Tensor& Q,
                   int threads) {
  const char* name = "forward_rc_binding";
  check_family({x, A, th, Q}, {x, A, th, Q}, nullptr);
  check_rc_params(x, A, th, Q);
  check_rc_block(x.size(2), threads);
  check_launch_limits(name, x, threads);

  auto h = at::empty_like(x);
  auto y = new_spikes(x);
  const int B = int(x.size(0)), T = int(x.size(1)), N = int(x.size(2));
  if (any_work(B, T, N)) {
    launch_forward_lif_rc90_f32(block_per_sample_launch(B, threads, recurrent_shared_bytes(N, 1)),
                                f32(x), f32(A), f32(th), f32(Q), f32_out(h), half_ptr(y), B, T,
                                N);
    QALIX_GPU_CHECK_LAUNCH(name);
  }
  return {h, y};
}

Tensors backward_rc(const Tensor& x, const Tensor& A, const Tensor& th, const Tensor& Q,
                    const Tensor& h, const Tensor& y, const Tensor& grad_h, const Tensor& grad_y,
                    int surrogate_id, double surrogate_param, bool detach_reset, int threads) {
  const char* name = "backward_rc_binding";
  check_family({x, A, th, Q, h, y, grad_h, grad_y}, {x, A, th, Q, h, grad_h, grad_y}, &y);
  check_same_shape(x, h, "x and h must have same shape");
  check_same_shape(x, grad_h, "x and grad_h must have same shape");
  check_same_shape(x, grad_y, "x and grad_y must have same shape");
  TORCH_CHECK(x.dim() == 3, "x must have shape (B,T,N)");
  check_rc_block(x.size(2), threads);
  check_rc_params(x, A, th, Q);
  check_same_shape(x, y, "x and y must have same shape");
  check_launch_limits(name, x, threads);

  const int B = int(x.size(0)), T = int(x.size(1)), N = int(x.size(2));
  auto grad_x = at::empty_like(x);
  auto grad_Q = at::zeros({N, N}, x.options());
  auto grad_A = at::zeros({N}, x.options());
  auto grad_th = at::zeros({N}, x.options());
  if (any_work(B, T, N)) {
    launch_backward_lif_rc90_f32(
        block_per_sample_launch(B, threads, recurrent_shared_bytes(N, 2)), f32(x), f32(A),
        f32(th), f32(Q), f32(h), half_ptr(y), f32(grad_h), f32(grad_y), f32_out(grad_x),
        f32_out(grad_Q), f32_out(grad_A), f32_out(grad_th), B, T, N, surrogate_id,
        float(surrogate_param), detach_reset);
    QALIX_GPU_CHECK_LAUNCH(name);
  }
  return {grad_x, grad_Q, grad_A, grad_th};
}

}  // namespace
}  // namespace lif_ext

QALIX_GPU_MODULE(m) {
  using namespace lif_ext;
  qalix::gpu::def_op(m, "forward_ff_binding(x, A, th, threads, /)", &forward_ff,
                     "LIF FF forward (GPU)");
  qalix::gpu::def_op(m,
                     "backward_ff_binding(x, A, th, h, y, grad_h, grad_y, surrogate_id, "
                     "surrogate_param, detach_reset, threads, /)",
                     &backward_ff, "LIF FF backward (GPU)");
  qalix::gpu::def_op(m, "forward_rc_binding(x, A, th, Q, threads, /)", &forward_rc,
                     "LIF RC forward (GPU)");
  qalix::gpu::def_op(m,
                     "backward_rc_binding(x, A, th, Q, h, y, grad_h, grad_y, surrogate_id, "
                     "surrogate_param, detach_reset, threads, /)",
                     &backward_rc, "LIF RC backward (GPU)");
}
