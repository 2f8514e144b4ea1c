// Surrogate derivative of the spike's step function: the one table of every backward
// kernel.  Include after qalix/gpu/kernel.h.
//
//   id 0            fast sigmoid       1 / (1 + p|u|)^2
//   id 1            logistic sigmoid   p e^(-pu) / (1 + e^(-pu))^2
//   any other id    arctangent         (p/2) / (1 + (pi/2 p u)^2)
//
// u is the pre-reset membrane minus the threshold, p the surrogate parameter.  The
// logistic derivative is even in pu, so it is evaluated at -|pu|: e^(-pu) itself would
// overflow to infinity for pu below about -88 and turn the derivative into inf*0 = NaN.
//
// The exponential and the reciprocals come from a math policy: FastMath (fast_exp and
// fast_rcp, the device's approximate instructions on GPU builds; the LIF kernels) or
// ExactMath (expf and true division; the Z7v1 and Z7v2 kernels).  Both are exact on the
// host build.
#pragma once

namespace qalix {
namespace gpu {

constexpr float kHalfPi = 1.5707964f;

struct FastMath {
  QX_HD static float exp(float x) { return fast_exp(x); }
  QX_HD static float rcp(float x) { return fast_rcp(x); }
};

struct ExactMath {
  QX_HD static float exp(float x) { return expf(x); }
  QX_HD static float rcp(float x) { return 1.0f / x; }
};

template <class Math = FastMath>
QX_HD float surrogate_grad(float u, int id, float p) {
  if (id == 0) {
    const float r = Math::rcp(fmaf(p, fabsf(u), 1.0f));
    return r * r;
  }
  if (id == 1) {
    const float e = Math::exp(-fabsf(p * u));
    const float r = Math::rcp(1.0f + e);
    return p * e * r * r;
  }
  const float z = kHalfPi * p * u;
  return (0.5f * p) * Math::rcp(fmaf(z, z, 1.0f));
}

}  // namespace gpu
}  // namespace qalix
