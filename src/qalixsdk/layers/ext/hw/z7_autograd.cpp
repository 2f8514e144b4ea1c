// Differentiable Z7v1 kernels, hard spikes (AGradFF, AGradRC) and soft PL spikes
// (AGradFFPL, AGradRCPL): one extension call per direction for a whole sequence.
// The extension (z7_kernels_hip or z7_kernels_cuda, beside this module) is imported on
// the first forward or backward, never at import.
#include "snn/kernel_wrappers.h"

namespace py = pybind11;
using namespace qalix::wrappers;

namespace {

// Names of the extension and the two error messages used when no GPU is available or the compiled
// modules are missing.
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
// The recurrent backward also needs Q and the stored spikes y, to rebuild each step's recurrent
// input and to form grad_Q.
const SavedTensors kSavedRC{"x", "Vleak", "h", "Q", "y"};
// The PL value z is saved as well, because the PL backward bindings take it as z_pl.
const SavedTensors kSavedFFPL{"x", "Vleak", "slope0", "slopesK", "knots", "h", "z"};
const SavedTensors kSavedRCPL{"x", "Vleak", "Q", "slope0", "slopesK", "knots", "h", "y", "z"};

// PL context: temperature, detach flag and block size, converted.
void keep_pl_settings(py::handle ctx, double temperature, py::handle detach_reset,
                      py::handle threads) {
  // The temperature is stored as a Python float, the detach flag by its truth value, and threads
  // as a Python int, so pl_tail can pass them on unchanged.
  ctx.attr("temperature") = py::float_(temperature);
  ctx.attr("detach_reset") = py::bool_(truth(detach_reset));
  ctx.attr("threads") = py::int_(py::reinterpret_borrow<py::object>(threads));
}

// The last four arguments of a PL backward operation: grad_z, which is optional (None stays
// None), then the kept temperature, detach flag and block size.
py::tuple pl_tail(py::handle grad_z, py::handle ctx) {
  // grad_z stays None when no gradient reached z, and the launchers accept a null grad_z.
  // Otherwise it is made contiguous float32.
  py::object gz = py::none();
  if (!grad_z.is_none()) gz = py::cast(as_tensor(grad_z, "grad_z").contiguous().to(at::kFloat));
  return py::make_tuple(gz, py::float_(ctx.attr("temperature")),
                        py::bool_(truth(ctx.attr("detach_reset"))), py::int_(ctx.attr("threads")));
}

// PL forward: the plain checks, the binding's (h, y, z) for `inputs`, the temperature and
// threads, saved with the inputs, then the PL settings.
py::tuple pl_forward(const Extension& ext, const char* binding, const SavedTensors& saved,
                     py::handle ctx, const Named& inputs, py::handle temperature,
                     py::handle detach_reset, py::handle threads) {
  // The temperature is converted once, so the binding and the saved context see the same double.
  const double temp = as_double(temperature);
  require_int(threads, "threads");
  // The binding receives the named inputs followed by the temperature and threads, and its three
  // outputs are taken as h, y and z.
  const auto hyz = call_forward(ext, binding, saved, ctx, inputs, {py::float_(temp), threads},
                                {"h", "y", "z"});
  // The settings are stored in ctx after the binding call, for pl_tail to read during backward.
  keep_pl_settings(ctx, temp, detach_reset, threads);
  return py::make_tuple(hyz[0], hyz[1], hyz[2]);
}

// PL backward: the binding with the saved tensors `args`, the incoming gradients and pl_tail.
py::object pl_backward(const Extension& ext, const char* binding, const SavedTensors& saved,
                       py::handle ctx, py::handle grad_h, py::handle grad_y, py::handle grad_z,
                       std::initializer_list<const char*> args) {
  // The tail is built lazily by the lambda, which reads the context that keep_pl_settings filled
  // in.
  return call_backward(ext, binding, saved, ctx, grad_h, grad_y, args,
                       [&] { return pl_tail(grad_z, ctx); });
}

// Spliced into both PL forward signatures after the calibration tensors.
#define QALIX_PL_PARAMS "temperature: float, detach_reset: bool, threads: int"

}  // namespace

