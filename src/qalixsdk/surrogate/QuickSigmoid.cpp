// Fast-sigmoid surrogate spike function: a hard step forward, the derivative of the
// fast sigmoid x / (1 + slope |x|) backward.
//
//   forward:   s(x) = 1 if x > 0 else 0            (in x's dtype; NaN gives 0)
//   backward:  d(x) = 1 / (slope |x| + 1)^2
#include "snn/spike_functions.h"

using namespace qalix::surrogate;

QALIX_MODULE(QuickSigmoid, m) {
  qalix::surrogate::define(
      m, {"slope", 25.0, &fast_sigmoid_grad,
          "_QuickSigmoidFn",
          "Autograd function of the fast-sigmoid surrogate: hard step forward, "
          "1 / (slope * |x| + 1)^2 backward.",
          "QuickSigmoid",
          "Fast-sigmoid surrogate spike function.\n\n"
          "Forward: 1 where x > 0, else 0. Backward: 1 / (slope * |x| + 1)^2, "
          "which is 1 at x = 0. Default slope = 25.0.",
          "fast_sigmoid"});
}
