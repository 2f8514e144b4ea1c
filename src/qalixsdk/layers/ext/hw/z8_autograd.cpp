// Differentiable Z7v2 kernels: one extension call per direction for a whole sequence.
// The extension (z8_kernels_hip or z8_kernels_cuda, beside this module) is imported on
// the first forward or backward, never at import.
#include "snn/kernel_wrappers.h"

namespace py = pybind11;
using namespace qalix::wrappers;

namespace {

// Passed to Extension::install below: the names of the HIP and CUDA builds of the kernels, then
// the error texts for a machine without a GPU and for a build that cannot be loaded.
const ExtensionSpec kZ8Ext{
    "hw_ext",
    "_load_hw_ext",
    "z8_kernels_hip",
    "z8_kernels_cuda",
    "Z7v2 GPU kernel requested but torch.cuda.is_available() is False.",
    "Z7v2 GPU extension is not available. Compile z8_kernels_hip / z8_kernels_cuda first.",
};

// The feed-forward backward works from the membrane trace alone.
const SavedTensors kSavedFF{"x", "Vleak", "Vt", "h"};
// The recurrent path also keeps Q and the spike sequence y. Its backward lists them to the binding
// as x, Vleak, Vt, Q, h, y, which is not the order they are saved in here.
const SavedTensors kSavedRC{"x", "Vleak", "Vt", "h", "Q", "y"};

}  // namespace

QALIX_MODULE(z8_autograd, m) {
  // Installed once. The four static methods below all capture this one pointer, so they share a
  // single extension handle.
  const Extension* ext = Extension::install(m, kZ8Ext);

  Class ff = function_class(m, "AGradFF");
  // After Vt the lambda takes id, param, detach_reset and threads, so QALIX_SURROGATE_PARAMS must
  // spell those four parameters in this order.
  ff.def_static("forward(ctx, x, Vleak, Vt, " QALIX_SURROGATE_PARAMS ")",
                [ext](py::handle ctx, py::handle x, py::handle Vleak, py::handle Vt,
                       py::handle id, py::handle param, py::handle detach_reset,
                       py::handle threads) {
                  return hard_spike_forward(*ext, "forward_ff_binding", kSavedFF, ctx,
                                            {{"x", x}, {"Vleak", Vleak}, {"Vt", Vt}}, id, param,
                                            detach_reset, threads);
                });
  // Receives one gradient for each forward output: the membrane h and the spikes y.
  ff.def_static("backward(ctx, grad_h, grad_y)",
                [ext, inputs = forward_inputs(ff)](py::handle ctx, py::handle grad_h,
                                                    py::handle grad_y) {
                  // The feed-forward binding returns a single tensor, the gradient of x.
                  const py::object grad_x = hard_spike_backward(
                      *ext, "backward_ff_binding", kSavedFF, ctx, grad_h, grad_y,
                      {"x", "Vleak", "Vt", "h"});
                  // Only x is named. forward_inputs(ff) gives the full forward argument list that
                  // the result is laid out against, so Vleak, Vt and the surrogate arguments are
                  // left out here.
                  return gradients(inputs, {{"x", grad_x}});
                });

  Class rc = function_class(m, "AGradRC");
  // Unlike LIFGradRC, Q comes after the surrogate parameters, as the last forward argument.
  rc.def_static("forward(ctx, x, Vleak, Vt, " QALIX_SURROGATE_PARAMS ", Q)",
                [ext](py::handle ctx, py::handle x, py::handle Vleak, py::handle Vt,
                       py::handle id, py::handle param, py::handle detach_reset,
                       py::handle threads, py::handle Q) {
                  return hard_spike_forward(*ext, "forward_rc_binding", kSavedRC, ctx,
                                            {{"x", x}, {"Vleak", Vleak}, {"Vt", Vt}, {"Q", Q}}, id,
                                            param, detach_reset, threads);
                });
  rc.def_static("backward(ctx, grad_h, grad_y)",
                [ext, inputs = forward_inputs(rc)](py::handle ctx, py::handle grad_h,
                                                    py::handle grad_y) {
                  // unpack insists on exactly two results from the recurrent binding.
                  const auto r = unpack(hard_spike_backward(*ext, "backward_rc_binding", kSavedRC,
                                                            ctx, grad_h, grad_y,
                                                            {"x", "Vleak", "Vt", "Q", "h", "y"}),
                                        2);  // grad_x, grad_Q
                  // The gradients are matched by name, so grad_Q reaches Q even though Q is the
                  // last forward argument.
                  return gradients(inputs, {{"x", r[0]}, {"Q", r[1]}});
                });
}
