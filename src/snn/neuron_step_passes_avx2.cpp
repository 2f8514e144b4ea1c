// The fused neuron step's passes built with AVX2 and FMA (x86-64 only; chosen at run time
// on CPUs that have both).
#if defined(__x86_64__)
#include "neuron_step_passes.h"

#include <utility>

namespace snn::passes {

namespace avx2 {
#include "neuron_step_kernels.h"
}  // namespace avx2

Passes avx2_passes() { return avx2::make_passes(); }

}  // namespace snn::passes
#endif
