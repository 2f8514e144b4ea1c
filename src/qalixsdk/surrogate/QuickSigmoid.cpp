// Fast-sigmoid surrogate spike function: a hard step forward, the derivative of the
// fast sigmoid x / (1 + slope |x|) backward.
//
//   forward:   s(x) = 1 if x > 0 else 0            (in x's dtype; NaN gives 0)
//   backward:  d(x) = 1 / (slope |x| + 1)^2
#include "snn/spike_functions.h"

namespace {

using qalix::number_like;
using namespace qalix::surrogate;

// grad / (slope |x| + 1)^2
at::Tensor quick_sigmoid_grad(const at::Tensor& x, const at::Tensor& grad_output, double slope) {
  at::Tensor t = at::abs(x);
  t.mul_(number_like(t, slope)).add_(number_like(t, 1.0));
  square_in_place(t);
  return result_fits(t, grad_output) ? at::div_out(t, grad_output, t) : at::div(grad_output, t);
}

}  // namespace

QALIX_MODULE(QuickSigmoid, m) {
  qalix::surrogate::define(
      m, {"slope", 25.0, &quick_sigmoid_grad,
          "_QuickSigmoidFn",
          "Autograd function of the fast-sigmoid surrogate: hard step forward, "
          "1 / (slope * |x| + 1)^2 backward.",
          "QuickSigmoid",
          "Fast-sigmoid surrogate spike function.\n\n"
          "Forward: 1 where x > 0, else 0. Backward: 1 / (slope * |x| + 1)^2, "
          "which is 1 at x = 0. Default slope = 25.0.",
          "fast_sigmoid"});
}
