// Surrogate derivative of the spike's step function, shared by the backward kernels.
// Include after qalix/gpu/kernel.h.
//
//   id 0            fast sigmoid       1 / (1 + p|u|)^2
//   id 1            logistic sigmoid   p e^(-pu) / (1 + e^(-pu))^2
//   any other id    arctangent         (p/2) / (1 + (pi/2 p u)^2)
//
// u is the pre-reset membrane minus the threshold, p the surrogate parameter.  The
// exponential and the divisions use fast_exp / fast_rcp (approximate on GPU builds).
// The logistic derivative is even in pu, so it is evaluated at -|pu|: e^(-pu) itself would
// overflow to infinity for pu below about -88 and turn the derivative into inf*0 = NaN.
#pragma once

namespace qalix {
namespace gpu {

constexpr float kHalfPi = 1.5707964f;

QX_HD float surrogate_grad(float u, int id, float p) {
  if (id == 0) {
    const float r = fast_rcp(fmaf(p, fabsf(u), 1.0f));
    return r * r;
  }
  if (id == 1) {
    const float e = fast_exp(-fabsf(p * u));
    const float r = fast_rcp(1.0f + e);
    return p * e * r * r;
  }
  const float z = kHalfPi * p * u;
  return (0.5f * p) * fast_rcp(fmaf(z, z, 1.0f));
}

}  // namespace gpu
}  // namespace qalix
