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

// The feed-forward backward works from the membrane trace alone.
const SavedTensors kSavedFF{"x", "Vleak", "h"};
const SavedTensors kSavedRC{"x", "Vleak", "h", "Q", "y"};
const SavedTensors kSavedFFPL{"x", "Vleak", "slope0", "slopesK", "knots", "h", "z"};
const SavedTensors kSavedRCPL{"x", "Vleak", "Q", "slope0", "slopesK", "knots", "h", "y", "z"};

// PL context: temperature, detach flag and block size, converted.
void keep_pl_settings(py::handle ctx, double temperature, py::handle detach_reset,
                      py::handle threads) {
  ctx.attr("temperature") = py::float_(temperature);
  ctx.attr("detach_reset") = py::bool_(truth(detach_reset));
  ctx.attr("threads") = py::int_(py::reinterpret_borrow<py::object>(threads));
}

// The last four arguments of a PL backward operation: grad_z, which is optional (None stays
// None), then the kept temperature, detach flag and block size.
py::tuple pl_tail(py::handle grad_z, py::handle ctx) {
  py::object gz = py::none();
  if (!grad_z.is_none()) gz = py::cast(as_tensor(grad_z, "grad_z").contiguous().to(at::kFloat));
  return py::make_tuple(gz, py::float_(ctx.attr("temperature")),
                        py::bool_(truth(ctx.attr("detach_reset"))), py::int_(ctx.attr("threads")));
}

// The plain checks of a PL forward: the temperature's float conversion, threads as an int.
double checked_temperature(py::handle temperature, py::handle threads) {
  const double temp = as_double(temperature);
  require_int(threads, "threads");
  return temp;
}

#define QALIX_PL_PARAMS "temperature: float, detach_reset: bool, threads: int"

}  // namespace

