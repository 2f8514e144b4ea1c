// Differentiable Z7v1 kernels, hard spikes (AGradFF, AGradRC) and soft PL spikes
// (AGradFFPL, AGradRCPL): one extension call per direction for a whole sequence.
// The extension (z7_kernels_hip or z7_kernels_cuda, beside this module) is imported on
// the first forward or backward, never at import.
#include "qalix/kernel_wrappers.h"

namespace py = pybind11;
using namespace qalix::wrappers;

namespace {

const ExtensionSpec kZ7Ext{
    "hw_ext",
    "_load_hw_ext",
    "z7_kernels_hip",
    "z7_kernels_cuda",
    "Z7 GPU kernel requested but torch.cuda.is_available() is False.",
    "Z7 GPU extension is not available. Compile z7_kernels_hip / z7_kernels_cuda first.",
};

// PL context: temperature, detach flag and block size, converted.
void keep_pl_settings(py::object& ctx, double temperature, const py::object& detach_reset,
                      const py::object& threads) {
  ctx.attr("temperature") = py::float_(temperature);
  ctx.attr("detach_reset") = py::bool_(truth(detach_reset));
  ctx.attr("threads") = py::int_(threads);
}

// The last four arguments of a PL backward operation: grad_z, which is optional (None stays
// None), then the kept temperature, detach flag and block size.
py::tuple pl_tail(py::handle grad_z, const py::object& ctx) {
  py::object gz = py::none();
  if (!grad_z.is_none()) gz = py::cast(grad_z.cast<at::Tensor>().contiguous().to(at::kFloat));
  return py::make_tuple(gz, py::float_(ctx.attr("temperature")),
                        py::bool_(truth(ctx.attr("detach_reset"))), py::int_(ctx.attr("threads")));
}

}  // namespace

