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

}  // namespace

QALIX_MODULE(z8_autograd, m) {
  const Extension* ext = Extension::install(m, kZ8Ext);

  qalix::Class ff = function_class(m, "AGradFF");
  ff.def_static(
        "forward(ctx, x, Vleak, Vt, surrogate_id, surrogate_param, detach_reset, threads)",
        [ext](py::object ctx, py::object x, py::object Vleak, py::object Vt,
              py::object surrogate_id, py::object surrogate_param, py::object detach_reset,
              py::object threads) {
          const double param = checked_surrogate_param(surrogate_id, surrogate_param, threads);
          py::object lib = ext->get();
          auto out = unpack(lib.attr("forward_ff_binding")(x, Vleak, Vt, threads), 2);
          // The feed-forward backward works from the membrane trace alone.
          ctx.attr("save_for_backward")(x, Vleak, Vt, out[0]);
          keep_surrogate_settings(ctx, surrogate_id, param, py::bool_(truth(detach_reset)),
                                  threads);
          return py::make_tuple(out[0], out[1]);
        },
        "", py::arg("ctx"), py::arg("x"), py::arg("Vleak"), py::arg("Vt"),
        py::arg("surrogate_id"), py::arg("surrogate_param"), py::arg("detach_reset"),
        py::arg("threads"))
      .def_static(
          "backward(ctx, grad_h, grad_y)",
          [ext](py::object ctx, py::object grad_h, py::object grad_y) {
            py::object lib = ext->get();
            Saved s = saved_for_backward(ctx, 4, 3, grad_h, grad_y);  // x, Vleak, Vt, h
            py::object grad_x = lib.attr("backward_ff_binding")(*s.all(), s.grad_h, s.grad_y,
                                                                *surrogate_settings(ctx));
            return with_nones({grad_x}, 6);
          },
          "", py::arg("ctx"), py::arg("grad_h"), py::arg("grad_y"));
  annotate_surrogate_forward(ff);

  qalix::Class rc = function_class(m, "AGradRC");
  rc.def_static(
        "forward(ctx, x, Vleak, Vt, surrogate_id, surrogate_param, detach_reset, threads, Q)",
        [ext](py::object ctx, py::object x, py::object Vleak, py::object Vt,
              py::object surrogate_id, py::object surrogate_param, py::object detach_reset,
              py::object threads, py::object Q) {
          const double param = checked_surrogate_param(surrogate_id, surrogate_param, threads);
          py::object lib = ext->get();
          auto out = unpack(lib.attr("forward_rc_binding")(x, Vleak, Vt, Q, threads), 2);
          ctx.attr("save_for_backward")(x, Vleak, Vt, out[0], Q, out[1]);
          keep_surrogate_settings(ctx, surrogate_id, param, py::bool_(truth(detach_reset)),
                                  threads);
          return py::make_tuple(out[0], out[1]);
        },
        "", py::arg("ctx"), py::arg("x"), py::arg("Vleak"), py::arg("Vt"),
        py::arg("surrogate_id"), py::arg("surrogate_param"), py::arg("detach_reset"),
        py::arg("threads"), py::arg("Q"))
      .def_static(
          "backward(ctx, grad_h, grad_y)",
          [ext](py::object ctx, py::object grad_h, py::object grad_y) {
            py::object lib = ext->get();
            Saved s = saved_for_backward(ctx, 6, 3, grad_h, grad_y);  // x, Vleak, Vt, h, Q, y
            // The extension takes Q right after Vt.
            auto g = unpack(lib.attr("backward_rc_binding")(s.t[0], s.t[1], s.t[2], s.t[4],
                                                            s.t[3], s.t[5], s.grad_h, s.grad_y,
                                                            *surrogate_settings(ctx)),
                            2);  // grad_x, grad_Q
            return py::make_tuple(g[0], py::none(), py::none(), py::none(), py::none(),
                                  py::none(), py::none(), g[1]);
          },
          "", py::arg("ctx"), py::arg("grad_h"), py::arg("grad_y"));
  annotate_surrogate_forward(rc);
}
