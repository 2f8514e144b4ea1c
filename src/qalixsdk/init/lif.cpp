// Weight initialisation of the LIF layers: the user's initialiser specification applied
// in place to the synapse weight or the recurrent matrix, without scaling.
#include "qalix/native.h"

namespace py = pybind11;

namespace {

// The parameter a LIF module keeps its weights in: `weight` (synapse) or else
// `recurrent_weights` (recurrent layer).
py::object weight_of(py::handle layer) {
  for (const char* name : {"weight", "recurrent_weights"}) {
    py::object w = qalix::getattr_or_null(layer, py::str(name));
    if (w && !w.is_none()) return w;
  }
  qalix::raise(PyExc_KeyError,
               "init_weights must receive in input a layer class with either 'weight' or "
               "'recurrent_weights' parameter");
}

void init_weights(py::handle layer, py::handle init) {
  py::object w = weight_of(layer);
  c10::NoGradGuard no_grad;
  qalix::global("_apply_init")(w, init);
}

}  // namespace

QALIX_MODULE(lif, m) {
  m.doc() = "Weight initialisation of LIF synapses and recurrent LIF layers.";
  qalix::from_import(m, "qalixsdk.init.weight_setup", {"_apply_init"});
  qalix::def(m, "init_weights(layer, init)", &init_weights,
             "Fill the layer's `weight`, or else its `recurrent_weights`, in place with the\n"
             "initialiser specification `init` (a callable, (callable, kwargs) or\n"
             "(callable, args, kwargs)), without gradient tracking. Returns None.");
}
