// What the GPU kernels need to know of a layer's surrogate spike function.
//
// The backward kernels pick the surrogate derivative by an integer id: 0 is the fast
// sigmoid 1 / (1 + p|u|)^2, 1 a logistic sigmoid that no surrogate class uses, and every
// other id the arctangent (p/2) / (1 + (pi/2 p u)^2).  p is the surrogate's parameter.
#include "qalix/native.h"

namespace py = pybind11;

namespace {

constexpr int kFastSigmoidId = 0;
constexpr int kAtanId = 2;

using qalix::as_double;

}  // namespace

QALIX_MODULE(common, m) {
  py::object quick_sigmoid = py::module_::import("qalixsdk.surrogate.QuickSigmoid").attr("QuickSigmoid");
  py::object atan = py::module_::import("qalixsdk.surrogate.Atan").attr("ATan");

  qalix::def(
      m, "encode_surrogate(spike_grad)",
      [quick_sigmoid, atan](py::handle spike_grad) -> py::tuple {
        if (py::isinstance(spike_grad, quick_sigmoid))
          return py::make_tuple(py::int_(kFastSigmoidId),
                                py::float_(as_double(spike_grad.attr("slope"))));
        if (py::isinstance(spike_grad, atan))
          return py::make_tuple(py::int_(kAtanId), py::float_(as_double(spike_grad.attr("alpha"))));
        qalix::raise(PyExc_TypeError,
                     "encode_surrogate: the GPU kernels support only QuickSigmoid "
                     "(fast_sigmoid) and ATan (atan) surrogates, got " +
                         qalix::type_text(spike_grad));
      },
      "(surrogate_id, surrogate_param) of a surrogate spike function for the backward "
      "kernels: (0, slope) for a QuickSigmoid, (2, alpha) for an ATan.");
}
