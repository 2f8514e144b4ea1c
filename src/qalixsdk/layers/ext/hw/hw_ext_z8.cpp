// Z7v2 extension module (z8_kernels_cuda / z8_kernels_hip / z8_kernels_host): four
// bindings that check their tensors, allocate the outputs and launch one kernel each on the
// current stream.  Vt follows Vleak in every argument list and check sequence.
#include "qalix/gpu/binding.h"
#include "include/z7v2_consts.h"
#include "include/z7v2_kernels.h"

namespace hw_ext_z8 {
namespace {

using namespace hw_ext;
using namespace qalix::gpu;  // the frame's limits, launch geometry and output helpers

// The message the two recurrent bindings pass to check_rc_block, which reports it when the block
// size is rejected.
constexpr const char* kMultipleOf32 = "threads must be a multiple of 32";

// Checks x, Vleak and Vt in one pass: first the device, dtype and contiguity family, then the
// shapes, where x must be (B,T,N) and Vleak and Vt must each have length N. Then it checks the
// launch limits and allocates h shaped like x and the spike tensor y. It returns {h, y}.
Tensors forward_ff(const Tensor& x, const Tensor& Vleak, const Tensor& Vt, int threads) {
  const char* name = "forward_ff_binding";
  const TensorArgs args{{"x", x}, {"Vleak", Vleak}, {"Vt", Vt}};
  check_args(name, args);
  check_launch_limits(name, x, threads);
  const auto [B, T, N] = btn(x);

  // empty_like leaves h unwritten, so the kernel has to store every element of it.
  auto h = at::empty_like(x);
  auto y = new_spikes(x);
  // With no work the launch is skipped, and the freshly allocated h and y are returned as they
  // are.
  if (any_work(B, T, N)) {
    // Vt follows Vleak here, as it does in launch_forward_ff_f32's parameter list. h is written as
    // float32 and y through half pointers.
    launch_forward_ff_f32(ff_launch(B, N, threads), f32(x), f32(Vleak), f32(Vt), f32_out(h),
                          half_ptr(y), B, T, N);
    QALIX_GPU_CHECK_LAUNCH(name);
  }
  return {h, y};
}

// h, grad_h and grad_y are not parameters, so check_shapes requires each to be 3-D and the same
// shape as x. surrogate_param is narrowed to float before the launch. Only grad_x is returned,
// because Vleak and Vt get no gradient here.
Tensor backward_ff(const Tensor& x, const Tensor& Vleak, const Tensor& Vt, const Tensor& h,
                   const Tensor& grad_h, const Tensor& grad_y, int surrogate_id,
                   double surrogate_param, bool detach_reset, int threads) {
  const char* name = "backward_ff_binding";
  const TensorArgs args{{"x", x}, {"Vleak", Vleak}, {"Vt", Vt}, {"h", h}, {"grad_h", grad_h}, {"grad_y", grad_y}};
  check_args(name, args);
  check_launch_limits(name, x, threads);
  const auto [B, T, N] = btn(x);

  auto grad_x = at::empty_like(x);
  if (any_work(B, T, N)) {
    // In the feed-forward launcher detach_reset comes second. In the recurrent launcher it comes
    // last.
    launch_backward_ff_f32(ff_launch(B, N, threads), detach_reset, f32(x), f32(Vleak), f32(Vt),
                           f32(h), f32(grad_h), f32(grad_y), f32_out(grad_x), B, T, N,
                           surrogate_id, float(surrogate_param));
    QALIX_GPU_CHECK_LAUNCH(name);
  }
  return grad_x;
}

// The recurrent forward also takes Q, which check_shapes requires to be (N,N) with N = x.size(2).
Tensors forward_rc(const Tensor& x, const Tensor& Vleak, const Tensor& Vt, const Tensor& Q,
                   int threads) {
  const char* name = "forward_rc_binding";
  const TensorArgs args{{"x", x}, {"Vleak", Vleak}, {"Vt", Vt}, {"Q", Q}};
  check_args(name, args);
  // This runs after check_args, so by the time x.size(2) is read, x is already known to be 3-D.
  check_rc_block(x.size(2), threads, kMultipleOf32);
  check_launch_limits(name, x, threads);
  const auto [B, T, N] = btn(x);

  auto h = at::empty_like(x);
  auto y = new_spikes(x);
  if (any_work(B, T, N)) {
    // One block runs per sample. The shared memory holds Q (N·N floats) followed by one N-long
    // spike buffer, which is the layout rc_forward uses. For N = 90 that is 8100 + 90 = 8190
    // floats.
    launch_forward_rc90_f32(block_per_sample_launch(B, threads, recurrent_shared_bytes(N, 1)),
                            f32(x), f32(Vleak), f32(Vt), f32(Q), f32_out(h), half_ptr(y), B, T,
                            N);
    QALIX_GPU_CHECK_LAUNCH(name);
  }
  return {h, y};
}

Tensors backward_rc(const Tensor& x, const Tensor& Vleak, const Tensor& Vt, const Tensor& Q,
                    const Tensor& h, const Tensor& y, const Tensor& grad_h, const Tensor& grad_y,
                    int surrogate_id, double surrogate_param, bool detach_reset, int threads) {
  const char* name = "backward_rc_binding";
  // y is checked as float16 (at::kHalf), the type the forward writes spikes in. Like h and the
  // gradients, it must have x's shape.
  const TensorArgs args{{"x", x}, {"Vleak", Vleak}, {"Vt", Vt}, {"Q", Q}, {"h", h}, {"y", y, at::kHalf}, {"grad_h", grad_h}, {"grad_y", grad_y}};
  check_args(name, args);
  check_rc_block(x.size(2), threads, kMultipleOf32);
  check_launch_limits(name, x, threads);
  const auto [B, T, N] = btn(x);

  auto grad_x = at::empty_like(x);
  // grad_Q must start at zero because the kernel only adds into it with atomicAdd from every
  // block. With no work it is returned as all zeros.
  auto grad_Q = at::zeros({N, N}, x.options());
  if (any_work(B, T, N)) {
    // The backward layout adds an N-long input-gradient buffer after the spikes. For N = 90 that
    // is 8100 + 2·90 = 8280 floats.
    launch_backward_rc90_f32(block_per_sample_launch(B, threads, recurrent_shared_bytes(N, 2)),
                             f32(x), f32(Vleak), f32(Vt), f32(Q), f32(h), half_ptr(y),
                             f32(grad_h), f32(grad_y), f32_out(grad_x), f32_out(grad_Q), B, T,
                             N, surrogate_id, float(surrogate_param), detach_reset);
    QALIX_GPU_CHECK_LAUNCH(name);
  }
  return {grad_x, grad_Q};
}

}  // namespace
}  // namespace hw_ext_z8

// Registers the four ops under the same names the bindings use in their check messages. The
// trailing '/' makes every argument positional-only.
QALIX_GPU_MODULE(m) {
  using namespace hw_ext_z8;
  using qalix::gpu::def_op;
  def_op(m, "forward_ff_binding(x, Vleak, Vt, threads, /)", &forward_ff, "Z8 forward FF (GPU)");
  def_op(m,
         "backward_ff_binding(x, Vleak, Vt, h, grad_h, grad_y, surrogate_id, surrogate_param, "
         "detach_reset, threads, /)",
         &backward_ff, "Z8 backward FF (GPU, grad w.r.t x)");
  def_op(m, "forward_rc_binding(x, Vleak, Vt, Q, threads, /)", &forward_rc,
         "Z8 forward RC (GPU)");
  def_op(m,
         "backward_rc_binding(x, Vleak, Vt, Q, h, y, grad_h, grad_y, surrogate_id, "
         "surrogate_param, detach_reset, threads, /)",
         &backward_rc, "Z8 backward RC (GPU, returns grad_x and grad_Q)");
}
