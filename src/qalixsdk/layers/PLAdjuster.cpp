// Per-channel, monotonically increasing piecewise-linear calibration with fixed knots:
//
//   z(l) = bias_c + softplus(slope0_c) l + sum_k softplus(slopesK_ck) max(l - knot_k, 0)
//
// Softplus keeps every slope positive, so z(l) - z(0) has the sign of l.
#include "qalix/native.h"

namespace py = pybind11;

namespace {

const qalix::Name kBias("bias"), kSlope0("slope0"), kSlopesK("slopesK"), kKnots("knots");

at::Tensor pl_forward(py::handle self, const at::Tensor& l) {
  using qalix::tensor_attr;
  const at::Tensor bias = tensor_attr(self, kBias);
  const at::Tensor slope0 = tensor_attr(self, kSlope0);
  const at::Tensor slopes_k = tensor_attr(self, kSlopesK);
  const at::Tensor knots = tensor_attr(self, kKnots);

  const at::Tensor s0 = at::softplus(slope0);    // [C]
  const at::Tensor s_k = at::softplus(slopes_k);  // [C, K]
  const at::Tensor h = bias + s0 * l;             // [..., C]
  // Distance above each knot, [..., C, K]; at a knot the lower clamp passes the gradient.
  const at::Tensor t = at::clamp_min(l.unsqueeze(-1) - knots, 0.0);
  return h + (t * s_k.unsqueeze(0)).sum(-1);
}

}  // namespace

QALIX_MODULE(PLAdjuster, m) {
  // Read by every constructor call, so a change here reaches modules built afterwards.
  m.attr("n_knots") = 6;
  m.attr("lmin") = -6.0;
  m.attr("lmax") = 6.0;

  qalix::Class cls(m, "PLAdjuster", py::make_tuple(qalix::nn_module_class()),
                   "Per-channel monotonic piecewise-linear map with fixed knots.\n\n"
                   "z(l) = bias + softplus(slope0) * l + sum_k softplus(slopesK[:, k]) * "
                   "max(l - knots[k], 0), over the last dimension of l (the channels).");
  py::object type = cls.type();
  cls.def("__init__(self, n_channels, device='cpu')",
         [type](py::handle self, py::handle n_channels, py::handle device) {
           qalix::require_exact(n_channels, &PyLong_Type, [&](bool subclass) {
             return "PLAdjuster: argument 'n_channels' has incorrect type, expected int, got " +
                    py::type::handle_of(n_channels).attr("__name__").cast<std::string>() +
                    (subclass ? " (subclasses of the built-in int are not accepted)" : "");
           });
           qalix::call_super(type, self, "__init__");
           using qalix::global;
           py::module_ torch = qalix::torch_module();
           py::object param = torch.attr("nn").attr("Parameter");
           py::object zeros = torch.attr("zeros");
           py::object knots = torch.attr("linspace")(global("lmin"), global("lmax"),
                                                     global("n_knots"), py::arg("device") = device);
           self.attr("register_buffer")("knots", knots.attr("unsqueeze")(0));
           self.attr("bias") = param(zeros(n_channels, py::arg("device") = device));
           self.attr("slope0") = param(zeros(n_channels, py::arg("device") = device));
           self.attr("slopesK") =
               param(zeros(n_channels, global("n_knots"), py::arg("device") = device));
         },
         "Zero bias and slopes, knots evenly spaced over [lmin, lmax].")
      .def("forward(self, l)", &pl_forward,
           "Calibrated value z of l; the last dimension of l is the channel dimension.");
}
