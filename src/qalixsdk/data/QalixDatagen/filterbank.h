// The Mirel filterbank's arithmetic, free of Python: a recording's samples (any real NumPy
// dtype, read in place with their stride) filtered by a bank of second-order-section
// cascades, each output compressed to float32(log(y^2 + 1)) and averaged over time bins.
// The module's MirelLogFilterbank.__call__ (QalixDatagen.cpp) checks the arguments, reads
// the bank and runs the kernel without the GIL.
#pragma once

#include <cstdint>
#include <vector>

namespace mirel {

// One band: a cascade of second-order sections, each row b0 b1 b2 a0 a1 a2 (a0 = 1).
struct Band {
  std::vector<double> coef;
  int64_t sections = 0;
};

// Features of one recording: x[n * stride] for n < n_frames * bin are the samples; out is
// [bands, n_frames], row b the float32 bin means of band b.
using Kernel = void (*)(const char* x, int64_t stride, int64_t n_frames, int64_t bin,
                        const std::vector<Band>& bands, float* out);

// The kernel for a NumPy dtype of real samples (kind 'b', 'i', 'u' or 'f' and item size),
// or null for any other.
Kernel kernel_for(char kind, int64_t size);

// Sets whether the kernels run with subnormal numbers flushed to zero (see filterbank.cpp),
// for every thread of the process, and returns the previous setting.  On unless switched
// off (to time or compare the arithmetic without it).
bool set_flush_subnormals(bool on);

}  // namespace mirel