QALIX_MODULE(z7_autograd, m) {
  const Extension* ext = Extension::install(m, kZ7Ext);

  // ---------------------------------------------------------------- hard spikes
  // detach_reset is kept as given: the extension takes its truth value.
  qalix::Class ff = function_class(m, "AGradFF");
  ff.def_static(
        "forward(ctx, x, Vleak, surrogate_id, surrogate_param, detach_reset, threads)",
        [ext](py::object ctx, py::object x, py::object Vleak, py::object surrogate_id,
              py::object surrogate_param, py::object detach_reset, py::object threads) {
          const double param = checked_surrogate_param(surrogate_id, surrogate_param, threads);
          py::object lib = ext->get();
          auto out = unpack(lib.attr("forward_ff_binding")(x, Vleak, threads), 2);
          // The feed-forward backward works from the membrane trace alone.
          ctx.attr("save_for_backward")(x, Vleak, out[0]);
          keep_surrogate_settings(ctx, surrogate_id, param, detach_reset, threads);
          return py::make_tuple(out[0], out[1]);
        },
        "", py::arg("ctx"), py::arg("x"), py::arg("Vleak"), py::arg("surrogate_id"),
        py::arg("surrogate_param"), py::arg("detach_reset"), py::arg("threads"))
      .def_static(
          "backward(ctx, grad_h, grad_y)",
          [ext](py::object ctx, py::object grad_h, py::object grad_y) {
            py::object lib = ext->get();
            Saved s = saved_for_backward(ctx, 3, 2, grad_h, grad_y);  // x, Vleak, h
            py::object grad_x = lib.attr("backward_ff_binding")(*s.all(), s.grad_h, s.grad_y,
                                                                *surrogate_settings(ctx));
            return with_nones({grad_x}, 5);
          },
          "", py::arg("ctx"), py::arg("grad_h"), py::arg("grad_y"));
  annotate_surrogate_forward(ff);

  qalix::Class rc = function_class(m, "AGradRC");
  rc.def_static(
        "forward(ctx, x, Vleak, surrogate_id, surrogate_param, detach_reset, threads, Q)",
        [ext](py::object ctx, py::object x, py::object Vleak, py::object surrogate_id,
              py::object surrogate_param, py::object detach_reset, py::object threads,
              py::object Q) {
          const double param = checked_surrogate_param(surrogate_id, surrogate_param, threads);
          py::object lib = ext->get();
          auto out = unpack(lib.attr("forward_rc_binding")(x, Vleak, Q, threads), 2);
          ctx.attr("save_for_backward")(x, Vleak, out[0], Q, out[1]);
          keep_surrogate_settings(ctx, surrogate_id, param, detach_reset, threads);
          return py::make_tuple(out[0], out[1]);
        },
        "", py::arg("ctx"), py::arg("x"), py::arg("Vleak"), py::arg("surrogate_id"),
        py::arg("surrogate_param"), py::arg("detach_reset"), py::arg("threads"), py::arg("Q"))
      .def_static(
          "backward(ctx, grad_h, grad_y)",
          [ext](py::object ctx, py::object grad_h, py::object grad_y) {
            py::object lib = ext->get();
            Saved s = saved_for_backward(ctx, 5, 2, grad_h, grad_y);  // x, Vleak, h, Q, y
            // The extension takes Q right after Vleak.
            auto g = unpack(lib.attr("backward_rc_binding")(s.t[0], s.t[1], s.t[3], s.t[2],
                                                            s.t[4], s.grad_h, s.grad_y,
                                                            *surrogate_settings(ctx)),
                            2);  // grad_x, grad_Q
            return py::make_tuple(g[0], py::none(), py::none(), py::none(), py::none(),
                                  py::none(), g[1]);
          },
          "", py::arg("ctx"), py::arg("grad_h"), py::arg("grad_y"));
  annotate_surrogate_forward(rc);

  // ---------------------------------------------------------------- soft PL spikes
  qalix::Class ffpl = function_class(m, "AGradFFPL");
  ffpl.def_static(
          "forward(ctx, x, Vleak, slope0, slopesK, knots, temperature, detach_reset, threads)",
          [ext](py::object ctx, py::object x, py::object Vleak, py::object slope0,
                py::object slopesK, py::object knots, py::object temperature,
                py::object detach_reset, py::object threads) {
            const double temp = to_double(temperature);
            require_int(threads, "threads");
            py::object lib = ext->get();
            auto out = unpack(lib.attr("forward_ff_pl_binding")(x, Vleak, slope0, slopesK, knots,
                                                                py::float_(temp), threads),
                              3);  // h, y, z
            ctx.attr("save_for_backward")(x, Vleak, slope0, slopesK, knots, out[0], out[2]);
            keep_pl_settings(ctx, temp, detach_reset, threads);
            return py::make_tuple(out[0], out[1], out[2]);
          },
          "", py::arg("ctx"), py::arg("x"), py::arg("Vleak"), py::arg("slope0"),
          py::arg("slopesK"), py::arg("knots"), py::arg("temperature"), py::arg("detach_reset"),
          py::arg("threads"))
      .def_static(
          "backward(ctx, grad_h, grad_y, grad_z)",
          [ext](py::object ctx, py::object grad_h, py::object grad_y, py::object grad_z) {
            py::object lib = ext->get();
            // x, Vleak, slope0, slopesK, knots, h, z
            Saved s = saved_for_backward(ctx, 7, 5, grad_h, grad_y);
            py::object grad_x = lib.attr("backward_ff_pl_binding")(*s.all(), s.grad_h, s.grad_y,
                                                                   *pl_tail(grad_z, ctx));
            return with_nones({grad_x}, 7);
          },
          "", py::arg("ctx"), py::arg("grad_h"), py::arg("grad_y"), py::arg("grad_z"));

  qalix::Class rcpl = function_class(m, "AGradRCPL");
  rcpl.def_static(
          "forward(ctx, x, Vleak, Q, slope0, slopesK, knots, temperature, detach_reset, threads)",
          [ext](py::object ctx, py::object x, py::object Vleak, py::object Q, py::object slope0,
                py::object slopesK, py::object knots, py::object temperature,
                py::object detach_reset, py::object threads) {
            const double temp = to_double(temperature);
            require_int(threads, "threads");
            py::object lib = ext->get();
            auto out = unpack(lib.attr("forward_rc_pl_binding")(x, Vleak, Q, slope0, slopesK,
                                                                knots, py::float_(temp), threads),
                              3);  // h, y, z
            ctx.attr("save_for_backward")(x, Vleak, Q, slope0, slopesK, knots, out[0], out[1],
                                          out[2]);
            keep_pl_settings(ctx, temp, detach_reset, threads);
            return py::make_tuple(out[0], out[1], out[2]);
          },
          "", py::arg("ctx"), py::arg("x"), py::arg("Vleak"), py::arg("Q"), py::arg("slope0"),
          py::arg("slopesK"), py::arg("knots"), py::arg("temperature"), py::arg("detach_reset"),
          py::arg("threads"))
      .def_static(
          "backward(ctx, grad_h, grad_y, grad_z)",
          [ext](py::object ctx, py::object grad_h, py::object grad_y, py::object grad_z) {
            py::object lib = ext->get();
            // x, Vleak, Q, slope0, slopesK, knots, h, y, z
            Saved s = saved_for_backward(ctx, 9, 6, grad_h, grad_y);
            auto g = unpack(lib.attr("backward_rc_pl_binding")(*s.all(), s.grad_h, s.grad_y,
                                                               *pl_tail(grad_z, ctx)),
                            2);  // grad_x, grad_Q
            return with_nones({g[0], py::none(), g[1]}, 6);
          },
          "", py::arg("ctx"), py::arg("grad_h"), py::arg("grad_y"), py::arg("grad_z"));

  for (const qalix::Class* cls : {&ffpl, &rcpl})
    annotate(*cls, "forward",
             {{"temperature", float_type()}, {"detach_reset", bool_type()},
              {"threads", int_type()}});
}
