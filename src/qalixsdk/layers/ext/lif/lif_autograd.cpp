// Differentiable LIF kernels: one extension call per direction for a whole sequence.
// The extension (lif_kernels_hip or lif_kernels_cuda, beside this module) is imported on
// the first forward or backward, never at import.
#include "qalix/kernel_wrappers.h"

namespace py = pybind11;
using namespace qalix::wrappers;

namespace {

const ExtensionSpec kLifExt{
    "lif_ext",
    "_load_lif_ext",
    "lif_kernels_hip",
    "lif_kernels_cuda",
    "LIF GPU kernel requested but torch.cuda.is_available() is False.",
    "LIF GPU extension is not available. Compile lif_kernels_hip / lif_kernels_cuda first.",
};

const SavedTensors kSavedFF{"x", "A", "th", "h", "y"};
const SavedTensors kSavedRC{"x", "A", "th", "Q", "h", "y"};

// Forward of both functions: the binding's (h, y), saved with the inputs; detach_reset is
// kept as a bool.  Q is null for the feed-forward function.
py::tuple forward(const Extension* ext, const char* binding, const SavedTensors& saved,
                  py::handle ctx, py::handle x, py::handle A, py::handle th, py::handle Q,
                  py::handle surrogate_id, py::handle surrogate_param, py::handle detach_reset,
                  py::handle threads) {
  const double param = checked_surrogate_param(surrogate_id, surrogate_param, threads);
  py::object lib = ext->get();
  const auto hy = unpack(Q ? lib.attr(binding)(x, A, th, Q, threads) : lib.attr(binding)(x, A, th, threads), 2);
  saved.save(ctx, {{"x", x}, {"A", A}, {"th", th}, {"Q", Q}, {"h", hy[0]}, {"y", hy[1]}});
  keep_surrogate_settings(ctx, surrogate_id, param, py::bool_(truth(detach_reset)), threads);
  return py::make_tuple(hy[0], hy[1]);
}

}  // namespace

QALIX_MODULE(lif_autograd, m) {
  const Extension* ext = Extension::install(m, kLifExt);

  Class ff = function_class(m, "LIFGradFF");
  ff.def_static("forward(ctx, x, A, th, " QALIX_SURROGATE_PARAMS ")",
                [ext](py::handle ctx, py::handle x, py::handle A, py::handle th, py::handle id,
                      py::handle param, py::handle detach_reset, py::handle threads) {
                  return forward(ext, "forward_ff_binding", kSavedFF, ctx, x, A, th, py::handle(),
                                 id, param, detach_reset, threads);
                });
  ff.def_static("backward(ctx, grad_h, grad_y)",
                [ext, inputs = forward_inputs(ff)](py::handle ctx, py::handle grad_h, py::handle grad_y) {
                  py::object lib = ext->get();
                  const auto s = kSavedFF.load(ctx);
                  const Incoming g = incoming(s["h"], grad_h, grad_y);
                  const auto r = unpack(lib.attr("backward_ff_binding")(
                                            s["x"], s["A"], s["th"], s["h"], s["y"], g.h, g.y,
                                            *surrogate_settings(ctx)),
                                        3);
                  return gradients(inputs, {{"x", r[0]}, {"A", r[1]}, {"th", r[2]}});
                });

  Class rc = function_class(m, "LIFGradRC");
  rc.def_static("forward(ctx, x, A, th, Q, " QALIX_SURROGATE_PARAMS ")",
                [ext](py::handle ctx, py::handle x, py::handle A, py::handle th, py::handle Q,
                      py::handle id, py::handle param, py::handle detach_reset, py::handle threads) {
                  return forward(ext, "forward_rc_binding", kSavedRC, ctx, x, A, th, Q, id, param,
                                 detach_reset, threads);
                });
  rc.def_static("backward(ctx, grad_h, grad_y)",
                [ext, inputs = forward_inputs(rc)](py::handle ctx, py::handle grad_h, py::handle grad_y) {
                  py::object lib = ext->get();
                  const auto s = kSavedRC.load(ctx);
                  const Incoming g = incoming(s["h"], grad_h, grad_y);
                  const auto r = unpack(lib.attr("backward_rc_binding")(
                                            s["x"], s["A"], s["th"], s["Q"], s["h"], s["y"], g.h,
                                            g.y, *surrogate_settings(ctx)),
                                        4);  // grad_x, grad_Q, grad_A, grad_th
                  return gradients(inputs, {{"x", r[0]}, {"A", r[2]}, {"th", r[3]}, {"Q", r[1]}});
                });
}
