// Pieces shared by the differentiable kernel wrappers (lif_autograd, z7_autograd,
// z8_autograd): the lazy loader of a wrapper's GPU extension, the plain-argument checks
// of the autograd functions, the handling of saved tensors and incoming gradients, and the
// surrogate settings that the hard-spike functions keep for their backward.
#pragma once

#include "qalix/native.h"

namespace qalix::wrappers {
namespace py = pybind11;

// Python's bool(obj).
inline bool truth(py::handle obj) {
  const int t = PyObject_IsTrue(obj.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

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
    auto* ext = new Extension(m, spec);
    m.attr("torch") = torch_module();
    m.attr(spec.cache) = py::none();
    ext->loader_ = qalix::def(m, std::string(spec.loader) + "()", [ext]() { return ext->load(); });
    return ext;
  }

  // The loader: cache first, then the device check, then the relative import of the build
  // that matches the installed PyTorch.  Failures leave the cache None.
  py::object load() const {
    PyObject* cached = global(spec_.cache);
    if (cached != Py_None) return py::reinterpret_borrow<py::object>(cached);

    py::object torch = py::reinterpret_borrow<py::object>(global("torch"));
    py::object available = torch.attr("cuda").attr("is_available")();
    if (!truth(available)) qalix::raise(PyExc_RuntimeError, spec_.no_gpu);

    py::object mod;
    try {
      py::object hip = torch.attr("version").attr("hip");
      const char* name = hip.is_none() ? spec_.cuda_build : spec_.hip_build;
      // `from . import <name>`: resolved against the wrapper module's own package.
      mod = py::reinterpret_steal<py::object>(
          PyImport_ImportModuleLevel(name, globals_.ptr(), nullptr, nullptr, 1));
      if (!mod) throw py::error_already_set();
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_Exception)) qalix::raise_from(e, PyExc_ImportError, spec_.not_built);
      throw;
    }
    if (PyDict_SetItemString(globals_.ptr(), spec_.cache, mod.ptr()) < 0)
      throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(global(spec_.cache));
  }

  // The extension as the module's forward and backward functions obtain it: through the
  // loader currently bound to its module-level name.
  py::object get() const {
    PyObject* fn = global(spec_.loader);
    if (fn == loader_.ptr()) return load();
    return py::reinterpret_borrow<py::object>(fn)();
  }

 private:
  Extension(py::module_& m, const ExtensionSpec& spec)
      : globals_(py::reinterpret_borrow<py::dict>(m.attr("__dict__"))), spec_(spec) {}

  // A module global, NameError when it has been deleted (as a lookup in Python would).
  PyObject* global(const char* name) const {
    PyObject* v = PyDict_GetItemString(globals_.ptr(), name);
    if (!v) qalix::raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return v;
  }

  py::dict globals_;
  ExtensionSpec spec_;
  py::object loader_;
};

// ------------------------------------------------------------------ plain arguments

// What a double-precision parameter takes: a float, an int or any object with a float
// conversion (a one-element tensor); TypeError for a string or None.
inline double to_double(py::handle obj) {
  if (PyFloat_CheckExact(obj.ptr())) return PyFloat_AS_DOUBLE(obj.ptr());
  const double v = PyFloat_AsDouble(obj.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

using qalix::require_int;

// `a, b, ... = seq` with exactly n values, with the interpreter's own messages.
inline std::vector<py::object> unpack(py::handle seq, size_t n) {
  std::vector<py::object> out;
  out.reserve(n);
  if ((PyList_CheckExact(seq.ptr()) || PyTuple_CheckExact(seq.ptr())) &&
      static_cast<size_t>(PySequence_Fast_GET_SIZE(seq.ptr())) == n) {
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    for (size_t i = 0; i < n; ++i) out.push_back(py::reinterpret_borrow<py::object>(items[i]));
    return out;
  }
  py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(seq.ptr()));
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      qalix::raise(PyExc_TypeError, std::string("cannot unpack non-iterable ") +
                                 Py_TYPE(seq.ptr())->tp_name + " object");
    }
    throw py::error_already_set();
  }
  for (size_t i = 0; i <= n; ++i) {
    PyObject* item = PyIter_Next(it.ptr());
    if (!item) {
      if (PyErr_Occurred()) throw py::error_already_set();
      if (i == n) return out;
      qalix::raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) +
                                  ", got " + std::to_string(i) + ")");
    }
    if (i == n) {
      Py_DECREF(item);
      qalix::raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
    }
    out.push_back(py::reinterpret_steal<py::object>(item));
  }
  return out;
}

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

