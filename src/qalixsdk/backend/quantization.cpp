// Weight fake quantization: maps a tensor onto 2**bits evenly spaced levels over the
// programmable range [w_min, w_max] of a quantization record.  In training mode the
// result carries the straight-through gradient of the clamp; in evaluation mode none.
#include "qalix/native.h"

#include <torch/csrc/autograd/python_variable.h>

namespace py = pybind11;
using qalix::Class;

namespace {

bool is_tensor(py::handle obj) { return THPVariable_Check(obj.ptr()); }

// ValueError unless `bits` compares as greater than 0; None passes.
void check_quant_parameters(py::handle bits) {
  if (bits.is_none()) return;
  if (qalix::num::compare(bits, py::int_(0), Py_LE)) qalix::raise(PyExc_ValueError, "bits must be positive, got " + qalix::str(bits));
}

// A range bound or spacing: a plain number, or a tensor when the record holds tensors.
struct Num {
  bool tensor = false;
  double v = 0.0;
  at::Tensor t;

  static Num from(py::handle obj) {
    Num n;
    if (is_tensor(obj)) {
      n.tensor = true;
      n.t = obj.cast<at::Tensor>();
    } else {
      n.v = py::float_(py::reinterpret_borrow<py::object>(obj)).cast<double>();
    }
    return n;
  }
  // The value as a tensor operand next to `x`: on x's device (a number in x's dtype).
  at::Tensor like(const at::Tensor& x) const {
    return tensor ? t.to(x.device()) : at::scalar_tensor(v, x.options());
  }
};

at::Tensor clamp(const at::Tensor& x, const Num& lo, const Num& hi) {
  if (!lo.tensor && !hi.tensor) return at::clamp(x, lo.v, hi.v);
  return at::clamp(x, lo.like(x), hi.like(x));
}

// Level positions (xc - lo) / scale.  A range narrower than the dtype resolves makes the
// spacing round to zero and (w_min - w_min) / 0 a NaN: such positions are 0, the lowest
// level, while a NaN input stays NaN.
at::Tensor positions(const at::Tensor& offset, const at::Tensor& xs) {
  return at::where(at::isnan(xs) & ~at::isnan(offset), at::zeros_like(xs), xs);
}

at::Tensor stochastic_round(const at::Tensor& xs) {
  at::Tensor f = at::floor(xs);
  at::Tensor frac = xs - f;
  at::Tensor u = at::rand_like(frac);
  return f + at::lt(u, frac).to(xs.scalar_type());
}

// Quantizes one tensor with the quantizer's current settings.
at::Tensor quant_tensor(py::handle self, py::handle x_obj) {
  const Num w_min = Num::from(self.attr("w_min"));
  const Num w_max = Num::from(self.attr("w_max"));
  const bool training = qalix::truth(self.attr("training"));

  at::Tensor xc;
  if (is_tensor(x_obj)) {
    xc = clamp(x_obj.cast<at::Tensor>(), w_min, w_max);
  } else {
    // Not a tensor (a bias of the wrong kind): let the tensor library report it.
    xc = qalix::torch_module().attr("clamp")(x_obj, self.attr("w_min"), self.attr("w_max"))
             .cast<at::Tensor>();
  }

  // scale = (w_max - w_min) / (levels - 1), recomputed on every call.
  const double steps = py::float_(qalix::num::sub(self.attr("levels"), py::int_(1))).cast<double>();
  const bool stochastic = qalix::truth(self.attr("stochastic")) &&
                          (training || qalix::truth(self.attr("stochastic_in_eval")));

  at::Tensor q;
  if (!w_min.tensor && !w_max.tensor) {
    const double scale = (w_max.v - w_min.v) / steps;
    const at::Tensor offset = xc - w_min.v;
    const at::Tensor xs = positions(offset, offset / scale);
    const at::Tensor idx = (stochastic ? stochastic_round(xs) : at::round(xs)).clamp(0.0, steps);
    q = idx * scale + w_min.v;
  } else {
    // A record holding tensor bounds: the same steps in tensor arithmetic.
    const at::Tensor lo = w_min.like(xc);
    const at::Tensor hi = w_max.like(xc);
    const at::Tensor scale = (hi - lo) / steps;
    const at::Tensor offset = xc - lo;
    const at::Tensor xs = positions(offset, offset / scale);
    const at::Tensor idx = (stochastic ? stochastic_round(xs) : at::round(xs)).clamp(0.0, steps);
    q = idx * scale + lo;
  }
  if (training) return xc + (q - xc).detach();
  return q;
}

double to_float(py::handle v) {
  if (qalix::has_attr(v, py::str("item"))) return py::float_(v.attr("item")()).cast<double>();
  return py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>();
}

}  // namespace

