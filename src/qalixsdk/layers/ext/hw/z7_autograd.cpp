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

// Hard-spike context.  detach_reset is kept as given: the extension takes its truth value.
void keep_settings(py::object& ctx, const py::object& surrogate_id, double surrogate_param,
                   const py::object& detach_reset, const py::object& threads) {
  ctx.attr("detach_reset") = detach_reset;
  ctx.attr("surrogate_id") = surrogate_id;
  ctx.attr("surrogate_param") = py::float_(surrogate_param);
  ctx.attr("threads") = threads;
}

// PL context: temperature, detach flag and block size, converted.
void keep_pl_settings(py::object& ctx, double temperature, const py::object& detach_reset,
                      const py::object& threads) {
  ctx.attr("temperature") = py::float_(temperature);
  ctx.attr("detach_reset") = py::bool_(truth(detach_reset));
  ctx.attr("threads") = py::int_(threads);
}

// The last three arguments of a PL backward operation.
py::tuple pl_scalars(const py::object& ctx) {
  return py::make_tuple(py::float_(ctx.attr("temperature")),
                        py::bool_(truth(ctx.attr("detach_reset"))), py::int_(ctx.attr("threads")));
}

// grad_z is optional for the PL backward operations: None stays None.
py::object grad_of_z(py::handle grad_z) {
  if (grad_z.is_none()) return py::none();
  return py::cast(grad_z.cast<at::Tensor>().contiguous().to(at::kFloat));
}

py::tuple nones(py::list head, size_t count) {
  for (size_t i = 0; i < count; ++i) head.append(py::none());
  return py::tuple(head);
}

}  // namespace

