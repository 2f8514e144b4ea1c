// Pieces shared by the differentiable kernel wrappers (lif_autograd, z7_autograd,
// z8_autograd): the lazy loader of a wrapper's GPU extension, the plain-argument checks
// of the autograd functions, the handling of saved tensors and incoming gradients, and the
// surrogate settings that the hard-spike functions keep for their backward.
#pragma once

#include "qalix/tensor_args.h"

#include <cstring>

namespace qalix::wrappers {
namespace py = pybind11;

using qalix::as_double;
using qalix::as_tensor;
using qalix::Class;
using qalix::truth;
using qalix::unpack;

// ------------------------------------------------------------------ extension loading

struct ExtensionSpec {
  const char* cache;       // module global that holds the loaded extension (None until then)
  const char* loader;      // module-level name of the loader function
  const char* hip_build;   // submodule of the wrapper's own package, HIP build
  const char* cuda_build;  // same, CUDA build
  const char* no_gpu;      // RuntimeError text when no GPU is usable
  const char* not_built;   // ImportError text when the chosen build cannot be imported
};

// One wrapper module's extension.  The module binds `torch`, the cache global (None) and
// the loader function; the autograd functions ask `get()` for the extension at every call.
class Extension {
 public:
  // Lives as long as the process, like the module that owns it.
  static const Extension* install(py::module_& m, const ExtensionSpec& spec) {
    auto* ext = new Extension(spec);
    m.attr("torch") = torch_module();
    m.attr(spec.cache) = py::none();
    ext->loader_ = qalix::def(m, std::string(spec.loader) + "()", [ext]() { return ext->load(); });
    return ext;
  }

  // The loader: cache first, then the device check, then the relative import of the build
  // that matches the installed PyTorch.  Failures leave the cache None.
  py::object load() const {
    py::object cached = global(spec_.cache);
    if (!cached.is_none()) return cached;

    py::object torch = global("torch");
    if (!truth(torch.attr("cuda").attr("is_available")())) qalix::raise(PyExc_RuntimeError, spec_.no_gpu);

    py::object mod;
    try {
      py::object hip = torch.attr("version").attr("hip");
      const char* name = hip.is_none() ? spec_.cuda_build : spec_.hip_build;
      // `from . import <name>`: resolved against the wrapper module's own package.
      mod = py::reinterpret_steal<py::object>(PyImport_ImportModuleLevel(
          name, module_namespace().dict().ptr(), nullptr, nullptr, 1));
      if (!mod) throw py::error_already_set();
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_Exception)) qalix::raise_from(e, PyExc_ImportError, spec_.not_built);
      throw;
    }
    module_namespace().dict()[spec_.cache] = mod;
    return global(spec_.cache);
  }

  // The extension as the module's forward and backward functions obtain it: through the
  // loader currently bound to its module-level name.
  py::object get() const {
    py::object fn = global(spec_.loader);
    if (fn.is(loader_)) return load();
    return fn();
  }

 private:
  explicit Extension(const ExtensionSpec& spec) : spec_(spec) {}

  ExtensionSpec spec_;
  py::object loader_;
};

// ------------------------------------------------------------------ plain arguments

using qalix::require_int;

// ------------------------------------------------------------------ incoming gradients

// The gradient of the membrane trace as the backward operations take it: zeros like `h`
// when autograd passes None, otherwise made contiguous.
inline at::Tensor grad_of_h(py::handle grad, const at::Tensor& h) {
  if (grad.is_none()) return at::zeros_like(h);
  return grad.cast<at::Tensor>().contiguous();
}

// The gradient of a float16 or float32 trace (spikes, PL pre-activation): contiguous and
// float32.  A missing spike gradient becomes float32 zeros like the membrane trace.
inline at::Tensor grad_as_f32(py::handle grad, const at::Tensor& h) {
  if (grad.is_none()) return at::zeros_like(h);
  return grad.cast<at::Tensor>().contiguous().to(at::kFloat);
}

