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

// Backward context shared by both functions: surrogate pair, detach flag, block size.
void keep_settings(py::object& ctx, const py::object& surrogate_id, double surrogate_param,
                   const py::object& detach_reset, const py::object& threads) {
  ctx.attr("surrogate_id") = surrogate_id;
  ctx.attr("surrogate_param") = py::float_(surrogate_param);
  ctx.attr("detach_reset") = py::bool_(truth(detach_reset));
  ctx.attr("threads") = threads;
}

}  // namespace

QALIX_MODULE(lif_autograd, m) {
  const Extension* ext = Extension::install(m, kLifExt);

  qalix::Class ff = function_class(m, "LIFGradFF");
  ff.def_static(
        "forward(ctx, x, A, th, surrogate_id, surrogate_param, detach_reset, threads)",
        [ext](py::object ctx, py::object x, py::object A, py::object th, py::object surrogate_id,
              py::object surrogate_param, py::object detach_reset, py::object threads) {
          const double param = to_double(surrogate_param);
          require_int(surrogate_id, "surrogate_id");
          require_int(threads, "threads");
          py::object lib = ext->get();
          auto out = unpack(lib.attr("forward_ff_binding")(x, A, th, threads), 2);
          ctx.attr("save_for_backward")(x, A, th, out[0], out[1]);
          keep_settings(ctx, surrogate_id, param, detach_reset, threads);
          return py::make_tuple(out[0], out[1]);
        },
        "", py::arg("ctx"), py::arg("x"), py::arg("A"), py::arg("th"), py::arg("surrogate_id"),
        py::arg("surrogate_param"), py::arg("detach_reset"), py::arg("threads"))
      .def_static(
          "backward(ctx, grad_h, grad_y)",
          [ext](py::object ctx, py::object grad_h, py::object grad_y) {
            py::object lib = ext->get();
            auto s = unpack(ctx.attr("saved_tensors"), 5);  // x, A, th, h, y
            const at::Tensor h = s[3].cast<at::Tensor>();
            const at::Tensor gh = grad_of_h(grad_h, h);
            const at::Tensor gy = grad_as_f32(grad_y, h);
            auto g = unpack(lib.attr("backward_ff_binding")(
                                s[0], s[1], s[2], s[3], s[4], gh, gy, ctx.attr("surrogate_id"),
                                ctx.attr("surrogate_param"), ctx.attr("detach_reset"),
                                ctx.attr("threads")),
                            3);  // grad_x, grad_A, grad_th
            return py::make_tuple(g[0], g[1], g[2], py::none(), py::none(), py::none(),
                                  py::none());
          },
          "", py::arg("ctx"), py::arg("grad_h"), py::arg("grad_y"));

  qalix::Class rc = function_class(m, "LIFGradRC");
  rc.def_static(
        "forward(ctx, x, A, th, Q, surrogate_id, surrogate_param, detach_reset, threads)",
        [ext](py::object ctx, py::object x, py::object A, py::object th, py::object Q,
              py::object surrogate_id, py::object surrogate_param, py::object detach_reset,
              py::object threads) {
          const double param = to_double(surrogate_param);
          require_int(surrogate_id, "surrogate_id");
          require_int(threads, "threads");
          py::object lib = ext->get();
          auto out = unpack(lib.attr("forward_rc_binding")(x, A, th, Q, threads), 2);
          ctx.attr("save_for_backward")(x, A, th, Q, out[0], out[1]);
          keep_settings(ctx, surrogate_id, param, detach_reset, threads);
          return py::make_tuple(out[0], out[1]);
        },
        "", py::arg("ctx"), py::arg("x"), py::arg("A"), py::arg("th"), py::arg("Q"),
        py::arg("surrogate_id"), py::arg("surrogate_param"), py::arg("detach_reset"),
        py::arg("threads"))
      .def_static(
          "backward(ctx, grad_h, grad_y)",
          [ext](py::object ctx, py::object grad_h, py::object grad_y) {
            py::object lib = ext->get();
            auto s = unpack(ctx.attr("saved_tensors"), 6);  // x, A, th, Q, h, y
            const at::Tensor h = s[4].cast<at::Tensor>();
            const at::Tensor gh = grad_of_h(grad_h, h);
            const at::Tensor gy = grad_as_f32(grad_y, h);
            auto g = unpack(lib.attr("backward_rc_binding")(
                                s[0], s[1], s[2], s[3], s[4], s[5], gh, gy,
                                ctx.attr("surrogate_id"), ctx.attr("surrogate_param"),
                                ctx.attr("detach_reset"), ctx.attr("threads")),
                            4);  // grad_x, grad_Q, grad_A, grad_th
            // Every gradient at the position of its input: grad_Q moves to fourth place.
            return py::make_tuple(g[0], g[2], g[3], g[1], py::none(), py::none(), py::none(),
                                  py::none());
          },
          "", py::arg("ctx"), py::arg("grad_h"), py::arg("grad_y"));

  for (const qalix::Class* cls : {&ff, &rc})
    annotate(*cls, "forward",
             {{"surrogate_id", int_type()}, {"surrogate_param", float_type()},
              {"detach_reset", bool_type()}, {"threads", int_type()}});
}
