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
using namespace qalix::gpu;  // the frame's checks, limits, launch geometry and output helpers

// ------------------------------------------------------------------ bindings

Tensors forward_ff(const Tensor& x, const Tensor& A, const Tensor& th, int threads) {
  // Names this binding in the launch-limit message and in the launch-error message.
  const char* name = "forward_ff_binding";
  const TensorArgs args{{"x", x}, {"A", A}, {"th", th}};
  // Device, dtype and contiguity of every entry are checked against the fixed texts of Messages.
  // Only y is declared float16 anywhere in this file.
  check_tensors(args, Messages{});
  // x must be [B, T, N], and A and th must each be [N].
  check_params(args);
  check_launch_limits(name, x, threads);

  // Left unfilled; the kernel writes it.
  auto h = at::empty_like(x);
  // new_spikes builds y, which is handed to the kernel as half_bits.
  auto y = new_spikes(x);
  const auto [B, T, N] = btn(x);
  // When any_work reports nothing to do, no kernel runs and the outputs are returned as allocated.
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
  const TensorArgs args{{"x", x}, {"A", A}, {"th", th}, {"h", h}, {"y", y, at::kHalf},
                        {"grad_h", grad_h}, {"grad_y", grad_y}};
  check_tensors(args, Messages{});
  // The float32 sequences h, grad_h and grad_y must have x's shape. The float16 y is checked the
  // same way after check_params. For example, x of shape [2, 5, 8] needs h, grad_h, grad_y and y
  // all of shape [2, 5, 8].
  check_sequences(args, at::kFloat);
  check_params(args);
  check_sequences(args, at::kHalf);
  check_launch_limits(name, x, threads);

  const auto [B, T, N] = btn(x);
  auto grad_x = at::empty_like(x);
  // Unlike grad_x, these gradients are zero-filled, and they hold N values whatever B and T are.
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
  const TensorArgs args{{"x", x}, {"A", A}, {"th", th}, {"Q", Q}};
  check_tensors(args, Messages{});
  check_params(args);
  // check_params has already confirmed that x is 3-D, so x.size(2) is N here.
  check_rc_block(x.size(2), threads);
  check_launch_limits(name, x, threads);

  auto h = at::empty_like(x);
  auto y = new_spikes(x);
  const auto [B, T, N] = btn(x);
  if (any_work(B, T, N)) {
    // One launch block per sample, with shared memory sized by recurrent_shared_bytes(N, 1). The
    // recurrent backward asks for a factor of 2.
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
  const TensorArgs args{{"x", x}, {"A", A}, {"th", th}, {"Q", Q}, {"h", h}, {"y", y, at::kHalf},
                        {"grad_h", grad_h}, {"grad_y", grad_y}};
  check_tensors(args, Messages{});
  check_sequences(args, at::kFloat);
  // Checked first because check_rc_block reads x.size(2) before check_params runs. A 2-D x
  // therefore stops here with this shape message.
  TORCH_CHECK(x.dim() == 3, "x must have shape (B,T,N)");
  check_rc_block(x.size(2), threads);
  check_params(args);
  check_sequences(args, at::kHalf);
  check_launch_limits(name, x, threads);

  const auto [B, T, N] = btn(x);
  auto grad_x = at::empty_like(x);
  // The [N, N] gradient of the recurrent matrix starts at zero, like grad_A and grad_th.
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
  // Returned in the order grad_x, grad_Q, grad_A, grad_th, which LIFGradRC unpacks by position.
  return {grad_x, grad_Q, grad_A, grad_th};
}

}  // namespace
}  // namespace lif_ext

// The four bindings are registered under the names that lif_autograd passes to hard_spike_forward
// and hard_spike_backward. The trailing '/' marks every argument as positional.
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