QALIX_MODULE(z7_autograd, m) {
  const Extension* ext = Extension::install(m, kZ7Ext);

  // ---------------------------------------------------------------- hard spikes
  qalix::Class ff = function_class(m, "AGradFF");
  ff.def_static(
        "forward(ctx, x, Vleak, surrogate_id, surrogate_param, detach_reset, threads)",
        [ext](py::object ctx, py::object x, py::object Vleak, py::object surrogate_id,
              py::object surrogate_param, py::object detach_reset, py::object threads) {
          const double param = to_double(surrogate_param);
          require_int(surrogate_id, "surrogate_id");
          require_int(threads, "threads");
          py::object lib = ext->get();
          auto out = unpack(lib.attr("forward_ff_binding")(x, Vleak, threads), 2);
          // The feed-forward backward works from the membrane trace alone.
          ctx.attr("save_for_backward")(x, Vleak, out[0]);
          keep_settings(ctx, surrogate_id, param, detach_reset, threads);
          return py::make_tuple(out[0], out[1]);
        },
        "", py::arg("ctx"), py::arg("x"), py::arg("Vleak"), py::arg("surrogate_id"),
        py::arg("surrogate_param"), py::arg("detach_reset"), py::arg("threads"))
      .def_static(
          "backward(ctx, grad_h, grad_y)",
          [ext](py::object ctx, py::object grad_h, py::object grad_y) {
            py::object lib = ext->get();
            auto s = unpack(ctx.attr("saved_tensors"), 3);  // x, Vleak, h
            const at::Tensor h = s[2].cast<at::Tensor>();
            const at::Tensor gh = grad_of_h(grad_h, h);
            const at::Tensor gy = grad_as_f32(grad_y, h);
            py::object grad_x = lib.attr("backward_ff_binding")(
                s[0], s[1], s[2], gh, gy, ctx.attr("surrogate_id"), ctx.attr("surrogate_param"),
                ctx.attr("detach_reset"), ctx.attr("threads"));
            return nones(py::list(py::make_tuple(grad_x)), 5);
          },
          "", py::arg("ctx"), py::arg("grad_h"), py::arg("grad_y"));

  qalix::Class rc = function_class(m, "AGradRC");
  rc.def_static(
        "forward(ctx, x, Vleak, surrogate_id, surrogate_param, detach_reset, threads, Q)",
        [ext](py::object ctx, py::object x, py::object Vleak, py::object surrogate_id,
              py::object surrogate_param, py::object detach_reset, py::object threads,
              py::object Q) {
          const double param = to_double(surrogate_param);
          require_int(surrogate_id, "surrogate_id");
          require_int(threads, "threads");
          py::object lib = ext->get();
          auto out = unpack(lib.attr("forward_rc_binding")(x, Vleak, Q, threads), 2);
          ctx.attr("save_for_backward")(x, Vleak, out[0], Q, out[1]);
          keep_settings(ctx, surrogate_id, param, detach_reset, threads);
          return py::make_tuple(out[0], out[1]);
        },
        "", py::arg("ctx"), py::arg("x"), py::arg("Vleak"), py::arg("surrogate_id"),
        py::arg("surrogate_param"), py::arg("detach_reset"), py::arg("threads"), py::arg("Q"))
      .def_static(
          "backward(ctx, grad_h, grad_y)",
          [ext](py::object ctx, py::object grad_h, py::object grad_y) {
            py::object lib = ext->get();
            auto s = unpack(ctx.attr("saved_tensors"), 5);  // x, Vleak, h, Q, y
            const at::Tensor h = s[2].cast<at::Tensor>();
            const at::Tensor gh = grad_of_h(grad_h, h);
            const at::Tensor gy = grad_as_f32(grad_y, h);
            // The extension takes Q right after Vleak.
            auto g = unpack(lib.attr("backward_rc_binding")(
                                s[0], s[1], s[3], s[2], s[4], gh, gy, ctx.attr("surrogate_id"),
                                ctx.attr("surrogate_param"), ctx.attr("detach_reset"),
                                ctx.attr("threads")),
                            2);  // grad_x, grad_Q
            return py::make_tuple(g[0], py::none(), py::none(), py::none(), py::none(),
                                  py::none(), g[1]);
          },
          "", py::arg("ctx"), py::arg("grad_h"), py::arg("grad_y"));

  for (const qalix::Class* cls : {&ff, &rc})
    annotate(*cls, "forward",
             {{"surrogate_id", int_type()}, {"surrogate_param", float_type()},
              {"detach_reset", bool_type()}, {"threads", int_type()}});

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
            auto s = unpack(ctx.attr("saved_tensors"), 7);
            const at::Tensor h = s[5].cast<at::Tensor>();
            const at::Tensor gh = grad_of_h(grad_h, h);
            const at::Tensor gy = grad_as_f32(grad_y, h);
            py::object gz = grad_of_z(grad_z);
            py::tuple k = pl_scalars(ctx);
            py::object grad_x = lib.attr("backward_ff_pl_binding")(
                s[0], s[1], s[2], s[3], s[4], s[5], s[6], gh, gy, gz, k[0], k[1], k[2]);
            return nones(py::list(py::make_tuple(grad_x)), 7);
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
            auto s = unpack(ctx.attr("saved_tensors"), 9);
            const at::Tensor h = s[6].cast<at::Tensor>();
            const at::Tensor gh = grad_of_h(grad_h, h);
            const at::Tensor gy = grad_as_f32(grad_y, h);
            py::object gz = grad_of_z(grad_z);
            py::tuple k = pl_scalars(ctx);
            auto g = unpack(lib.attr("backward_rc_pl_binding")(s[0], s[1], s[2], s[3], s[4], s[5],
                                                               s[6], s[7], s[8], gh, gy, gz, k[0],
                                                               k[1], k[2]),
                            2);  // grad_x, grad_Q
            return nones(py::list(py::make_tuple(g[0], py::none(), g[1])), 6);
          },
          "", py::arg("ctx"), py::arg("grad_h"), py::arg("grad_y"), py::arg("grad_z"));

  for (const qalix::Class* cls : {&ffpl, &rcpl})
    annotate(*cls, "forward",
             {{"temperature", float_type()}, {"detach_reset", bool_type()},
              {"threads", int_type()}});
}
