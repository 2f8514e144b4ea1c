// Fast-sigmoid surrogate spike function: a hard step forward, the derivative of the
// fast sigmoid x / (1 + slope |x|) backward.
//
//   forward:   s(x) = 1 if x > 0 else 0            (in x's dtype; NaN gives 0)
//   backward:  d(x) = 1 / (slope |x| + 1)^2
#include "qalix/native.h"

#include <ATen/ScalarOps.h>
#include <torch/csrc/autograd/python_variable.h>

namespace py = pybind11;

namespace {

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

// grad / (slope |x| + 1)^2
at::Tensor quick_sigmoid_grad(const at::Tensor& x, const at::Tensor& grad_output, double slope) {
  at::Tensor t = at::abs(x);
  t.mul_(number(slope)).add_(number(1.0)).pow_(2);
  return at::div(grad_output, t);
}

}  // namespace

QALIX_MODULE(QuickSigmoid, m) {
  py::module_ torch = qalix::torch_module();
  m.attr("torch") = torch;
  m.attr("nn") = torch.attr("nn");

  // Interned once and kept for the life of the process (never released at exit).
  static const py::handle save_name = PyUnicode_InternFromString("save_for_backward");
  static const py::handle saved_name = PyUnicode_InternFromString("saved_tensors");
  static const py::handle param_name = PyUnicode_InternFromString("slope");

  qalix::Class fn(m, "_QuickSigmoidFn", py::make_tuple(qalix::autograd_function()),
                  "Autograd function of the fast-sigmoid surrogate: hard step forward, "
                  "1 / (slope * |x| + 1)^2 backward.");
  fn.def_static(
        "forward(ctx, input_, slope)",
        [](py::handle ctx, py::handle input_, py::handle slope) -> py::object {
          const double s = as_double(slope);
          const at::Tensor& x = as_tensor(input_, "input_");
          ctx.attr(save_name)(input_);
          py::setattr(ctx, param_name, py::float_(s));
          return py::cast(spike_step(x));
        },
        "Spike step: 1 where input_ > 0, else 0, in the input's dtype.")
      .def_static(
          "backward(ctx, grad_output)",
          [](py::handle ctx, const at::Tensor& grad_output) -> py::tuple {
            py::tuple saved = ctx.attr(saved_name);
            const at::Tensor& x = THPVariable_Unpack(saved[0].ptr());
            const double s = as_double(ctx.attr(param_name));
            return py::make_tuple(quick_sigmoid_grad(x, grad_output, s), py::none());
          },
          "Gradient for input_ with the slope captured at forward time; None for slope.");

  py::object apply = fn.type().attr("apply");
  qalix::Class mod(m, "QuickSigmoid", py::make_tuple(qalix::nn_module_class()),
                   "Fast-sigmoid surrogate spike function.\n\n"
                   "Forward: 1 where x > 0, else 0. Backward: 1 / (slope * |x| + 1)^2, "
                   "which is 1 at x = 0. Default slope = 25.0.",
                   "(slope=25.0)");
  py::object mod_type = mod.type();
  mod.init(
         [mod_type](py::handle self, py::handle slope) {
           const double s = as_double(slope);
           qalix::call_super(mod_type, self, "__init__");
           py::setattr(self, param_name, py::float_(s));
         },
         py::arg("slope") = 25.0)
      .def(
          "forward(self, x)",
          [apply](py::handle self, py::handle x) -> py::object {
            return apply(x, self.attr(param_name));
          },
          "Spikes of x; the gradient uses the current slope.", py::arg("x"))
      .def("extra_repr(self)", [](py::handle self) -> py::object {
        return py::str("slope=") + py::str(self.attr(param_name));
      });

  qalix::def(
      m, "fast_sigmoid(slope=25.0)",
      [mod_type](py::handle slope) -> py::object {
        return mod_type(py::arg("slope") = py::float_(as_double(slope)));
      },
      "A new QuickSigmoid surrogate with the given slope.", py::arg("slope") = 25.0);
}