// The incoming gradients of the membrane trace h and of the spikes, as the backward
// operations take them.
struct Incoming {
  at::Tensor h, y;
};
inline Incoming incoming(py::handle h, py::handle grad_h, py::handle grad_y) {
  const at::Tensor& trace = as_tensor(h, "h");
  return {grad_of_h(grad_h, trace), grad_as_f32(grad_y, trace)};
}

// Tensors (or settings) handed over by name.
using Named = std::vector<std::pair<const char*, py::handle>>;

// The tensors an autograd function saves for its backward, named once, in saving order.
// The forward hands them over by name; the backward takes them by name.
class SavedTensors {
 public:
  SavedTensors(std::initializer_list<const char*> names) : names_(names) {}

  // ctx.save_for_backward(...) with the named values in this layout's order.
  void save(py::handle ctx, const Named& values) const {
    py::tuple ordered(names_.size());
    for (size_t i = 0; i < names_.size(); ++i) ordered[i] = value_of(values, names_[i]);
    static const Name save_for_backward("save_for_backward");
    ctx.attr(save_for_backward)(*ordered);
  }

  // ctx.saved_tensors, addressed by name.
  class View {
   public:
    py::object operator[](const char* name) const { return items_[layout_.index(name)]; }

   private:
    friend class SavedTensors;
    View(const SavedTensors& layout, std::vector<py::object> items)
        : layout_(layout), items_(std::move(items)) {}
    const SavedTensors& layout_;
    std::vector<py::object> items_;
  };
  View load(py::handle ctx) const {
    static const Name saved_tensors("saved_tensors");
    return View(*this, unpack(ctx.attr(saved_tensors), names_.size()));
  }

 private:
  size_t index(const char* name) const {
    for (size_t i = 0; i < names_.size(); ++i)
      if (std::strcmp(names_[i], name) == 0) return i;
    throw std::logic_error(std::string("qalix: no saved tensor named ") + name);
  }
  static py::handle value_of(const Named& values, const char* name) {
    for (const auto& [n, v] : values)
      if (std::strcmp(n, name) == 0) return v;
    throw std::logic_error(std::string("qalix: saved tensor ") + name + " not given");
  }
  std::vector<const char*> names_;
};

// A backward's result: the gradient of each forward input at that input's position (the
// inputs are the forward's parameters after ctx), None for the inputs without one.
inline py::tuple gradients(const std::vector<std::string>& inputs,
                           std::initializer_list<std::pair<const char*, py::handle>> given) {
  py::tuple out(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    out[i] = py::none();
    for (const auto& [name, g] : given)
      if (inputs[i] == name) out[i] = g;
  }
  return out;
}

// ------------------------------------------------------------------ calls of the bindings

// A forward's binding called with the `inputs` (in order) and then `tail`; returns its
// outputs, `outputs` of them, which are saved with the inputs by name.
inline std::vector<py::object> call_forward(const Extension& ext, const char* binding,
                                            const SavedTensors& saved, py::handle ctx,
                                            const Named& inputs,
                                            std::initializer_list<py::handle> tail,
                                            std::initializer_list<const char*> outputs) {
  py::object lib = ext.get();
  py::list args;
  for (const auto& [name, value] : inputs) args.append(value);
  for (py::handle value : tail) args.append(value);
  std::vector<py::object> out = unpack(lib.attr(binding)(*args), outputs.size());
  Named all = inputs;
  size_t i = 0;
  for (const char* name : outputs) all.emplace_back(name, out[i++]);
  saved.save(ctx, all);
  return out;
}

// A backward's binding called with the saved tensors named in `args` (in the binding's
// order), the incoming gradients of h (saved as "h") and of the spikes, then the items of
// `tail()`; returns its result.
template <class Tail>
py::object call_backward(const Extension& ext, const char* binding, const SavedTensors& saved,
                         py::handle ctx, py::handle grad_h, py::handle grad_y,
                         std::initializer_list<const char*> args, Tail tail) {
  py::object lib = ext.get();
  const auto s = saved.load(ctx);
  const Incoming g = incoming(s["h"], grad_h, grad_y);
  py::list call;
  for (const char* name : args) call.append(s[name]);
  call.append(py::cast(g.h));
  call.append(py::cast(g.y));
  for (py::handle item : tail()) call.append(item);
  return lib.attr(binding)(*call);
}

