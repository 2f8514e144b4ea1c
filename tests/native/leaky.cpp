// The worked example of include/qalix/README.md, built as a test module.
#include "snn/layer_tools.h"
#include "qalix/tensor_args.h"

namespace py = pybind11;
using qalix::global;

namespace {

const qalix::Name kState("state"), kDecay("decay"), kStep("step");

// The class's own `step`, for the direct-call path of forward (set at import).
py::handle own_step;

// One step: state = state * decay + x.
at::Tensor step(py::handle self, const at::Tensor& x) {
  py::object state = qalix::get_attr(self, kState);
  at::Tensor s = state.is_none() ? at::zeros_like(x) : qalix::as_tensor(state, "state");
  s = at::addcmul(x, s, qalix::tensor_attr(self, kDecay));
  py::setattr(self, kState, py::cast(s));
  return s;
}

}  // namespace

QALIX_MODULE(leaky, m) {
  m.doc() = "A leaky integrator layer.";
  // Imports first, as a Python module would: these become module globals.
  qalix::import_as(m, "torch");
  qalix::from_import(m, "qalixsdk.utils.param_check", {"cast_to_tensor"});
  m.attr("DEFAULT_DECAY") = 0.9;

  qalix::Class cls(m, "Leaky", py::make_tuple(qalix::nn_module_class()),
                   "Leaky integrator of N channels.");
  py::object type = cls.type();
  cls.def("__init__(self, n: int, decay=DEFAULT_DECAY, *, learn=False)",
          [type](py::handle self, py::handle n, py::handle decay, bool learn) {
            qalix::call_super(type, self, "__init__");
            // Globals are read at call time: a test may rebind cast_to_tensor.
            py::object d = global("cast_to_tensor")(decay, n, "decay");
            py::setattr(self, kDecay, learn ? qalix::layers::parameter(d) : d);
            py::setattr(self, kState, py::none());
          },
          "Build the layer.")
      .def("step(self, x)", &step, "One step; returns the new state.")
      .def("forward(self, x)",
           [](py::handle self, const at::Tensor& x) -> py::object {
             // Our own step runs as C++; an override or a replacement is called.
             py::object fn = qalix::find_attr(self, kStep);
             if (qalix::is_own_method(fn, self, own_step)) return py::cast(step(self, x));
             return fn(py::cast(x));
           },
           "Same as step(x) unless step is overridden.")
      .def("reset(self)", [](py::handle self) { py::setattr(self, kState, py::none()); });
  own_step = cls.function("step").release();
}
