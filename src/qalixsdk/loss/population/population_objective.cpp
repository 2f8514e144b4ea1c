// Balanced population loss of a spiking classifier whose output layer holds one block of
// neurons per class: every output neuron's spike count over the sequence is pulled, by
// mean squared error, to correct_rate * T for the sample's own class and to
// incorrect_rate * T for every other neuron.
#include "qalix/flow.h"
#include "qalix/native.h"

#include <torch/csrc/autograd/python_variable.h>

namespace py = pybind11;
using namespace at::indexing;

using qalix::as_double;
using qalix::checked;

namespace {

at::Tensor balanced_population_mse(py::handle spk, py::handle targets, py::handle num_classes,
                                   py::handle neurons_per_class, py::handle correct_rate,
                                   py::handle incorrect_rate) {
  const std::vector<py::object> shape = qalix::unpack(spk.attr("shape"), 3);
  const py::object& T = shape[1];
  const py::object& O = shape[2];
  // assert O == num_classes * neurons_per_class: neither tested nor evaluated under -O.
  if (qalix::assertions_enabled() &&
      !qalix::num::compare(O, qalix::num::mul(num_classes, neurons_per_class), Py_EQ))
    qalix::raise(PyExc_AssertionError, "Output neurons must tile classes evenly");

  const at::Tensor counts = spk.cast<at::Tensor>().sum(1);
  const double correct = as_double(qalix::num::mul(correct_rate, T));
  at::Tensor target = at::full_like(counts, as_double(qalix::num::mul(incorrect_rate, T)));

  // for cls in range(num_classes)
  const int64_t n_classes = checked(PyNumber_Index(num_classes.ptr())).cast<int64_t>();
  for (int64_t cls = 0; cls < n_classes; ++cls) {
    const py::int_ label(cls);
    const py::object mask = checked(PyObject_RichCompare(targets.ptr(), label.ptr(), Py_EQ));
    if (!qalix::truth(mask.attr("any")())) continue;
    const py::object start = qalix::num::mul(label, neurons_per_class);
    const py::object end = qalix::num::add(start, neurons_per_class);
    if (THPVariable_Check(mask.ptr()) && qalix::is_int(start) && qalix::is_int(end)) {
      target.index_put_({THPVariable_Unpack(mask.ptr()),
                         Slice(start.cast<int64_t>(), end.cast<int64_t>())},
                        correct);
    } else {  // other masks (NumPy, ...) and bounds take Python's indexing
      const py::object cols = checked(PySlice_New(start.ptr(), end.ptr(), nullptr));
      py::object target_obj = py::cast(target);
      target_obj[py::make_tuple(mask, cols)] = py::float_(correct);
    }
  }
  return at::mse_loss(counts, target);
}

}  // namespace

QALIX_MODULE(population_objective, m) {
  m.doc() = "Balanced population loss for spiking classifiers with one neuron block per class.";
  qalix::def(m,
             "balanced_population_mse(spk, targets, *, num_classes, neurons_per_class, "
             "correct_rate, incorrect_rate)",
             &balanced_population_mse,
             "Mean squared error between output spike counts and population targets.\n\n"
             "spk: [B, T, O] with O = num_classes * neurons_per_class; targets: [B] class\n"
             "indices. The neurons of a sample's class target correct_rate * T spikes, all\n"
             "others incorrect_rate * T.");
}
