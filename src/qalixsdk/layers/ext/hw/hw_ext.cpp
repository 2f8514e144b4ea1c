// Z7v1 extension module (z7_kernels_cuda / z7_kernels_hip / z7_kernels_host): eight
// bindings, plain and PL, that check their tensors, allocate the outputs and launch one
// kernel each on the current stream.
#include <cmath>

#include "qalix/gpu/binding.h"
#include "include/consts.h"
#include "include/z7v1_kernels.h"

namespace hw_ext {
namespace {

using namespace qalix::gpu;  // the frame's limits, launch geometry and output helpers

// ------------------------------------------------------------------ PL checks

// The PL recurrent kernel keeps its neurons in one warp (wave).
void check_rc_wave(int64_t N, int threads) {
  // The mask test needs kWarp to be a power of two: with kWarp 32, threads 96 passes (96 & 31 ==
  // 0) and 100 fails.
  TORCH_CHECK(N <= kRcPlMaxNeurons, "RC wave kernel requires N <= warp/wave size");
  TORCH_CHECK((threads & (kWarp - 1)) == 0, "threads must be multiple of warp/wave size");
}

// Rounds N up to whole warps: N = 20, kWarp = 32 gives (20 + 31) / 32 * 32 = 32, so at least 32
// threads.
void check_rc_wave_cover(int64_t N, int threads) {
  TORCH_CHECK(threads >= (N + kWarp - 1) / kWarp * kWarp, "threads must be >= ceil(N/32)*32");
}

// An absent grad_z is not checked and reaches the kernel as nullptr through optional_f32; a
// present one must share x's device, be float32, contiguous and x's shape.
void check_grad_z(const char* name, const Tensor& x, const std::optional<Tensor>& grad_z) {
  if (!grad_z) return;
  const Tensor& g = *grad_z;
  TORCH_CHECK(qalix::gpu::on_device(g) && g.device() == x.device(), "grad_z device mismatch");
  TORCH_CHECK(g.scalar_type() == at::kFloat, "grad_z must be float32");
  TORCH_CHECK(g.is_contiguous(), "grad_z must be contiguous");
  TORCH_CHECK(g.sizes() == x.sizes(), fmt_name("size check failed", name),
              ": tensors must have same shape");
}

// The backward kernels divide by the temperature in single precision.
float check_temperature(const char* name, double temperature) {
  // The value is narrowed to float before the test, so a double too large for float (1e40) becomes
  // inf and is rejected along with zero, negatives and NaN.
  const float t = float(temperature);
  TORCH_CHECK(std::isfinite(t) && t > 0.0f, "temperature must be finite and positive (", name,
              ")");
  return t;
}

const float* optional_f32(const std::optional<Tensor>& t) {
  return t ? t->data_ptr<float>() : nullptr;
}

// ------------------------------------------------------------------ plain bindings

Tensors forward_ff(const Tensor& x, const Tensor& Vleak, int threads) {
  // This name prefixes every failed check, so errors say which binding rejected its input.
  const char* name = "forward_ff_binding";
  // Each entry pairs a tensor with the name used in check messages; other bindings add a required
  // dtype (y as at::kHalf) to some entries.
  const TensorArgs args{{"x", x}, {"Vleak", Vleak}};
  check_args(name, args);
  check_launch_limits(name, x, threads);
  // B, T and N are unpacked from x; every launch and output shape below uses them.
  const auto [B, T, N] = btn(x);

  // h is allocated uninitialised and y comes from new_spikes; the kernel writes both.
  auto h = at::empty_like(x);
  auto y = new_spikes(x);
  // When any_work is false no kernel runs and the outputs are returned as allocated.
  if (any_work(B, T, N)) {
    launch_forward_ff_f32(ff_launch(B, N, threads), f32(x), f32(Vleak), f32_out(h), half_ptr(y),
                          B, T, N);
    // The launch is checked right after it is issued, before the outputs are returned.
    QALIX_GPU_CHECK_LAUNCH(name);
  }
  return {h, y};
}

Tensor backward_ff(const Tensor& x, const Tensor& Vleak, const Tensor& h, const Tensor& grad_h,
                   const Tensor& grad_y, int surrogate_id, double surrogate_param,
                   bool detach_reset, int threads) {
  const char* name = "backward_ff_binding";
  const TensorArgs args{{"x", x}, {"Vleak", Vleak}, {"h", h}, {"grad_h", grad_h}, {"grad_y", grad_y}};
  check_args(name, args);
  check_launch_limits(name, x, threads);
  const auto [B, T, N] = btn(x);

  // grad_x shares x's shape, dtype and device.
  auto grad_x = at::empty_like(x);
  if (any_work(B, T, N)) {
    launch_backward_ff_f32(ff_launch(B, N, threads), detach_reset, f32(x), f32(Vleak), f32(h),
                           f32(grad_h), f32(grad_y), f32_out(grad_x), B, T, N, surrogate_id,
                           float(surrogate_param));
    QALIX_GPU_CHECK_LAUNCH(name);
  }
  return grad_x;
}

Tensors forward_rc(const Tensor& x, const Tensor& Vleak, const Tensor& Q, int threads) {
  const char* name = "forward_rc_binding";
  const TensorArgs args{{"x", x}, {"Vleak", Vleak}, {"Q", Q}};
  check_args(name, args);
  // The plain recurrent path takes check_rc_block on N, where the PL recurrent path takes the two
  // wave checks.
  check_rc_block(x.size(2), threads);
  check_launch_limits(name, x, threads);
  const auto [B, T, N] = btn(x);

  auto h = at::empty_like(x);
  auto y = new_spikes(x);
  if (any_work(B, T, N)) {
    // One block per sample, with recurrent_shared_bytes(N, 1) of shared memory.
    launch_forward_rc90_f32(block_per_sample_launch(B, threads, recurrent_shared_bytes(N, 1)),
                            f32(x), f32(Vleak), f32(Q), f32_out(h), half_ptr(y), B, T, N);
    QALIX_GPU_CHECK_LAUNCH(name);
  }
  return {h, y};
}

Tensors backward_rc(const Tensor& x, const Tensor& Vleak, const Tensor& Q, const Tensor& h,
                    const Tensor& y, const Tensor& grad_h, const Tensor& grad_y,
                    int surrogate_id, double surrogate_param, bool detach_reset, int threads) {
  const char* name = "backward_rc_binding";
  // y is required to be half, as half_ptr(y) reads it; the other entries carry no dtype here.
  const TensorArgs args{{"x", x}, {"Vleak", Vleak}, {"Q", Q}, {"h", h}, {"y", y, at::kHalf}, {"grad_h", grad_h}, {"grad_y", grad_y}};
  check_args(name, args);
  check_rc_block(x.size(2), threads);
  check_launch_limits(name, x, threads);
  const auto [B, T, N] = btn(x);

  auto grad_x = at::empty_like(x);
  // grad_Q is zero-filled rather than empty, so an [N, N] all-zero gradient comes back even when
  // no kernel runs.
  auto grad_Q = at::zeros({N, N}, x.options());
  if (any_work(B, T, N)) {
    // The backward launch asks for recurrent_shared_bytes(N, 2), where the forward asks for (N,
    // 1).
    launch_backward_rc90_f32(block_per_sample_launch(B, threads, recurrent_shared_bytes(N, 2)),
                             f32(x), f32(Vleak), f32(Q), f32(h), half_ptr(y), f32(grad_h),
                             f32(grad_y), f32_out(grad_x), f32_out(grad_Q), B, T, N,
                             surrogate_id, float(surrogate_param), detach_reset);
    QALIX_GPU_CHECK_LAUNCH(name);
  }
  return {grad_x, grad_Q};
}

// ------------------------------------------------------------------ PL bindings

Tensors forward_ff_pl(const Tensor& x, const Tensor& Vleak, const Tensor& slope0,
                      const Tensor& slopesK, const Tensor& knots, double temperature,
                      int threads) {
  const char* name = "forward_ff_pl_binding";
  const TensorArgs args{{"x", x}, {"Vleak", Vleak}, {"slope0", slope0}, {"slopesK", slopesK}, {"knots", knots}};
  check_args(name, args);
  // K, returned by check_pl_knots, is passed to the kernel alongside the knot tensors.
  const int K = check_pl_knots(args);
  check_launch_limits(name, x, threads);
  const auto [B, T, N] = btn(x);

  auto h = at::empty_like(x);
  auto y = new_spikes(x);
  // z is a third output of the PL forward, allocated like h.
  auto z = at::empty_like(x);
  if (any_work(B, T, N)) {
    launch_forward_ff_pl_f32(ff_launch(B, N, threads), f32(x), f32(Vleak), f32(slope0),
                             f32(slopesK), f32(knots), K, float(temperature), f32_out(h),
                             half_ptr(y), f32_out(z), B, T, N);
    QALIX_GPU_CHECK_LAUNCH(name);
  }
  return {h, y, z};
}

Tensor backward_ff_pl(const Tensor& x, const Tensor& Vleak, const Tensor& slope0,
                      const Tensor& slopesK, const Tensor& knots, const Tensor& h,
                      const Tensor& z_pl, const Tensor& grad_h, const Tensor& grad_y,
                      const std::optional<Tensor>& grad_z, double temperature, bool detach_reset,
                      int threads) {
  const char* name = "backward_ff_pl_binding";
  const TensorArgs args{{"x", x}, {"Vleak", Vleak}, {"slope0", slope0}, {"slopesK", slopesK}, {"knots", knots}, {"h", h}, {"z_pl", z_pl}, {"grad_h", grad_h}, {"grad_y", grad_y}};
  check_args(name, args);
  const int K = check_pl_knots(args);
  // grad_z is validated after the knots and before the launch limits, so a bad grad_z fails
  // without touching any output.
  check_grad_z(name, x, grad_z);
  check_launch_limits(name, x, threads);
  const auto [B, T, N] = btn(x);
  // The checked float is what the kernel receives; the forward bindings pass float(temperature)
  // without this check.
  const float temp = check_temperature(name, temperature);

  auto grad_x = at::empty_like(x);
  if (any_work(B, T, N)) {
    launch_backward_ff_pl_f32(ff_launch(B, N, threads), detach_reset, f32(x), f32(Vleak),
                              f32(slope0), f32(slopesK), f32(knots), K, temp, f32(h), f32(z_pl),
                              f32(grad_h), f32(grad_y), optional_f32(grad_z), f32_out(grad_x),
                              B, T, N);
    QALIX_GPU_CHECK_LAUNCH(name);
  }
  return grad_x;
}

Tensors forward_rc_pl(const Tensor& x, const Tensor& Vleak, const Tensor& Q,
                      const Tensor& slope0, const Tensor& slopesK, const Tensor& knots,
                      double temperature, int threads) {
  const char* name = "forward_rc_pl_binding";
  const TensorArgs args{{"x", x}, {"Vleak", Vleak}, {"Q", Q}, {"slope0", slope0}, {"slopesK", slopesK}, {"knots", knots}};
  check_args(name, args);
  const int K = check_pl_knots(args);
  // Example: N = 20 with threads = 64 passes both wave checks (20 within the limit, 64 a multiple
  // of 32, 64 >= 32).
  check_rc_wave(x.size(2), threads);
  check_rc_wave_cover(x.size(2), threads);
  check_launch_limits(name, x, threads);
  const auto [B, T, N] = btn(x);

  auto h = at::empty_like(x);
  auto y = new_spikes(x);
  auto z = at::empty_like(x);
  if (any_work(B, T, N)) {
    launch_forward_rc_pl90_f32(block_per_sample_launch(B, threads, recurrent_shared_bytes(N, 1)),
                               f32(x), f32(Vleak), f32(Q), f32(slope0), f32(slopesK), f32(knots),
                               K, float(temperature), f32_out(h), half_ptr(y), f32_out(z), B, T,
                               N);
    QALIX_GPU_CHECK_LAUNCH(name);
  }
  return {h, y, z};
}

Tensors backward_rc_pl(const Tensor& x, const Tensor& Vleak, const Tensor& Q,
                       const Tensor& slope0, const Tensor& slopesK, const Tensor& knots,
                       const Tensor& h, const Tensor& y, const Tensor& z_pl,
                       const Tensor& grad_h, const Tensor& grad_y,
                       const std::optional<Tensor>& grad_z, double temperature,
                       bool detach_reset, int threads) {
  const char* name = "backward_rc_pl_binding";
  // y must be half and z_pl float32, the latter with dtype_last set; grad_Q below keeps x's
  // options.
  const TensorArgs args{{"x", x}, {"Vleak", Vleak}, {"Q", Q}, {"slope0", slope0}, {"slopesK", slopesK}, {"knots", knots}, {"h", h}, {"y", y, at::kHalf},
                        {"z_pl", z_pl, at::kFloat, /*dtype_last=*/true}, {"grad_h", grad_h},
                        {"grad_y", grad_y}};
  check_args(name, args);
  const int K = check_pl_knots(args);
  check_rc_wave(x.size(2), threads);
  check_grad_z(name, x, grad_z);
  check_rc_wave_cover(x.size(2), threads);
  check_launch_limits(name, x, threads);
  const auto [B, T, N] = btn(x);
  const float temp = check_temperature(name, temperature);

  auto grad_x = at::empty_like(x);
  // Zero-filled for the same reason as in backward_rc.
  auto grad_Q = at::zeros({N, N}, x.options());
  if (any_work(B, T, N)) {
    launch_backward_rc_pl90_f32(block_per_sample_launch(B, threads, recurrent_shared_bytes(N, 2)),
                                f32(x), f32(Vleak), f32(Q), f32(slope0), f32(slopesK), f32(knots),
                                K, temp, f32(h), half_ptr(y), f32(z_pl), f32(grad_h),
                                f32(grad_y), optional_f32(grad_z), f32_out(grad_x),
                                f32_out(grad_Q), B, T, N, detach_reset);
    QALIX_GPU_CHECK_LAUNCH(name);
  }
  return {grad_x, grad_Q};
}

}  // namespace
}  // namespace hw_ext

