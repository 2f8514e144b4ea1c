// Pieces every neuron or synapse layer module needs: the topology test, the GPU check
// `_require_cuda`, the module's GPU placement constant, moves of weights that keep their
// parameter objects (also behind a parametrization), and the step state dictionary.
#pragma once

#include "qalix/native.h"
#include "snn/neuron_step.h"

#include <optional>

namespace qalix::layers {
namespace py = pybind11;

// `topology.upper() == upper` (an ASCII fast path for str, the object's own upper()
// otherwise, so a value without one raises its AttributeError).
bool topology_is(py::handle topology, const char* upper);
// KeyError "Supported layer_topology are FF and RC, passed <topology>" unless the
// upper-cased value is FF or RC.
void check_topology(py::handle topology);

// The body of a layer module's `_require_cuda(context)`: `context` must be exactly a str
// (TypeError naming it); RuntimeError "<context> requested GPU execution, but
// torch.cuda.is_available() is False." unless PyTorch reports a GPU, asked at every call.
void require_cuda(py::handle context);
// The calling module's own `_require_cuda`, looked up in its namespace at call time.
void require_cuda_here(const char* context);
// Binds `_require_cuda(context)` and `_GPU_DEVICE` ("cuda") in the module being defined.
void define_require_cuda(py::module_& m);

// Where "cuda" tensors go: the module's `_GPU_DEVICE`, read at every call (a test points
// it at "cpu" to run the GPU path on a host build of the kernels).
at::Device gpu_device();
// A layer's target_device string as a placement: "cuda" is gpu_device(), anything else
// the device it names.
at::Device placement(py::handle target_device);
// t moved to `device`, made contiguous and converted to float32, in this order.
at::Tensor to_f32(const at::Tensor& t, const at::Device& device);

// Moves of a module's tensors that keep the objects an optimizer may hold: a parameter
// keeps its identity (its data moves), a buffer is replaced by its moved copy.
void move_parameter(py::handle parameter, const at::Device& device);
void move_module_tensors(py::handle module, const at::Device& device);
// True when `name` of `module` carries a parametrization (torch.nn.utils.parametrize).
bool is_parametrized(py::handle module, const char* name);
// The weight `name` of `module` moved to `device`: the parameter itself, or, behind a
// parametrization, the parametrization's own tensors (its original and its parameters and
// buffers), whose computed result then follows.
void move_weight(py::handle module, const char* name, const at::Device& device);
// An attribute moved to `device` when it exists and is not None: a parameter keeps its
// identity (its data moves), any other tensor is replaced by its moved copy (a buffer stays
// a buffer); `f32`: a replaced tensor is also made contiguous float32.
void move_attr(py::handle module, const char* name, const at::Device& device, bool f32 = false);

// True for an nn.Parameter (or an instance of a subclass).
bool is_parameter(py::handle obj);
// nn.Parameter(data, requires_grad=requires_grad).
py::object parameter(py::handle data, bool requires_grad = true);

// The step state {"mem": zeros like x, "spk": zeros like x}.
py::dict zero_state(const at::Tensor& like);
// state["mem"], state["spk"] = mem, spk on the state object itself.
void update_state(py::handle state, py::handle mem, py::handle spk);

// ------------------------------------------------------------------ fused step

// `spike_grad` as the fused step knows it: an exact QuickSigmoid or ATan whose call would
// run nothing but the class's own forward (no module hook, no replaced forward, not
// tracing, no dispatch mode active) with a plain number as its parameter; otherwise nothing.
std::optional<snn::Surrogate> known_surrogate(py::handle spike_grad);
// A plain number, or a one-value tensor that needs no gradient (read while no dispatch mode
// or tracer is active), as a double.
std::optional<double> constant(py::handle value);

}  // namespace qalix::layers