// ------------------------------------------------------------------ hard-spike settings

// The plain-argument checks of a hard-spike forward, made before the extension is asked
// for: the surrogate parameter's float conversion, then surrogate_id and threads as ints.
inline double checked_surrogate_param(py::handle surrogate_id, py::handle surrogate_param,
                                      py::handle threads) {
  const double param = as_double(surrogate_param);
  require_int(surrogate_id, "surrogate_id");
  require_int(threads, "threads");
  return param;
}

// Keeps on the context what a hard-spike backward hands its operation; `detach_reset` is
// stored as given (the caller decides whether it is converted first).
inline void keep_surrogate_settings(py::handle ctx, py::handle surrogate_id,
                                    double surrogate_param, py::handle detach_reset,
                                    py::handle threads) {
  ctx.attr("surrogate_id") = surrogate_id;
  ctx.attr("surrogate_param") = py::float_(surrogate_param);
  ctx.attr("detach_reset") = detach_reset;
  ctx.attr("threads") = threads;
}

// Those settings as the last four arguments of a hard-spike backward operation.
inline py::tuple surrogate_settings(py::handle ctx) {
  return py::make_tuple(ctx.attr("surrogate_id"), ctx.attr("surrogate_param"),
                        ctx.attr("detach_reset"), ctx.attr("threads"));
}

// ------------------------------------------------------------------ hard-spike functions

// Forward of a hard-spike function: the plain checks, the binding's (h, y) for `inputs` and
// threads, saved with the inputs, then the surrogate settings (detach_reset as a bool, or as
// given).  Returns (h, y).
inline py::tuple hard_spike_forward(const Extension& ext, const char* binding,
                                    const SavedTensors& saved, py::handle ctx, const Named& inputs,
                                    py::handle surrogate_id, py::handle surrogate_param,
                                    py::handle detach_reset, py::handle threads,
                                    bool detach_as_bool = true) {
  const double param = checked_surrogate_param(surrogate_id, surrogate_param, threads);
  const auto hy = call_forward(ext, binding, saved, ctx, inputs, {threads}, {"h", "y"});
  const py::object detach = detach_as_bool ? py::object(py::bool_(truth(detach_reset)))
                                            : py::reinterpret_borrow<py::object>(detach_reset);
  keep_surrogate_settings(ctx, surrogate_id, param, detach, threads);
  return py::make_tuple(hy[0], hy[1]);
}

// Backward of a hard-spike function: its binding with the saved tensors `args`, the incoming
// gradients and the kept surrogate settings.
inline py::object hard_spike_backward(const Extension& ext, const char* binding,
                                      const SavedTensors& saved, py::handle ctx,
                                      py::handle grad_h, py::handle grad_y,
                                      std::initializer_list<const char*> args) {
  return call_backward(ext, binding, saved, ctx, grad_h, grad_y, args,
                       [ctx] { return surrogate_settings(ctx); });
}

// ------------------------------------------------------------------ classes

// A torch.autograd.Function subclass without a docstring.
inline Class function_class(py::module_& m, const char* name) {
  py::dict ns;
  ns["__doc__"] = py::none();
  return Class(m, name, py::make_tuple(autograd_function()), "", ns);
}

// The input names of the class's forward: its parameters after ctx.
inline std::vector<std::string> forward_inputs(const Class& cls) {
  std::vector<std::string> names = parameter_names(cls.function("forward"));
  names.erase(names.begin());
  return names;
}

// The parameters of a hard-spike forward after its tensors, with their annotations.
#define QALIX_SURROGATE_PARAMS \
  "surrogate_id: int, surrogate_param: float, detach_reset: bool, threads: int"

}  // namespace qalix::wrappers