// Every binding is registered with positional-only parameters (the trailing "/"), so keyword calls
// are rejected.
QALIX_GPU_MODULE(m) {
  using namespace hw_ext;
  using qalix::gpu::def_op;
  // The three forward PL and plain bindings return tuples of tensors; the FF backward bindings
  // return grad_x alone, the RC backward ones grad_x and grad_Q.
  def_op(m, "forward_ff_binding(x, Vleak, threads, /)", &forward_ff, "HW forward (GPU, fused)");
  def_op(m,
         "backward_ff_binding(x, Vleak, h, grad_h, grad_y, surrogate_id, surrogate_param, "
         "detach_reset, threads, /)",
         &backward_ff, "HW backward (GPU, fused, grad w.r.t x)");
  def_op(m, "forward_rc_binding(x, Vleak, Q, threads, /)", &forward_rc,
         "HW forward RC (GPU, warp, N<=32/64)");
  def_op(m,
         "backward_rc_binding(x, Vleak, Q, h, y, grad_h, grad_y, surrogate_id, surrogate_param, "
         "detach_reset, threads, /)",
         &backward_rc, "HW backward RC (GPU, warp, N<=32/64, returns grad_x and grad_Q)");
  def_op(m, "forward_ff_pl_binding(x, Vleak, slope0, slopesK, knots, temperature, threads, /)",
         &forward_ff_pl, "HW forward FF PL (GPU, fused, returns z)");
  def_op(m,
         "backward_ff_pl_binding(x, Vleak, slope0, slopesK, knots, h, z_pl, grad_h, grad_y, "
         "grad_z, temperature, detach_reset, threads, /)",
         &backward_ff_pl, "HW backward FF PL (GPU, fused, grad w.r.t x, supports grad_z)");
  def_op(m,
         "forward_rc_pl_binding(x, Vleak, Q, slope0, slopesK, knots, temperature, threads, /)",
         &forward_rc_pl, "HW forward RC PL (GPU, warp, returns z)");
  def_op(m,
         "backward_rc_pl_binding(x, Vleak, Q, slope0, slopesK, knots, h, y, z_pl, grad_h, "
         "grad_y, grad_z, temperature, detach_reset, threads, /)",
         &backward_rc_pl,
         "HW backward RC PL (GPU, warp, returns grad_x and grad_Q, supports grad_z)");
}
