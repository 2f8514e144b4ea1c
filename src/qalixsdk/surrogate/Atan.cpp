// Arctangent surrogate spike function: a hard step forward, the derivative of a scaled
// arctangent backward.
//
//   forward:   s(x) = 1 if x > 0 else 0            (in x's dtype; NaN gives 0)
//   backward:  d(x) = (alpha / 2) / (1 + (pi / 2 * alpha * x)^2)
#include "snn/spike_functions.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

using qalix::number_like;
using namespace qalix::surrogate;

// (alpha / 2) / (1 + (c x)^2) * grad with c = pi / 2 * alpha, formed in double precision.
// The division by the denominator is a reciprocal times alpha / 2, the same rounding as
// the scalar-over-tensor division of the framework's Python operators.
at::Tensor atan_grad(const at::Tensor& x, const at::Tensor& grad_output, double alpha) {
  const double c = (kPi / 2.0) * alpha;
  at::Tensor t = at::mul(x, number_like(x, c));
  square_in_place(t).add_(number_like(t, 1.0));
  if (at::GradMode::is_enabled()) {
    // create_graph: the reciprocal keeps its result for its own derivative, so it must
    // not be overwritten afterwards.
    return at::reciprocal(t).mul(number_like(t, alpha / 2.0)).mul(grad_output);
  }
  t.reciprocal_().mul_(number_like(t, alpha / 2.0));
  return result_fits(t, grad_output) ? t.mul_(grad_output) : at::mul(t, grad_output);
}

}  // namespace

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
