// Hardware-aware weight initialisation: an ordinary initialiser draws a potential step
// measured against `lif_threshold`; it is rescaled to the chip's threshold `vt`, scaled by
// the capacitance `C`, and turned into weights by inverting the synapse transfer
// dV = m * w + b of the layer's records.
#include "qalix/native.h"

#include <torch/csrc/autograd/python_variable.h>

namespace py = pybind11;

namespace {

// The matrix to initialise: `weight` when the layer has one, else `recurrent_weights`.
py::object target_of(py::handle layer) {
  static const qalix::Name weight("weight"), recurrent("recurrent_weights");
  if (py::object w = qalix::getattr_or_null(layer, weight)) return w;
  if (py::object w = qalix::getattr_or_null(layer, recurrent)) return w;
  qalix::raise(PyExc_KeyError,
               "init_weights must receive in input a layer class with either 'weight' or "
               "'recurrent_weights' parameter");
}

// lif_threshold as a tensor: a number becomes a 0-dim float32 tensor; a tensor must be
// 0-dim or hold one value per column of the matrix.
at::Tensor threshold_of(py::handle value, const at::Tensor& target) {
  if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) {
    return at::scalar_tensor(qalix::as_double(value), at::kFloat);
  }
  if (THPVariable_Check(value.ptr())) {
    const at::Tensor& t = THPVariable_Unpack(value.ptr());
    if (t.dim() == 0 || (t.dim() == 1 && t.numel() == target.size(1))) return t;
    py::tuple shape(t.dim());
    for (int64_t i = 0; i < t.dim(); ++i) shape[i] = py::int_(t.size(i));
    qalix::raise(PyExc_ValueError, "lif_threshold must be a scalar or 1D tensor of length " +
                                       std::to_string(target.size(1)) + ", got shape " +
                                       qalix::str(shape));
  }
  qalix::raise(PyExc_TypeError, "lif_threshold must be a float, int, or torch.Tensor");
}

}  // namespace

QALIX_MODULE(hardware, m) {
  qalix::from_import(m, "qalixsdk.init.weight_setup", {"InitSpec", "_apply_init"});

  qalix::def(
      m, "init_weights(layer, init, lif_threshold=1.0)",
      [](py::handle layer, py::handle init, py::handle lif_threshold) {
        using namespace qalix::num;
        const at::Tensor target = target_of(layer).cast<at::Tensor>();
        at::Tensor threshold = threshold_of(lif_threshold, target);

        // The draw goes into a scratch tensor, so a failing initialiser touches nothing.
        const at::Tensor draw = at::zeros_like(target.detach());
        const py::object draw_obj = py::cast(draw);
        try {
          qalix::global("_apply_init")(draw_obj, init);
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_Exception)) throw;
          qalix::raise_from(e, PyExc_ValueError, "Provided init spec is not a valid torch initializer call");
        }
        threshold = threshold.to(draw.device(), draw.scalar_type());
        const py::object threshold_obj = py::cast(threshold);

        // The record fields may be numbers, 0-dim tensors or broadcastable tensors, so they
        // are combined with the framework's own operators: (C * draw) * (vt / threshold).
        const py::object step = mul(layer.attr("hwp").attr("C"), draw_obj);
        const py::object target_step =
            mul(step, div(layer.attr("hwp").attr("vt"), threshold_obj));

        c10::NoGradGuard no_grad;
        at::Tensor param = target_of(layer).cast<at::Tensor>();
        const py::object weights =
            div(sub(target_step, layer.attr("dsp").attr("b")), layer.attr("dsp").attr("m"));
        param.copy_(weights.cast<at::Tensor>());
      },
      "");
}
