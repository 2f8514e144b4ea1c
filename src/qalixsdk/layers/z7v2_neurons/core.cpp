// The Z7v2 neuron's arithmetic (see core.h).
#include "core.h"

namespace z7v2 {

namespace {
at::Tensor to_f32(const at::Tensor& t, const at::Device& device) {
  // Moves to the device first, then makes the layout dense, then casts to float32.
  return t.to(device).contiguous().to(at::kFloat);
}
}  // namespace

at::Tensor leak_per_step(const at::Tensor& slope, const at::Tensor& dt, const at::Device& device) {
  return to_f32(slope * dt, device);
}

at::Tensor threshold(const at::Tensor& vt, const at::Device& device) { return to_f32(vt, device); }

at::Tensor reset_drop(const at::Tensor& threshold, const at::Tensor& bias) {
  return (threshold + bias).contiguous().to(at::kFloat);
}

at::Tensor after_spikes(const at::Tensor& mem, const at::Tensor& rel, const at::Tensor& reset_drop,
                        bool detach) {
  // The comparison is strict, so a membrane exactly at the threshold (rel == 0) keeps its value.
  // The mask is cast to mem's dtype so that rst * reset_drop stays in that dtype.
  at::Tensor rst = (rel > 0).to(mem.scalar_type());
  if (detach) rst = rst.detach();
  return at::relu(mem - rst * reset_drop);
}

at::Tensor gain_transfer(const at::Tensor& fo, const at::Tensor& w, const at::Device& device) {
  return to_f32(fo.to(w.device(), w.scalar_type()) * w, device);
}

Stability stability(const at::Tensor& taus, double vt, double vth, const at::Tensor& dt) {
  Stability s{};
  // Example: vt = 0.5 and vth = 0.3 give limit = 0.6 / 0.3 = 2.0.
  s.limit = 2.0 * vth / (vt * 0.6);
  // dt / taus as Python computes it: a number over a tensor is the reciprocal times the
  // number.
  const bool number = dt.unsafeGetTensorImpl()->is_wrapped_number();
  s.worst = (number ? taus.reciprocal() * dt : dt / taus).max().item<double>();
  s.unstable = s.worst > s.limit;
  // At worst == limit this is 1 - vt (2/3)(0.9/vth)(2 vth / (0.6 vt)) = 1 - 2 = -1. Past the limit
  // it is therefore below -1.
  if (s.unstable) s.j_at_zero = 1.0 - vt * (2.0 / 3.0) * (0.9 / vth) * s.worst;
  return s;
}

}  // namespace z7v2
