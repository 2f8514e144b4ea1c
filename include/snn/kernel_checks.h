// Checks of the GPU kernels' limits (kernel_limits.h) that the bindings of the LIF, Z7v1
// and Z7v2 extensions share.
#pragma once

#include "qalix/gpu/binding.h"
#include "snn/kernel_limits.h"

namespace snn {

// Block geometry of the recurrent kernels: N <= 90 neurons, a thread count that is a
// multiple of the warp (`multiple_message` otherwise) and covers the neurons.
inline void check_rc_block(int64_t N, int threads,
                           const char* multiple_message = "threads must be multiple of 32") {
  TORCH_CHECK(N <= kRcMaxNeurons, "RC90 block kernel requires N <= 90");
  TORCH_CHECK((threads & (kWarp - 1)) == 0, multiple_message);
  TORCH_CHECK(threads >= (N + kWarp - 1) / kWarp * kWarp,
              "threads must cover at least ceil(N/32)*32 threads");
}

}  // namespace snn
