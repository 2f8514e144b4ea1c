// Z7v2 extension: the hardware check family and shape checks of the Z7v1 extension (the
// same functions, shared through consts.h), plus the check of the per-neuron threshold Vt.
#pragma once

#include "consts.h"

namespace hw_ext {

inline void check_vt(const Tensor& Vt, const Tensor& x) {
  TORCH_CHECK(Vt.dim() == 1, "Vt must have shape (N)");
  TORCH_CHECK(Vt.size(0) == x.size(2), "Vt.size(0) must equal x.size(2)");
}

}  // namespace hw_ext