QALIX_MODULE(quantization, m) {
  m.doc() = "Fake quantization of weights onto the chip's programmable levels.";

  qalix::def(m, "check_quant_parameters(bits)", &check_quant_parameters,
             "Raise ValueError unless bits is None or positive.");

  Class fq(m, "FakeQuantize", py::make_tuple(qalix::nn_module_class()),
           "Quantize tensors onto 2**bits evenly spaced levels spanning [w_min, w_max] of a\n"
           "quantization record.  In training mode the result carries the straight-through\n"
           "gradient of the clamp; in evaluation mode it passes no gradient.");
  py::object fq_type = fq.type();

  fq.def("__init__(self, bits, quant_params, return_tuple_when_bias_provided=True, "
         "stochastic=False, stochastic_in_eval=False)",
        [fq_type](py::object self, py::object bits, py::object quant_params,
                  py::object return_tuple_when_bias_provided, py::object stochastic,
                  py::object stochastic_in_eval) {
          qalix::call_super(fq_type, self, "__init__");
          check_quant_parameters(bits);
          self.attr("default_quant_params") = quant_params;
          self.attr("bits") = bits;
          py::object w_min = quant_params.attr("w_min");
          self.attr("w_min") = w_min;
          py::object w_max = quant_params.attr("w_max");
          self.attr("w_max") = w_max;
          // A level count needs a whole, positive bit width and a non-empty range.
          if (!qalix::is_int(bits))
            qalix::raise(PyExc_TypeError, "bits must be an int, got " + qalix::type_text(bits));
          if (!qalix::num::compare(w_min, w_max, Py_LT))
            qalix::raise(PyExc_ValueError, "w_min must be below w_max, got w_min=" +
                                               qalix::str(w_min) + ", w_max=" + qalix::str(w_max));
          self.attr("levels") = py::int_(2).attr("__pow__")(bits);
          self.attr("no_quantize") = py::bool_(false);
          self.attr("return_tuple_when_bias_provided") = return_tuple_when_bias_provided;
          self.attr("stochastic") = stochastic;
          self.attr("stochastic_in_eval") = stochastic_in_eval;
        },
        "Build the quantizer.")
      .def("forward(self, x, bias=None)",
           [](py::object self, py::object x, py::object bias) -> py::object {
             if (!is_tensor(x))
               qalix::raise(PyExc_TypeError, "Input must be a tensor, got " + qalix::type_text(x));
             if (qalix::truth(self.attr("no_quantize"))) {
               if (bias.is_none()) return x;
               return qalix::truth(self.attr("return_tuple_when_bias_provided"))
                          ? py::object(py::make_tuple(x, bias))
                          : x;
             }
             py::object wq = py::cast(quant_tensor(self, x));
             if (bias.is_none()) return wq;
             py::object bq = py::cast(quant_tensor(self, bias));
             if (qalix::truth(self.attr("return_tuple_when_bias_provided")))
               return py::make_tuple(wq, bq);
             return wq;
           },
           "Quantize x (and bias, when given); returns the tensor, or the pair.")
      .def("_quant_tensor(self, x)",
           [](py::object self, py::object x) { return quant_tensor(self, x); },
           "Quantize one tensor.")
      .def("_stochastic_round(self, x_scaled)",
           [](py::object, const at::Tensor& x_scaled) { return stochastic_round(x_scaled); },
           "Round level positions down or up, up with probability equal to the fraction.")
      .def("extra_repr(self)", [](py::object self) {
        py::str fmt("{:.4f}");
        return "bits=" + qalix::str(self.attr("bits")) +
               ", w_min=" + qalix::str(fmt.format(to_float(self.attr("w_min")))) +
               ", w_max=" + qalix::str(fmt.format(to_float(self.attr("w_max")))) +
               ", no_quantize=" + qalix::str(self.attr("no_quantize"));
      });
}
