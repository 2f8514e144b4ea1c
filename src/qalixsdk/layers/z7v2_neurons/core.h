// The Z7v2 neuron's arithmetic, on tensors and plain numbers: the leak per step, the
// threshold and reset drop, the reset after a spike, the synapse gain and the stability
// limit of backpropagation through time.  The module's bindings (z7v2_neurons.cpp) read a
// layer's attributes into these arguments once per call and write the results back.
#pragma once

#include <ATen/ATen.h>

namespace z7v2 {

// V, added to the threshold in the reset drop.
constexpr double kRefractoryBias = 0.022;

// Vleak = slope dt, contiguous float32 on `device`; `dt` a number or a tensor.
at::Tensor leak_per_step(const at::Tensor& slope, const at::Tensor& dt, const at::Device& device);

// The threshold in force (contiguous float32 on `device`).
at::Tensor threshold(const at::Tensor& vt, const at::Device& device);
// reset_drop = threshold + bias, contiguous float32.
at::Tensor reset_drop(const at::Tensor& threshold, const at::Tensor& bias);

// The membrane after a step's spikes: a neuron whose membrane rel = mem - Vt is above 0
// drops by its reset_drop, floored at 0.  The reset follows the hard comparison, not the
// surrogate, so it carries no gradient; with `detach` not even through mem's dtype cast.
at::Tensor after_spikes(const at::Tensor& mem, const at::Tensor& rel, const at::Tensor& reset_drop,
                        bool detach);

// fo W: the synapse's potential increments per input spike, contiguous float32 on `device`
// (fo converted to W's device and dtype first).
at::Tensor gain_transfer(const at::Tensor& fo, const at::Tensor& w, const at::Device& device);

// The stability of backpropagation through time at mem = 0 for the fastest neuron:
// worst = max(dt / taus), limit = 2 vth / (0.6 vt), and, past the limit, the step's
// Jacobian 1 - (2/3 vt) (0.9 / vth) worst, which is then below -1.
struct Stability {
  double worst, limit, j_at_zero;
  bool unstable;
};
// taus non-empty; vt the nominal threshold, vth the leak scale, dt the step (a number as a
// wrapped number, or a tensor, one value or one per neuron).
Stability stability(const at::Tensor& taus, double vt, double vth, const at::Tensor& dt);

}  // namespace z7v2
