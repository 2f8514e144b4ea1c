// Arctangent surrogate spike function: a hard step forward, the derivative of a scaled
// arctangent backward.
//
//   forward:   s(x) = 1 if x > 0 else 0            (in x's dtype; NaN gives 0)
//   backward:  d(x) = (alpha / 2) / (1 + (pi / 2 * alpha * x)^2)
#include "snn/spike_functions.h"

using namespace qalix::surrogate;

QALIX_MODULE(Atan, m) {
  qalix::surrogate::define(
      m, {"alpha", 2.0, &atan_grad,
          "_ATanFn",
          "Autograd function of the arctangent surrogate: hard step forward, "
          "(alpha / 2) / (1 + (pi / 2 * alpha * x)^2) backward.",
          "ATan",
          "Arctangent surrogate spike function.\n\n"
          "Forward: 1 where x > 0, else 0. Backward: (alpha / 2) / (1 + (pi / 2 * "
          "alpha * x)^2), which is alpha / 2 at x = 0. Default alpha = 2.0.",
          "atan"});
}
