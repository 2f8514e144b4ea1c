// Weight-magnitude penalty, the soft form of the chip's weight range: the mean over all
// examined weights of max(0, |w| - limit)^2.  Examined are the `weight` and
// `recurrent_weights` tensors of every module of the model.
#include "qalix/native.h"

#include <torch/csrc/autograd/python_variable.h>

namespace py = pybind11;

namespace {

// sum(max(0, |w| - limit)^2).  The temporaries are updated in place: abs and sub keep
// nothing of their results for the backward pass.
at::Tensor squared_excess(const at::Tensor& w, double limit) {
  at::Tensor over = w.abs();
  over.sub_(limit).relu_();
  return over.square().sum();
}

at::Tensor weight_magnitude_loss(py::handle model, double limit) {
  static const qalix::Name kWeight("weight"), kRecurrent("recurrent_weights");
  at::Tensor sum;
  int64_t count = 0;
  for (const py::handle module : model.attr("modules")()) {
    for (const qalix::Name* name : {&kWeight, &kRecurrent}) {
      // Only a missing attribute counts as absent; other errors of the lookup propagate.
      const py::object value = qalix::find_attr(module, *name);
      if (!value || !THPVariable_Check(value.ptr())) continue;
      const at::Tensor& w = THPVariable_Unpack(value.ptr());
      const at::Tensor term = squared_excess(w, limit);
      sum = sum.defined() ? sum + term : term;
      count += w.numel();
    }
  }
  if (!sum.defined()) return at::zeros({}, at::TensorOptions().device(at::kCPU));
  return count > 0 ? sum / count : sum;
}

}  // namespace

QALIX_MODULE(magnitude, m) {
  m.doc() = "Penalty on weights beyond the chip's programmable magnitude.";
  qalix::import_as(m, "torch");
  qalix::import_as(m, "torch.nn", "nn");
  qalix::def(m, "weight_magnitude_loss(model: nn.Module, limit: float = 0.9) -> torch.Tensor",
             &weight_magnitude_loss,
             "Penalize weight magnitudes that exceed `limit` (size invariant).\n"
             "Returns a scalar tensor.");
}
