// Differentiable Z7v2 kernels: one extension call per direction for a whole sequence.
// The extension (z8_kernels_hip or z8_kernels_cuda, beside this module) is imported on
// the first forward or backward, never at import.
#include "qalix/kernel_wrappers.h"

namespace py = pybind11;
using namespace qalix::wrappers;

namespace {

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
const SavedTensors kSavedRC{"x", "Vleak", "Vt", "h", "Q", "y"};

}  // namespace

QALIX_MODULE(z8_autograd, m) {
  const Extension* ext = Extension::install(m, kZ8Ext);

  Class ff = function_class(m, "AGradFF");
  ff.def_static("forward(ctx, x, Vleak, Vt, " QALIX_SURROGATE_PARAMS ")",
                [ext](py::handle ctx, py::handle x, py::handle Vleak, py::handle Vt, py::handle id,
                      py::handle param, py::handle detach_reset, py::handle threads) {
                  const double p = checked_surrogate_param(id, param, threads);
                  py::object lib = ext->get();
                  const auto hy = unpack(lib.attr("forward_ff_binding")(x, Vleak, Vt, threads), 2);
                  kSavedFF.save(ctx, {{"x", x}, {"Vleak", Vleak}, {"Vt", Vt}, {"h", hy[0]}});
                  keep_surrogate_settings(ctx, id, p, py::bool_(truth(detach_reset)), threads);
                  return py::make_tuple(hy[0], hy[1]);
                });
  ff.def_static("backward(ctx, grad_h, grad_y)",
                [ext, inputs = forward_inputs(ff)](py::handle ctx, py::handle grad_h, py::handle grad_y) {
                  py::object lib = ext->get();
                  const auto s = kSavedFF.load(ctx);
                  const Incoming g = incoming(s["h"], grad_h, grad_y);
                  py::object grad_x = lib.attr("backward_ff_binding")(
                      s["x"], s["Vleak"], s["Vt"], s["h"], g.h, g.y, *surrogate_settings(ctx));
                  return gradients(inputs, {{"x", grad_x}});
                });

  Class rc = function_class(m, "AGradRC");
  rc.def_static("forward(ctx, x, Vleak, Vt, " QALIX_SURROGATE_PARAMS ", Q)",
                [ext](py::handle ctx, py::handle x, py::handle Vleak, py::handle Vt, py::handle id,
                      py::handle param, py::handle detach_reset, py::handle threads, py::handle Q) {
                  const double p = checked_surrogate_param(id, param, threads);
                  py::object lib = ext->get();
                  const auto hy = unpack(lib.attr("forward_rc_binding")(x, Vleak, Vt, Q, threads), 2);
                  kSavedRC.save(ctx, {{"x", x}, {"Vleak", Vleak}, {"Vt", Vt}, {"h", hy[0]},
                                      {"Q", Q}, {"y", hy[1]}});
                  keep_surrogate_settings(ctx, id, p, py::bool_(truth(detach_reset)), threads);
                  return py::make_tuple(hy[0], hy[1]);
                });
  rc.def_static("backward(ctx, grad_h, grad_y)",
                [ext, inputs = forward_inputs(rc)](py::handle ctx, py::handle grad_h, py::handle grad_y) {
                  py::object lib = ext->get();
                  const auto s = kSavedRC.load(ctx);
                  const Incoming g = incoming(s["h"], grad_h, grad_y);
                  const auto r = unpack(lib.attr("backward_rc_binding")(
                                            s["x"], s["Vleak"], s["Vt"], s["Q"], s["h"], s["y"],
                                            g.h, g.y, *surrogate_settings(ctx)),
                                        2);  // grad_x, grad_Q
                  return gradients(inputs, {{"x", r[0]}, {"Q", r[1]}});
                });
}
