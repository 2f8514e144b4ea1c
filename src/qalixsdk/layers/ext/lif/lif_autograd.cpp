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

}  // namespace

QALIX_MODULE(lif_autograd, m) {
  const Extension* ext = Extension::install(m, kLifExt);

  qalix::Class ff = function_class(m, "LIFGradFF");
  ff.def_static(
        "forward(ctx, x, A, th, surrogate_id, surrogate_param, detach_reset, threads)",
        [ext](py::object ctx, py::object x, py::object A, py::object th, py::object surrogate_id,
              py::object surrogate_param, py::object detach_reset, py::object threads) {
          const double param = checked_surrogate_param(surrogate_id, surrogate_param, threads);
          py::object lib = ext->get();
          auto out = unpack(lib.attr("forward_ff_binding")(x, A, th, threads), 2);
          ctx.attr("save_for_backward")(x, A, th, out[0], out[1]);
          keep_surrogate_settings(ctx, surrogate_id, param, py::bool_(truth(detach_reset)),
                                  threads);
          return py::make_tuple(out[0], out[1]);
        },
        "", py::arg("ctx"), py::arg("x"), py::arg("A"), py::arg("th"), py::arg("surrogate_id"),
        py::arg("surrogate_param"), py::arg("detach_reset"), py::arg("threads"))
      .def_static(
          "backward(ctx, grad_h, grad_y)",
          [ext](py::object ctx, py::object grad_h, py::object grad_y) {
            py::object lib = ext->get();
            Saved s = saved_for_backward(ctx, 5, 3, grad_h, grad_y);  // x, A, th, h, y
            auto g = unpack(lib.attr("backward_ff_binding")(*s.all(), s.grad_h, s.grad_y,
                                                            *surrogate_settings(ctx)),
                            3);  // grad_x, grad_A, grad_th
            return with_nones({g[0], g[1], g[2]}, 4);
          },
          "", py::arg("ctx"), py::arg("grad_h"), py::arg("grad_y"));
  annotate_surrogate_forward(ff);

  qalix::Class rc = function_class(m, "LIFGradRC");
  rc.def_static(
        "forward(ctx, x, A, th, Q, surrogate_id, surrogate_param, detach_reset, threads)",
        [ext](py::object ctx, py::object x, py::object A, py::object th, py::object Q,
              py::object surrogate_id, py::object surrogate_param, py::object detach_reset,
              py::object threads) {
          const double param = checked_surrogate_param(surrogate_id, surrogate_param, threads);
          py::object lib = ext->get();
          auto out = unpack(lib.attr("forward_rc_binding")(x, A, th, Q, threads), 2);
          ctx.attr("save_for_backward")(x, A, th, Q, out[0], out[1]);
          keep_surrogate_settings(ctx, surrogate_id, param, py::bool_(truth(detach_reset)),
                                  threads);
          return py::make_tuple(out[0], out[1]);
        },
        "", py::arg("ctx"), py::arg("x"), py::arg("A"), py::arg("th"), py::arg("Q"),
        py::arg("surrogate_id"), py::arg("surrogate_param"), py::arg("detach_reset"),
        py::arg("threads"))
      .def_static(
          "backward(ctx, grad_h, grad_y)",
          [ext](py::object ctx, py::object grad_h, py::object grad_y) {
            py::object lib = ext->get();
            Saved s = saved_for_backward(ctx, 6, 4, grad_h, grad_y);  // x, A, th, Q, h, y
            auto g = unpack(lib.attr("backward_rc_binding")(*s.all(), s.grad_h, s.grad_y,
                                                            *surrogate_settings(ctx)),
                            4);  // grad_x, grad_Q, grad_A, grad_th
            // Every gradient at the position of its input: grad_Q moves to fourth place.
            return with_nones({g[0], g[2], g[3], g[1]}, 4);
          },
          "", py::arg("ctx"), py::arg("grad_h"), py::arg("grad_y"));
  annotate_surrogate_forward(rc);
}