// What a backward starts from: the saved tensors (n of them, the membrane trace at index
// `h_at`) and the incoming gradients of the trace and of the spikes as the operations take them.
struct Saved {
  std::vector<py::object> t;
  at::Tensor grad_h, grad_y;

  // Every saved tensor, in the order they were saved.
  py::tuple all() const {
    py::tuple out(t.size());
    for (size_t i = 0; i < t.size(); ++i) out[i] = t[i];
    return out;
  }
};

inline Saved saved_for_backward(const py::object& ctx, size_t n, size_t h_at, py::handle grad_h,
                                py::handle grad_y) {
  Saved s{unpack(ctx.attr("saved_tensors"), n), {}, {}};
  const at::Tensor h = s.t[h_at].cast<at::Tensor>();
  s.grad_h = grad_of_h(grad_h, h);
  s.grad_y = grad_as_f32(grad_y, h);
  return s;
}

// `head` followed by `count` Nones: a backward's result, None for the inputs without gradient.
inline py::tuple with_nones(std::initializer_list<py::object> head, size_t count) {
  py::list out;
  for (const py::object& g : head) out.append(g);
  for (size_t i = 0; i < count; ++i) out.append(py::none());
  return py::tuple(out);
}

// ------------------------------------------------------------------ hard-spike settings

// The plain-argument checks of a hard-spike forward, made before the extension is asked
// for: the surrogate parameter's float conversion, then surrogate_id and threads as ints.
inline double checked_surrogate_param(py::handle surrogate_id, py::handle surrogate_param,
                                      py::handle threads) {
  const double param = to_double(surrogate_param);
  require_int(surrogate_id, "surrogate_id");
  require_int(threads, "threads");
  return param;
}

// Keeps on the context what a hard-spike backward hands its operation; `detach_reset` is
// stored as given (the caller decides whether it is converted first).
inline void keep_surrogate_settings(py::object& ctx, const py::object& surrogate_id,
                                    double surrogate_param, const py::object& detach_reset,
                                    const py::object& threads) {
  ctx.attr("surrogate_id") = surrogate_id;
  ctx.attr("surrogate_param") = py::float_(surrogate_param);
  ctx.attr("detach_reset") = detach_reset;
  ctx.attr("threads") = threads;
}

// Those settings as the last four arguments of a hard-spike backward operation.
inline py::tuple surrogate_settings(const py::object& ctx) {
  return py::make_tuple(ctx.attr("surrogate_id"), ctx.attr("surrogate_param"),
                        ctx.attr("detach_reset"), ctx.attr("threads"));
}

// ------------------------------------------------------------------ classes

// A torch.autograd.Function subclass without a docstring.
inline Class function_class(py::module_& m, const char* name) {
  py::dict ns;
  ns["__doc__"] = py::none();
  return Class(m, name, py::make_tuple(autograd_function()), "", ns);
}

// Annotations of a static method, kept on the staticmethod object of the class.
inline void annotate(const Class& cls, const char* method,
                     std::initializer_list<std::pair<const char*, PyObject*>> items) {
  py::dict ann;
  for (const auto& [name, type] : items) ann[name] = py::reinterpret_borrow<py::object>(type);
  py::object sm = cls.type().attr("__dict__")[method];
  py::setattr(sm, "__annotations__", ann);
}

inline PyObject* int_type() { return reinterpret_cast<PyObject*>(&PyLong_Type); }
inline PyObject* float_type() { return reinterpret_cast<PyObject*>(&PyFloat_Type); }
inline PyObject* bool_type() { return reinterpret_cast<PyObject*>(&PyBool_Type); }

// The annotations of a hard-spike forward.
inline void annotate_surrogate_forward(const Class& cls) {
  annotate(cls, "forward",
           {{"surrogate_id", int_type()}, {"surrogate_param", float_type()},
            {"detach_reset", bool_type()}, {"threads", int_type()}});
}

}  // namespace qalix::wrappers
