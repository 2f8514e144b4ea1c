// Differentiable LIF kernels: one extension call per direction for a whole sequence.
// The extension (lif_kernels_hip or lif_kernels_cuda, beside this module) is imported on
// the first forward or backward, never at import.
#include "snn/kernel_wrappers.h"

namespace py = pybind11;
using namespace qalix::wrappers;

namespace {

// Passed to Extension::install: the HIP and CUDA build names, then the errors for a machine
// without a GPU and for a build that cannot be loaded.
const ExtensionSpec kLifExt{
    "lif_ext",
    "_load_lif_ext",
    "lif_kernels_hip",
    "lif_kernels_cuda",
    "LIF GPU kernel requested but torch.cuda.is_available() is False.",
    "LIF GPU extension is not available. Compile lif_kernels_hip / lif_kernels_cuda first.",
};

// Both LIF backward bindings take the spikes y as well as the membrane h, so the feed-forward path
// saves y too.
const SavedTensors kSavedFF{"x", "A", "th", "h", "y"};
// Saved with Q ahead of h and y, the same order in which the recurrent backward hands them to the
// binding.
const SavedTensors kSavedRC{"x", "A", "th", "Q", "h", "y"};

}  // namespace

QALIX_MODULE(lif_autograd, m) {
  // One extension handle, captured by all four static methods below.
  const Extension* ext = Extension::install(m, kLifExt);

  Class ff = function_class(m, "LIFGradFF");
  // The forward arguments are x, A and th, followed by the surrogate parameters id, param,
  // detach_reset and threads.
  ff.def_static("forward(ctx, x, A, th, " QALIX_SURROGATE_PARAMS ")",
                [ext](py::handle ctx, py::handle x, py::handle A, py::handle th, py::handle id,
                       py::handle param, py::handle detach_reset, py::handle threads) {
                  return hard_spike_forward(*ext, "forward_ff_binding", kSavedFF, ctx,
                                            {{"x", x}, {"A", A}, {"th", th}}, id, param,
                                            detach_reset, threads);
                });
  ff.def_static("backward(ctx, grad_h, grad_y)",
                [ext, inputs = forward_inputs(ff)](py::handle ctx, py::handle grad_h,
                                                    py::handle grad_y) {
                  // backward_ff_binding returns grad_x, grad_A and grad_th in that order, and
                  // unpack requires exactly three results.
                  const auto r = unpack(hard_spike_backward(*ext, "backward_ff_binding", kSavedFF,
                                                            ctx, grad_h, grad_y,
                                                            {"x", "A", "th", "h", "y"}),
                                        3);
                  return gradients(inputs, {{"x", r[0]}, {"A", r[1]}, {"th", r[2]}});
                });

  Class rc = function_class(m, "LIFGradRC");
  // Q comes before the surrogate parameters here, whereas in AGradRC it comes after them.
  rc.def_static("forward(ctx, x, A, th, Q, " QALIX_SURROGATE_PARAMS ")",
                [ext](py::handle ctx, py::handle x, py::handle A, py::handle th, py::handle Q,
                       py::handle id, py::handle param, py::handle detach_reset,
                       py::handle threads) {
                  return hard_spike_forward(*ext, "forward_rc_binding", kSavedRC, ctx,
                                            {{"x", x}, {"A", A}, {"th", th}, {"Q", Q}}, id, param,
                                            detach_reset, threads);
                });
  rc.def_static("backward(ctx, grad_h, grad_y)",
                [ext, inputs = forward_inputs(rc)](py::handle ctx, py::handle grad_h,
                                                    py::handle grad_y) {
                  const auto r = unpack(hard_spike_backward(*ext, "backward_rc_binding", kSavedRC,
                                                            ctx, grad_h, grad_y,
                                                            {"x", "A", "th", "Q", "h", "y"}),
                                        4);  // grad_x, grad_Q, grad_A, grad_th
                  // The gradients are mapped by name. The binding's second result belongs to Q,
                  // and its third and fourth belong to A and th.
                  return gradients(inputs, {{"x", r[0]}, {"A", r[2]}, {"th", r[3]}, {"Q", r[1]}});
                });
}
