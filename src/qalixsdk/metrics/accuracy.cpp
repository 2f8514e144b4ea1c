// Accuracy helpers of spiking classifiers.
//
// Population vote: the output layer is divided into one population per class, k = O /
// num_classes consecutive neurons each (class c owns neurons c*k ... (c+1)*k - 1); a sample
// votes for the class whose population spiked most over all time steps.
#include "qalix/native.h"

#include <torch/csrc/autograd/python_variable.h>

namespace py = pybind11;

namespace {

at::Tensor popvote_pred(py::handle spk_obj, py::handle num_classes) {
  if (!THPVariable_Check(spk_obj.ptr()))
    qalix::raise(PyExc_TypeError, "spk must be a Tensor, got " + qalix::type_text(spk_obj));
  qalix::require_int(num_classes, "num_classes");
  const at::Tensor spk = THPVariable_Unpack(spk_obj.ptr());
  if (spk.dim() != 3)
    qalix::raise(PyExc_ValueError, "spk must have shape (B, T, O), got " + std::to_string(spk.dim()) +
                                       " dimensions");
  const int64_t classes = qalix::index_value(num_classes, "num_classes").value();
  const int64_t outputs = spk.size(2);
  if (classes <= 0 || outputs == 0 || outputs % classes != 0)
    qalix::raise(PyExc_ValueError, "The number of output neurons (" + std::to_string(outputs) +
                                       ") must be a positive multiple of num_classes (" +
                                       std::to_string(classes) + ")");
  // Spike counts per neuron, in single precision at least (exact for any realistic count).
  const at::ScalarType acc = at::isReducedFloatingType(spk.scalar_type()) || !at::isFloatingType(spk.scalar_type())
                                 ? at::kFloat
                                 : spk.scalar_type();
  const at::Tensor counts = at::sum(spk, {1}, /*keepdim=*/false, acc);            // [B, O]
  const at::Tensor votes = counts.view({spk.size(0), classes, outputs / classes}).sum(-1);  // [B, C]
  // NaN spikes give NaN votes, which argmax would take for the largest: no class can be
  // voted for, so the spikes are refused rather than counted as some class.
  const at::Tensor nan_rows = at::isnan(votes).any(1);
  if (nan_rows.any().item<bool>())
    qalix::raise(PyExc_ValueError, "spk holds NaN spikes: sample " +
                                       std::to_string(nan_rows.nonzero()[0][0].item<int64_t>()) +
                                       " has no class to vote for");
  return votes.argmax(1);  // the first (lowest) class among equal votes
}

}  // namespace

QALIX_MODULE(accuracy, m) {
  m.doc() = "Accuracy helpers of spiking classifiers.";
  qalix::import_as(m, "torch");
  qalix::def(m, "_popvote_pred(spk: torch.Tensor, *, num_classes: int) -> torch.Tensor", &popvote_pred,
             "Population vote of output spikes spk [B, T, O]: with k = O / num_classes, class c owns\n"
             "the output neurons c*k ... (c+1)*k - 1; each sample's prediction is the class whose\n"
             "population spiked most over all time steps, the lowest index on ties. Returns int64\n"
             "[B] on spk's device. ValueError unless O is a positive multiple of num_classes, and\n"
             "for spikes whose votes are NaN.");
}
