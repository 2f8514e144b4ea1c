// Surrogate spike functions: a hard step forward and a smooth derivative backward, each
// bound as an autograd Function, an nn.Module that holds the one float parameter, and a
// factory.  A surrogate module is a Spec: its names, texts and derivative.
#pragma once

#include "qalix/tensor_args.h"

#include <array>

namespace qalix::surrogate {
namespace py = pybind11;

// grad_output times the surrogate derivative at x, for the parameter value `param`.
using Derivative = at::Tensor (*)(const at::Tensor& x, const at::Tensor& grad_output,
                                  double param);

struct Spec {
  const char* param;          // name of the parameter, e.g. "alpha"
  double default_value;       // its default, e.g. 2.0
  Derivative derivative;
  const char* function;       // the autograd Function, e.g. "_ATanFn"
  const char* function_doc;
  const char* module;         // the nn.Module, e.g. "ATan"
  const char* module_doc;
  const char* factory;        // the factory function, e.g. "atan"
};

// 1 where x > 0, else 0, in x's dtype: one comparison written straight into the result.
inline at::Tensor spike_step(const at::Tensor& x) {
  // 0-dim zeros of the floating dtypes, made once and kept for the life of the process: a
  // plain 0 would be cast to x's dtype at every call.
  static const auto* zeros = new std::array<at::Tensor, 4>{
      at::zeros({}, at::kFloat), at::zeros({}, at::kDouble), at::zeros({}, at::kHalf),
      at::zeros({}, at::kBFloat16)};
  at::Tensor out = at::empty_like(x);
  for (const at::Tensor& zero : *zeros)
    if (zero.scalar_type() == x.scalar_type()) return at::gt_out(out, x, zero);
  return at::gt_out(out, x, 0);
}

// ------------------------------------------------------------------ derivative arithmetic
//
// A backward normally runs with no graph recorded, and a derivative may then overwrite the
// temporaries it made.  Under create_graph=True its operations are recorded and these
// shortcuts are not taken, so the derivative keeps its own derivative.

// t squared, in place.  t * t has the values of t.pow_(2) (the square is exact in the
// compute type before its one rounding) at a fraction of its cost for half tensors.
inline at::Tensor& square_in_place(at::Tensor& t) {
  return at::GradMode::is_enabled() ? t.pow_(2) : t.mul_(t);
}

// True where a binary operation of the temporary `t` and `grad_output` may write its result
// into t: nothing is recorded and the result has t's dtype, shape and device (a batch of
// gradients, as a vectorised Jacobian passes, has a dimension t lacks: it has no storage).
inline bool result_fits(const at::Tensor& t, const at::Tensor& grad_output) {
  return !at::GradMode::is_enabled() && grad_output.has_storage() &&
         grad_output.scalar_type() == t.scalar_type() && grad_output.sizes() == t.sizes() &&
         grad_output.device() == t.device();
}

// ------------------------------------------------------------------ the two surrogates
//
// The derivatives on tensors: the surrogate modules' backward, and any graph of it under
// create_graph.  The fused layer steps take them value by value with the same operations
// in the same order (src/snn/neuron_step_kernels.h), so both give the same bits.

constexpr double kPi = 3.14159265358979323846;

// Fast sigmoid: grad / (slope |x| + 1)^2.
inline at::Tensor fast_sigmoid_grad(const at::Tensor& x, const at::Tensor& grad_output, double slope) {
  at::Tensor t = at::abs(x);
  t.mul_(number_like(t, slope)).add_(number_like(t, 1.0));
  square_in_place(t);
  return result_fits(t, grad_output) ? at::div_out(t, grad_output, t) : at::div(grad_output, t);
}

// Arctangent: (alpha / 2) / (1 + (c x)^2) * grad with c = pi / 2 * alpha, formed in double
// precision.  The division by the denominator is a reciprocal times alpha / 2, the same
// rounding as the scalar-over-tensor division of the framework's Python operators.
inline at::Tensor atan_grad(const at::Tensor& x, const at::Tensor& grad_output, double alpha) {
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

// Binds the Function, the Module and the factory of `spec` in `m`, with `torch` and `nn`.
inline void define(py::module_& m, const Spec& spec) {
  py::module_ torch = torch_module();
  m.attr("torch") = torch;
  m.attr("nn") = torch.attr("nn");

  static const Name save_name("save_for_backward"), saved_name("saved_tensors");
  const Name param_name(spec.param);

  const std::string p = spec.param;
  const std::string with_default = p + "=" + qalix::repr(py::float_(spec.default_value));
  const Derivative derivative = spec.derivative;

  Class fn(m, spec.function, py::make_tuple(autograd_function()), spec.function_doc);
  fn.def_static(
        "forward(ctx, input_, " + p + ")",
        [param_name](py::handle ctx, py::handle input_, py::handle param) -> py::object {
          const double value = as_double(param);
          const at::Tensor& x = as_tensor(input_, "input_");
          ctx.attr(save_name)(input_);
          py::setattr(ctx, param_name, py::float_(value));
          return py::cast(spike_step(x));
        },
        "Spike step: 1 where input_ > 0, else 0, in the input's dtype.")
      .def_static(
          "backward(ctx, grad_output)",
          [param_name, derivative](py::handle ctx, const at::Tensor& grad_output) -> py::tuple {
            py::tuple saved = ctx.attr(saved_name);
            const at::Tensor& x = THPVariable_Unpack(saved[0].ptr());
            const double value = as_double(ctx.attr(param_name));
            return py::make_tuple(derivative(x, grad_output, value), py::none());
          },
          "Gradient for input_ with the " + p + " captured at forward time; None for " + p + ".");

  py::object apply = fn.type().attr("apply");
  Class mod(m, spec.module, py::make_tuple(nn_module_class()), spec.module_doc);
  py::object mod_type = mod.type();
  const char* arg = spec.param;
  mod.def(
         "__init__(self, " + with_default + ")",
         [mod_type, param_name](py::handle self, py::handle param) {
           const double value = as_double(param);
           call_super(mod_type, self, "__init__");
           py::setattr(self, param_name, py::float_(value));
         },
         "Keep " + p + " as a float.")
      .def(
          "forward(self, x)",
          [apply, param_name](py::handle self, py::handle x) -> py::object {
            return apply(x, self.attr(param_name));
          },
          "Spikes of x; the gradient uses the current " + p + ".")
      .def("extra_repr(self)", [param_name, label = py::str(p + "=")](py::handle self) -> py::object {
        return label + py::str(self.attr(param_name));
      });

  def(
      m, std::string(spec.factory) + "(" + with_default + ")",
      [mod_type, arg](py::handle param) -> py::object {
        return mod_type(py::arg(arg) = py::float_(as_double(param)));
      },
      "A new " + std::string(spec.module) + " surrogate with the given " + p + ".");
}

}  // namespace qalix::surrogate
