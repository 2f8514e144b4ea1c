// Arctangent surrogate spike function: a hard step forward, the derivative of a scaled
// arctangent backward.
//
//   forward:   s(x) = 1 if x > 0 else 0            (in x's dtype; NaN gives 0)
//   backward:  d(x) = (alpha / 2) / (1 + (pi / 2 * alpha * x)^2)
#include "qalix/native.h"

#include <ATen/ScalarOps.h>
#include <torch/csrc/autograd/python_variable.h>

namespace py = pybind11;

namespace {

constexpr double kPi = 3.14159265358979323846;

// float(value) the way the surrogates take their parameter: numbers, bools and objects
// with a float conversion (one-element tensors) pass; None or a str raise TypeError.
double as_double(py::handle value) {
  const double d = PyFloat_AsDouble(value.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

const at::Tensor& as_tensor(py::handle obj, const char* what) {
  if (!THPVariable_Check(obj.ptr()))
    qalix::raise(PyExc_TypeError, std::string(what) + " must be a Tensor, got " + qalix::type_text(obj));
  return THPVariable_Unpack(obj.ptr());
}

// A double as a wrapped number: it joins the arithmetic in the tensor's compute precision
// (float for half tensors) instead of being rounded to the tensor's dtype first, as a
// Python number does.
at::Tensor number(double value) { return at::native::wrapped_scalar_tensor(value); }

// 1 where x > 0, else 0, in x's dtype: one comparison written straight into the result.
at::Tensor spike_step(const at::Tensor& x) {
  at::Tensor out = at::empty_like(x);
  at::gt_out(out, x, 0);
  return out;
}

// (alpha / 2) / (1 + (c x)^2) * grad with c = pi / 2 * alpha, formed in double precision.
// The division by the denominator is a reciprocal times alpha / 2, the same rounding as
// the scalar-over-tensor division of the framework's Python operators.
at::Tensor atan_grad(const at::Tensor& x, const at::Tensor& grad_output, double alpha) {
  const double c = (kPi / 2.0) * alpha;
  at::Tensor t = at::mul(x, number(c));
  t.pow_(2).add_(number(1.0)).reciprocal_().mul_(number(alpha / 2.0));
  return at::mul(t, grad_output);
}

}  // namespace

QALIX_MODULE(Atan, m) {
  py::module_ torch = qalix::torch_module();
  m.attr("torch") = torch;
  m.attr("nn") = torch.attr("nn");

  // Interned once and kept for the life of the process (never released at exit).
  static const py::handle save_name = PyUnicode_InternFromString("save_for_backward");
  static const py::handle saved_name = PyUnicode_InternFromString("saved_tensors");
  static const py::handle param_name = PyUnicode_InternFromString("alpha");

  qalix::Class fn(m, "_ATanFn", py::make_tuple(qalix::autograd_function()),
                  "Autograd function of the arctangent surrogate: hard step forward, "
                  "(alpha / 2) / (1 + (pi / 2 * alpha * x)^2) backward.");
  fn.def_static(
        "forward(ctx, input_, alpha)",
        [](py::handle ctx, py::handle input_, py::handle alpha) -> py::object {
          const double a = as_double(alpha);
          const at::Tensor& x = as_tensor(input_, "input_");
          ctx.attr(save_name)(input_);
          py::setattr(ctx, param_name, py::float_(a));
          return py::cast(spike_step(x));
        },
        "Spike step: 1 where input_ > 0, else 0, in the input's dtype.")
      .def_static(
          "backward(ctx, grad_output)",
          [](py::handle ctx, const at::Tensor& grad_output) -> py::tuple {
            py::tuple saved = ctx.attr(saved_name);
            const at::Tensor& x = THPVariable_Unpack(saved[0].ptr());
            const double a = as_double(ctx.attr(param_name));
            return py::make_tuple(atan_grad(x, grad_output, a), py::none());
          },
          "Gradient for input_ with the alpha captured at forward time; None for alpha.");

  py::object apply = fn.type().attr("apply");
  qalix::Class mod(m, "ATan", py::make_tuple(qalix::nn_module_class()),
                   "Arctangent surrogate spike function.\n\n"
                   "Forward: 1 where x > 0, else 0. Backward: (alpha / 2) / (1 + (pi / 2 * "
                   "alpha * x)^2), which is alpha / 2 at x = 0. Default alpha = 2.0.",
                   "(alpha=2.0)");
  py::object mod_type = mod.type();
  mod.init(
         [mod_type](py::handle self, py::handle alpha) {
           const double a = as_double(alpha);
           qalix::call_super(mod_type, self, "__init__");
           py::setattr(self, param_name, py::float_(a));
         },
         py::arg("alpha") = 2.0)
      .def(
          "forward(self, x)",
          [apply](py::handle self, py::handle x) -> py::object {
            return apply(x, self.attr(param_name));
          },
          "Spikes of x; the gradient uses the current alpha.", py::arg("x"))
      .def("extra_repr(self)", [](py::handle self) -> py::object {
        return py::str("alpha=") + py::str(self.attr(param_name));
      });

  qalix::def(
      m, "atan(alpha=2.0)",
      [mod_type](py::handle alpha) -> py::object {
        return mod_type(py::arg("alpha") = py::float_(as_double(alpha)));
      },
      "A new ATan surrogate with the given alpha.", py::arg("alpha") = 2.0);
}
