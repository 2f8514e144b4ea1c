// Weight initialisation of the LIF layers: the user's initialiser specification applied
// in place to the synapse weight or the recurrent matrix, without scaling.
#include "qalix/native.h"

namespace py = pybind11;

namespace {

py::object& apply_init() {
  static py::object* fn = nullptr;
  if (!fn) {
    fn = new py::object(py::module_::import("qalixsdk.init.weight_setup").attr("_apply_init"));
  }
  return *fn;
}

// The parameter a LIF module keeps its weights in: `weight` (synapse) or else
// `recurrent_weights` (recurrent layer).
py::object weight_of(py::handle layer) {
  for (const char* name : {"weight", "recurrent_weights"}) {
    py::object w = py::getattr(layer, name, py::none());
    if (!w.is_none()) return w;
  }
  qalix::raise(PyExc_KeyError,
               "init_weights must receive in input a layer class with either 'weight' or "
               "'recurrent_weights' parameter");
}

void init_weights(py::object layer, py::object init) {
  py::object w = weight_of(layer);
  c10::NoGradGuard no_grad;
  apply_init()(w, init);
}

}  // namespace

QALIX_MODULE(lif, m) {
  m.doc() = "Weight initialisation of LIF synapses and recurrent LIF layers.";
  py::module_::import("qalixsdk.init.weight_setup");
  qalix::def(m, "init_weights(layer, init)", &init_weights,
             "Fill the layer's `weight`, or else its `recurrent_weights`, in place with the\n"
             "initialiser specification `init` (a callable, (callable, kwargs) or\n"
             "(callable, args, kwargs)), without gradient tracking. Returns None.",
             py::arg("layer"), py::arg("init"));
}
