// The fused neuron step's passes for any CPU, and the choice of build.
#include "neuron_step_passes.h"

#include "snn/neuron_step.h"

#include <utility>

namespace snn::passes {

static_assert(kSubtract == static_cast<int>(Reset::kSubtract) &&
                  kToZero == static_cast<int>(Reset::kToZero) &&
                  kScale == static_cast<int>(Reset::kScale) && kNone == static_cast<int>(Reset::kNone) &&
                  kDrop == static_cast<int>(Reset::kDrop),
              "reset rules numbered apart");

namespace generic {
#include "neuron_step_kernels.h"
}  // namespace generic

Passes generic_passes() { return generic::make_passes(); }

const Passes& passes() {
  static const Passes chosen = [] {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return avx2_passes();
#endif
    return generic_passes();
  }();
  return chosen;
}

}  // namespace snn::passes
