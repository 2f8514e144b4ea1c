// Limits of the GPU kernels, one definition for the kernels (device code; torch-free) and
// for the checks of their bindings (kernel_checks.h).
#pragma once

#include <cstdint>

namespace snn {

// Threads of a warp (CUDA) or wave (HIP, built for wave32).
constexpr int kWarp = 32;
// Recurrent kernels keep Q and two N-vectors in shared memory: N*(N+2)*4 <= 33120 bytes.
constexpr int64_t kRcMaxNeurons = 90;
// The Z7v1 PL recurrent kernel keeps its neurons in one warp (wave).
constexpr int64_t kRcPlMaxNeurons = kWarp;
// Largest knot count of the PL kernels (the knot loop is unrolled to this bound).
constexpr int PL_KMAX = 16;

}  // namespace snn