QALIX_MODULE(z7_autograd, m) {
  // The extension is installed once, and every forward and backward lambda captures this same
  // pointer.
  const Extension* ext = Extension::install(m, kZ7Ext);

  // ---------------------------------------------------------------- hard spikes
  // detach_reset is kept as given: the extension takes its truth value.
  Class ff = function_class(m, "AGradFF");
  // Hard-spike forward: the surrogate id, its parameter, detach_reset and threads follow x and
  // Vleak.
  ff.def_static("forward(ctx, x, Vleak, " QALIX_SURROGATE_PARAMS ")",
                [ext](py::handle ctx, py::handle x, py::handle Vleak, py::handle id,
                      py::handle param, py::handle detach_reset, py::handle threads) {
                  return hard_spike_forward(*ext, "forward_ff_binding", kSavedFF, ctx,
                                            {{"x", x}, {"Vleak", Vleak}}, id, param, detach_reset,
                                            threads, /*detach_as_bool=*/false);
                });
  // The forward's input list is taken once, when backward is defined, and gradients matches the
  // returned gradients to those inputs by name.
  ff.def_static("backward(ctx, grad_h, grad_y)",
                [ext, inputs = forward_inputs(ff)](py::handle ctx, py::handle grad_h,
                                                   py::handle grad_y) {
                  // The saved tensors go to the binding in the order x, Vleak, h, followed by the
                  // incoming grad_h and grad_y.
                  const py::object grad_x = hard_spike_backward(
                      *ext, "backward_ff_binding", kSavedFF, ctx, grad_h, grad_y, {"x", "Vleak", "h"});
                  // Only x receives a gradient.
                  return gradients(inputs, {{"x", grad_x}});
                });

  Class rc = function_class(m, "AGradRC");
  // Q is the last forward argument here, placed after the surrogate settings.
  rc.def_static("forward(ctx, x, Vleak, " QALIX_SURROGATE_PARAMS ", Q)",
                [ext](py::handle ctx, py::handle x, py::handle Vleak, py::handle id,
                      py::handle param, py::handle detach_reset, py::handle threads, py::handle Q) {
                  return hard_spike_forward(*ext, "forward_rc_binding", kSavedRC, ctx,
                                            {{"x", x}, {"Vleak", Vleak}, {"Q", Q}}, id, param,
                                            detach_reset, threads, /*detach_as_bool=*/false);
                });
  rc.def_static("backward(ctx, grad_h, grad_y)",
                [ext, inputs = forward_inputs(rc)](py::handle ctx, py::handle grad_h,
                                                   py::handle grad_y) {
                  // The recurrent binding returns two tensors, grad_x and grad_Q, which unpack
                  // splits apart.
                  const auto r = unpack(hard_spike_backward(*ext, "backward_rc_binding", kSavedRC,
                                                            ctx, grad_h, grad_y,
                                                            {"x", "Vleak", "Q", "h", "y"}),
                                        2);  // grad_x, grad_Q
                  // Both x and Q receive gradients, and Vleak gets none.
                  return gradients(inputs, {{"x", r[0]}, {"Q", r[1]}});
                });

  // ---------------------------------------------------------------- soft PL spikes
  Class ffpl = function_class(m, "AGradFFPL");
  ffpl.def_static(
      "forward(ctx, x, Vleak, slope0, slopesK, knots, " QALIX_PL_PARAMS ")",
      [ext](py::handle ctx, py::handle x, py::handle Vleak, py::handle slope0, py::handle slopesK,
            py::handle knots, py::handle temperature, py::handle detach_reset, py::handle threads) {
        // The feed-forward PL binding takes x, Vleak and the three calibration tensors, followed
        // by the temperature and threads.
        return pl_forward(*ext, "forward_ff_pl_binding", kSavedFFPL, ctx,
                          {{"x", x}, {"Vleak", Vleak}, {"slope0", slope0}, {"slopesK", slopesK},
                           {"knots", knots}},
                          temperature, detach_reset, threads);
      });
  ffpl.def_static(
      "backward(ctx, grad_h, grad_y, grad_z)",
      [ext, inputs = forward_inputs(ffpl)](py::handle ctx, py::handle grad_h, py::handle grad_y,
                                           py::handle grad_z) {
        // grad_z is the third incoming gradient, and pl_tail passes it on as None or as a float32
        // tensor.
        const py::object grad_x =
            pl_backward(*ext, "backward_ff_pl_binding", kSavedFFPL, ctx, grad_h, grad_y, grad_z,
                        {"x", "Vleak", "slope0", "slopesK", "knots", "h", "z"});
        // Only x receives a gradient, and the calibration tensors get none.
        return gradients(inputs, {{"x", grad_x}});
      });

  Class rcpl = function_class(m, "AGradRCPL");
  // In the recurrent PL forward, Q comes before the calibration tensors. This differs from
  // AGradRC, where it comes last.
  rcpl.def_static(
      "forward(ctx, x, Vleak, Q, slope0, slopesK, knots, " QALIX_PL_PARAMS ")",
      [ext](py::handle ctx, py::handle x, py::handle Vleak, py::handle Q, py::handle slope0,
            py::handle slopesK, py::handle knots, py::handle temperature, py::handle detach_reset,
            py::handle threads) {
        return pl_forward(*ext, "forward_rc_pl_binding", kSavedRCPL, ctx,
                          {{"x", x}, {"Vleak", Vleak}, {"Q", Q}, {"slope0", slope0},
                           {"slopesK", slopesK}, {"knots", knots}},
                          temperature, detach_reset, threads);
      });
  rcpl.def_static(
      "backward(ctx, grad_h, grad_y, grad_z)",
      [ext, inputs = forward_inputs(rcpl)](py::handle ctx, py::handle grad_h, py::handle grad_y,
                                           py::handle grad_z) {
        // The saved tensors are passed in kSavedRCPL order, and the two returned gradients are
        // split into grad_x and grad_Q.
        const auto r = unpack(pl_backward(*ext, "backward_rc_pl_binding", kSavedRCPL, ctx, grad_h,
                                          grad_y, grad_z,
                                          {"x", "Vleak", "Q", "slope0", "slopesK", "knots", "h",
                                           "y", "z"}),
                              2);  // grad_x, grad_Q
        // Gradients flow to x and Q, the same as in AGradRC.
        return gradients(inputs, {{"x", r[0]}, {"Q", r[1]}});
      });
}