QALIX_MODULE(z7_autograd, m) {
  const Extension* ext = Extension::install(m, kZ7Ext);

  // ---------------------------------------------------------------- hard spikes
  // detach_reset is kept as given: the extension takes its truth value.
  Class ff = function_class(m, "AGradFF");
  ff.def_static("forward(ctx, x, Vleak, " QALIX_SURROGATE_PARAMS ")",
                [ext](py::handle ctx, py::handle x, py::handle Vleak, py::handle id,
                      py::handle param, py::handle detach_reset, py::handle threads) {
                  const double p = checked_surrogate_param(id, param, threads);
                  py::object lib = ext->get();
                  const auto hy = unpack(lib.attr("forward_ff_binding")(x, Vleak, threads), 2);
                  kSavedFF.save(ctx, {{"x", x}, {"Vleak", Vleak}, {"h", hy[0]}});
                  keep_surrogate_settings(ctx, id, p, detach_reset, threads);
                  return py::make_tuple(hy[0], hy[1]);
                });
  ff.def_static("backward(ctx, grad_h, grad_y)",
                [ext, inputs = forward_inputs(ff)](py::handle ctx, py::handle grad_h, py::handle grad_y) {
                  py::object lib = ext->get();
                  const auto s = kSavedFF.load(ctx);
                  const Incoming g = incoming(s["h"], grad_h, grad_y);
                  py::object grad_x = lib.attr("backward_ff_binding")(
                      s["x"], s["Vleak"], s["h"], g.h, g.y, *surrogate_settings(ctx));
                  return gradients(inputs, {{"x", grad_x}});
                });

  Class rc = function_class(m, "AGradRC");
  rc.def_static("forward(ctx, x, Vleak, " QALIX_SURROGATE_PARAMS ", Q)",
                [ext](py::handle ctx, py::handle x, py::handle Vleak, py::handle id,
                      py::handle param, py::handle detach_reset, py::handle threads, py::handle Q) {
                  const double p = checked_surrogate_param(id, param, threads);
                  py::object lib = ext->get();
                  const auto hy = unpack(lib.attr("forward_rc_binding")(x, Vleak, Q, threads), 2);
                  kSavedRC.save(ctx, {{"x", x}, {"Vleak", Vleak}, {"h", hy[0]}, {"Q", Q}, {"y", hy[1]}});
                  keep_surrogate_settings(ctx, id, p, detach_reset, threads);
                  return py::make_tuple(hy[0], hy[1]);
                });
  rc.def_static("backward(ctx, grad_h, grad_y)",
                [ext, inputs = forward_inputs(rc)](py::handle ctx, py::handle grad_h, py::handle grad_y) {
                  py::object lib = ext->get();
                  const auto s = kSavedRC.load(ctx);
                  const Incoming g = incoming(s["h"], grad_h, grad_y);
                  const auto r = unpack(lib.attr("backward_rc_binding")(
                                            s["x"], s["Vleak"], s["Q"], s["h"], s["y"], g.h, g.y,
                                            *surrogate_settings(ctx)),
                                        2);  // grad_x, grad_Q
                  return gradients(inputs, {{"x", r[0]}, {"Q", r[1]}});
                });

  // ---------------------------------------------------------------- soft PL spikes
  Class ffpl = function_class(m, "AGradFFPL");
  ffpl.def_static(
      "forward(ctx, x, Vleak, slope0, slopesK, knots, " QALIX_PL_PARAMS ")",
      [ext](py::handle ctx, py::handle x, py::handle Vleak, py::handle slope0, py::handle slopesK,
            py::handle knots, py::handle temperature, py::handle detach_reset, py::handle threads) {
        const double temp = checked_temperature(temperature, threads);
        py::object lib = ext->get();
        const auto hyz = unpack(lib.attr("forward_ff_pl_binding")(x, Vleak, slope0, slopesK, knots,
                                                                 py::float_(temp), threads),
                                3);
        kSavedFFPL.save(ctx, {{"x", x}, {"Vleak", Vleak}, {"slope0", slope0}, {"slopesK", slopesK},
                              {"knots", knots}, {"h", hyz[0]}, {"z", hyz[2]}});
        keep_pl_settings(ctx, temp, detach_reset, threads);
        return py::make_tuple(hyz[0], hyz[1], hyz[2]);
      });
  ffpl.def_static(
      "backward(ctx, grad_h, grad_y, grad_z)",
      [ext, inputs = forward_inputs(ffpl)](py::handle ctx, py::handle grad_h, py::handle grad_y,
                                           py::handle grad_z) {
        py::object lib = ext->get();
        const auto s = kSavedFFPL.load(ctx);
        const Incoming g = incoming(s["h"], grad_h, grad_y);
        py::object grad_x = lib.attr("backward_ff_pl_binding")(
            s["x"], s["Vleak"], s["slope0"], s["slopesK"], s["knots"], s["h"], s["z"], g.h, g.y,
            *pl_tail(grad_z, ctx));
        return gradients(inputs, {{"x", grad_x}});
      });

  Class rcpl = function_class(m, "AGradRCPL");
  rcpl.def_static(
      "forward(ctx, x, Vleak, Q, slope0, slopesK, knots, " QALIX_PL_PARAMS ")",
      [ext](py::handle ctx, py::handle x, py::handle Vleak, py::handle Q, py::handle slope0,
            py::handle slopesK, py::handle knots, py::handle temperature, py::handle detach_reset,
            py::handle threads) {
        const double temp = checked_temperature(temperature, threads);
        py::object lib = ext->get();
        const auto hyz = unpack(lib.attr("forward_rc_pl_binding")(x, Vleak, Q, slope0, slopesK,
                                                                 knots, py::float_(temp), threads),
                                3);
        kSavedRCPL.save(ctx, {{"x", x}, {"Vleak", Vleak}, {"Q", Q}, {"slope0", slope0},
                              {"slopesK", slopesK}, {"knots", knots}, {"h", hyz[0]},
                              {"y", hyz[1]}, {"z", hyz[2]}});
        keep_pl_settings(ctx, temp, detach_reset, threads);
        return py::make_tuple(hyz[0], hyz[1], hyz[2]);
      });
  rcpl.def_static(
      "backward(ctx, grad_h, grad_y, grad_z)",
      [ext, inputs = forward_inputs(rcpl)](py::handle ctx, py::handle grad_h, py::handle grad_y,
                                           py::handle grad_z) {
        py::object lib = ext->get();
        const auto s = kSavedRCPL.load(ctx);
        const Incoming g = incoming(s["h"], grad_h, grad_y);
        const auto r = unpack(lib.attr("backward_rc_pl_binding")(
                                  s["x"], s["Vleak"], s["Q"], s["slope0"], s["slopesK"], s["knots"],
                                  s["h"], s["y"], s["z"], g.h, g.y, *pl_tail(grad_z, ctx)),
                              2);  // grad_x, grad_Q
        return gradients(inputs, {{"x", r[0]}, {"Q", r[1]}});
      });
}
