// The generic leaky integrate-and-fire layer and its dense synapse.
//
// LIFLayer: N neurons whose membrane decays by a per-neuron factor per step, integrates
// the step's input, fires above a per-neuron threshold and is reset.  It runs one step at
// a time on the CPU (forward_serial, state kept between calls) or a whole [B, T, N]
// sequence through the LIF GPU kernels (forward_gpu, no kept state).  LIFSynapse: a dense
// weight [inputs, outputs] with an optional bias, optionally fake-quantized.
//
// Every move to the GPU reads the module constant `_GPU_DEVICE` at call time, so the GPU
// path can be exercised on a machine without one (the host build of the kernels accepts
// CPU tensors).

#include "qalix/native.h"

#include <torch/csrc/autograd/python_variable.h>

namespace py = pybind11;
using qalix::Class;

namespace {

constexpr const char* kPrepareSerial =
    "Before feeding data you have to prepare the network (net_setup(self) inside the forward "
    "pass of the module).";
constexpr const char* kPrepareGpu =
    "Before feeding data you have to prepare the network (build_Q / net_setup).";

// ------------------------------------------------------------------ module state

// The module's namespace.  Names used by the methods (`_require_cuda`, `_GPU_DEVICE`, the
// autograd functions, `encode_surrogate`, ...) are looked up in it at every call, as a
// Python method would look up its globals.
py::dict& globals() {
  static py::dict* g = nullptr;
  if (!g) g = new py::dict();
  return *g;
}
py::object glob(const char* name) { return globals()[name]; }

// Functions of the class that the step calls through an attribute (`reset_mem`,
// `forward_ff`): recognised as our own bound methods, they run without a round trip
// through Python.
struct OwnFns {
  PyObject* sub = nullptr;
  PyObject* zero = nullptr;
  PyObject* none = nullptr;
  PyObject* forward_ff = nullptr;
};
OwnFns& own_fns() {
  static OwnFns f;
  return f;
}

py::object& parameter_class() {
  static py::object* p = nullptr;
  if (!p) p = new py::object(qalix::torch_module().attr("nn").attr("Parameter"));
  return *p;
}

bool is_parameter(py::handle obj) {
  return PyObject_IsInstance(obj.ptr(), parameter_class().ptr()) == 1;
}

at::Device gpu_device() { return at::Device(glob("_GPU_DEVICE").cast<std::string>()); }

// ------------------------------------------------------------------ attribute access

// Interned attribute names of the hot path.
struct Names {
  py::object state, mem, spk, d_taus, thresholds, spike_grad, reset_mem, weight_to_use,
      layer_topology, detach_reset, free_mem, parameters, buffers, modules, initialize, upper,
      forward_ff;
};
Names& names() {
  static Names* n = nullptr;
  if (!n) {
    auto s = [](const char* t) { return py::reinterpret_steal<py::object>(PyUnicode_InternFromString(t)); };
    n = new Names{s("state"),         s("mem"),           s("spk"),
                  s("_d_taus"),       s("thresholds"),    s("spike_grad"),
                  s("reset_mem"),     s("weight_to_use"), s("layer_topology"),
                  s("detach_reset"),  s("_free_mem"),     s("_parameters"),
                  s("_buffers"),      s("_modules"),      s("initialize"),
                  s("upper"),         s("forward_ff")};
  }
  return *n;
}

// Attribute lookup of a module instance: its own dictionary, then the registries of
// parameters, buffers and submodules (what nn.Module.__getattr__ searches), then the
// ordinary lookup.  Returns a null object when the attribute does not exist.
py::object find_attr(py::handle self, py::handle name) {
  PyObject** dictptr = _PyObject_GetDictPtr(self.ptr());
  if (dictptr && *dictptr) {
    PyObject* d = *dictptr;
    if (PyObject* v = PyDict_GetItemWithError(d, name.ptr())) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    for (PyObject* reg : {names().parameters.ptr(), names().buffers.ptr(), names().modules.ptr()}) {
      PyObject* r = PyDict_GetItemWithError(d, reg);
      if (!r) {
        if (PyErr_Occurred()) throw py::error_already_set();
        continue;
      }
      if (PyDict_Check(r)) {
        if (PyObject* v = PyDict_GetItemWithError(r, name.ptr())) {
          return py::reinterpret_borrow<py::object>(v);
        }
        if (PyErr_Occurred()) throw py::error_already_set();
      }
    }
  }
  PyObject* v = PyObject_GetAttr(self.ptr(), name.ptr());
  if (!v) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      return py::object();
    }
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(v);
}

py::object get_attr(py::handle self, py::handle name) {
  py::object v = find_attr(self, name);
  if (!v) return py::getattr(self, name);  // raises the module's own AttributeError
  return v;
}

bool truth(py::handle obj) {
  const int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// `value.upper() == "RC"` for the topology text (ASCII fast path, Python's upper otherwise).
bool is_topology(py::handle topology, const char* upper) {
  if (PyUnicode_Check(topology.ptr()) && PyUnicode_IS_ASCII(topology.ptr())) {
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(topology.ptr(), &len);
    if (static_cast<size_t>(len) != std::strlen(upper)) return false;
    for (Py_ssize_t i = 0; i < len; ++i) {
      if (std::toupper(static_cast<unsigned char>(s[i])) != upper[i]) return false;
    }
    return true;
  }
  return py::getattr(topology, names().upper)().equal(py::str(upper));
}

bool is_rc(py::handle self) { return is_topology(get_attr(self, names().layer_topology), "RC"); }

// Python's `a, b = value`: exactly `n` items.
std::vector<py::object> unpack(py::handle value, size_t n) {
  std::vector<py::object> items;
  py::iterator it = py::iter(value);
  for (; it != py::iterator::sentinel(); ++it) {
    if (items.size() == n) {
      qalix::raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
    }
    items.push_back(py::reinterpret_borrow<py::object>(*it));
  }
  if (items.size() < n) {
    qalix::raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) +
                                       ", got " + std::to_string(items.size()) + ")");
  }
  return items;
}

// ------------------------------------------------------------------ module functions

bool is_default(py::handle init) { return init.is(glob("_UNSET")); }

void require_cuda(py::handle context) {
  if (!PyUnicode_CheckExact(context.ptr())) {
    qalix::raise(PyExc_TypeError, "context must be a str, got " + qalix::type_text(context));
  }
  py::object available = qalix::torch_module().attr("cuda").attr("is_available")();
  if (truth(available)) return;
  qalix::raise(PyExc_RuntimeError, qalix::str(context) +
                                       " requested GPU execution, but torch.cuda.is_available() is False.");
}

void call_require_cuda(const char* context) { glob("_require_cuda")(context); }

void check_device(py::handle device) {
  const std::string d = qalix::str(device);
  if (d != "cpu" && d != "gpu") {
    qalix::raise(PyExc_ValueError, "Supported devices are cpu and gpu, passed " + d);
  }
}

// obj.<name> moved to `dev`: a Parameter keeps its identity (its data is moved), any other
// tensor is replaced by the moved one.
void move_attr(py::handle self, const char* name, const at::Device& dev) {
  py::object t = py::getattr(self, name);
  py::object where = py::cast(dev);
  if (is_parameter(t)) {
    t.attr("data") = t.attr("data").attr("to")(where);
  } else {
    py::setattr(self, name, t.attr("to")(where));
  }
}

void log_reset_notice(py::handle self) {
  py::object mech = py::getattr(self, "reset_mechanism");
  if (!mech.attr("lower")().equal(py::str("subtraction"))) {
    qalix::log_info(glob("logger"), "Vintrel can use only subtraction mechanism for now, switching " +
                                        qalix::str(mech) + " to 'subtraction'");
  }
}

// ------------------------------------------------------------------ LIFLayer

void layer_set_taus(py::object self, py::object taus) {
  py::object n = py::getattr(self, "n_neurons");
  at::Tensor t = glob("cast_to_tensor")(taus, n, "tau").cast<at::Tensor>().to(at::kFloat);
  py::object dt = py::getattr(self, "dt");
  at::Tensor decay;
  if (THPVariable_Check(dt.ptr())) {
    decay = at::exp(at::div(at::neg(dt.cast<at::Tensor>()), t));
  } else {
    decay = at::exp(at::div(at::full_like(t, -dt.cast<double>()), t));
  }
  decay = decay.to(at::kFloat);
  // A learnt decay is a registered parameter, which refuses a plain tensor: assign it first
  // so that a refused call leaves `taus` as it was.
  py::setattr(self, "_d_taus", py::cast(decay));
  py::setattr(self, "taus", py::cast(t));
}

void layer_initialize(py::object self, const at::Tensor& input) {
  py::dict state;
  state["mem"] = at::zeros_like(input);
  state["spk"] = at::zeros_like(input);
  py::setattr(self, "state", state);
}

void layer_reset(py::object self) { py::setattr(self, "state", py::none()); }

// The three reset rules; `mem` comes back unchanged (the same object) where the rule
// leaves it.
py::object reset_sub(py::handle self, py::handle mem, py::handle spk) {
  if (truth(get_attr(self, names().free_mem))) return py::reinterpret_borrow<py::object>(mem);
  at::Tensor s = spk.cast<at::Tensor>();
  if (truth(get_attr(self, names().detach_reset))) s = s.detach();
  at::Tensor th = get_attr(self, names().thresholds).cast<at::Tensor>();
  return py::cast(at::addcmul(mem.cast<at::Tensor>(), s, th, -1));
}

py::object reset_zero(py::handle self, py::handle mem, py::handle spk) {
  if (truth(get_attr(self, names().free_mem))) return py::reinterpret_borrow<py::object>(mem);
  at::Tensor s = spk.cast<at::Tensor>();
  if (truth(get_attr(self, names().detach_reset))) s = s.detach();
  at::Tensor m = mem.cast<at::Tensor>();
  return py::cast(at::addcmul(m, s, m, -1));
}

py::object reset_none(py::handle, py::handle mem, py::handle) {
  return py::reinterpret_borrow<py::object>(mem);
}

// reset_mem(u, spk): our own bound reset functions run directly, anything else that a
// user stored in `reset_mem` is called.
py::object apply_reset(py::handle self, py::handle u, py::handle spk) {
  py::object fn = find_attr(self, names().reset_mem);
  if (!fn) {
    qalix::raise(PyExc_ValueError,
                 "reset_mechanism must be 'subtraction', 'zero' or 'none' to run on the CPU, "
                 "passed " + qalix::str(py::getattr(self, "reset_mechanism")));
  }
  if (PyMethod_Check(fn.ptr()) && PyMethod_GET_SELF(fn.ptr()) == self.ptr()) {
    PyObject* f = PyMethod_GET_FUNCTION(fn.ptr());
    const OwnFns& r = own_fns();
    if (f == r.sub) return reset_sub(self, u, spk);
    if (f == r.zero) return reset_zero(self, u, spk);
    if (f == r.none) return reset_none(self, u, spk);
  }
  return fn(u, spk);
}

py::tuple layer_forward_ff(py::object self, py::object x_obj) {
  const Names& nm = names();
  py::object state = get_attr(self, nm.state);
  if (state.is_none()) {
    get_attr(self, nm.initialize)(x_obj);
    state = get_attr(self, nm.state);
  }
  at::Tensor x = x_obj.cast<at::Tensor>();
  at::Tensor v = state[nm.mem].cast<at::Tensor>();
  at::Tensor s = state[nm.spk].cast<at::Tensor>();
  if (is_rc(self)) {
    x = x + at::matmul(s, get_attr(self, nm.weight_to_use).cast<at::Tensor>());
  }
  at::Tensor d = get_attr(self, nm.d_taus).cast<at::Tensor>();
  at::Tensor th = get_attr(self, nm.thresholds).cast<at::Tensor>();
  // u = v * d + x, in one pass (fused multiply-add where the CPU kernel has one).
  py::object u = py::cast(at::addcmul(x, v, d));
  py::object spk = get_attr(self, nm.spike_grad)(py::cast(u.cast<at::Tensor>() - th));
  py::object mem = apply_reset(self, u, spk);
  state[nm.mem] = mem;
  state[nm.spk] = spk;
  return py::make_tuple(spk, mem);
}

py::object layer_forward_serial(py::object self, py::object x) {
  if (is_rc(self) && !find_attr(self, names().weight_to_use)) {
    qalix::raise(PyExc_RuntimeError, kPrepareSerial);
  }
  // forward_ff(x): ours runs directly, an override (subclass or instance) is called.
  py::object fn = find_attr(self, names().forward_ff);
  if (fn && PyMethod_Check(fn.ptr()) && PyMethod_GET_SELF(fn.ptr()) == self.ptr() &&
      PyMethod_GET_FUNCTION(fn.ptr()) == own_fns().forward_ff) {
    return layer_forward_ff(self, x);
  }
  return get_attr(self, names().forward_ff)(x);
}

py::tuple layer_forward_gpu(py::object self, const at::Tensor& input) {
  call_require_cuda("LIFLayer.forward_gpu");
  const at::Device dev = gpu_device();
  at::Tensor x = input.dim() == 2 ? input.unsqueeze(1) : input;
  x = x.to(at::TensorOptions().device(dev), /*non_blocking=*/true).contiguous().to(at::kFloat);
  auto prepared = [&](py::handle t) { return t.cast<at::Tensor>().to(dev).contiguous().to(at::kFloat); };
  at::Tensor A = prepared(py::getattr(self, "_d_taus"));
  at::Tensor th = prepared(py::getattr(self, "thresholds"));
  auto code = unpack(glob("encode_surrogate")(py::getattr(self, "spike_grad")), 2);
  py::object detach = py::getattr(self, "detach_reset");
  py::object threads = py::getattr(self, "_threads");
  py::object result;
  if (is_topology(py::getattr(self, "layer_topology"), "FF")) {
    result = glob("LIFGradFF").attr("apply")(x, A, th, code[0], code[1], detach, threads);
  } else {
    py::object w = find_attr(self, names().weight_to_use);
    if (!w) qalix::raise(PyExc_RuntimeError, kPrepareGpu);
    at::Tensor Q = prepared(w);
    result = glob("LIFGradRC").attr("apply")(x, A, th, Q, code[0], code[1], detach, threads);
  }
  auto hy = unpack(result, 2);
  return py::make_tuple(hy[1].cast<at::Tensor>().to(at::kFloat), hy[0]);
}

void layer_build_q(py::object self) {
  if (!is_rc(self)) return;
  py::object w = py::getattr(self, "recurrent_weights");
  if (!py::getattr(self, "quantization_bit").is_none()) {
    w = py::getattr(self, "fake_quant")(w);
  }
  py::setattr(self, "weight_to_use", w);
}

void layer_to_gpu(py::object self) {
  call_require_cuda("LIFLayer.to_gpu");
  const at::Device dev = gpu_device();
  py::setattr(self, "device", py::str("gpu"));
  py::setattr(self, "target_device", py::str(dev.str()));
  log_reset_notice(self);
  move_attr(self, "thresholds", dev);
  move_attr(self, "_d_taus", dev);
  const bool rc = is_rc(self);
  if (rc) {
    py::object w = py::getattr(self, "recurrent_weights");
    w.attr("data") = w.attr("data").attr("to")(py::cast(dev));
    if (py::hasattr(self, "fake_quant")) {
      py::setattr(self, "fake_quant", py::getattr(self, "fake_quant").attr("to")(py::cast(dev)));
    }
    py::object q = py::getattr(self, "weight_to_use", py::none());
    if (!q.is_none()) py::setattr(self, "weight_to_use", q.attr("to")(py::cast(dev)));
  }
  py::setattr(self, "state", py::none());
  py::setattr(self, "forward", py::getattr(self, "forward_gpu"));
  if (rc && py::hasattr(self, "weight_to_use")) py::getattr(self, "build_Q")();
}

void layer_init(py::object self, py::object n_neurons, py::object taus, py::object thresholds,
                py::object reset_mechanism, py::object dt, py::object spike_grad,
                py::object layer_topology, py::object learn_taus, py::object learn_thresholds,
                py::object device, py::object init, py::object quantization_bit,
                py::object detach_reset) {
  qalix::nn_module_class().attr("__init__")(self);
  glob("SpikeStats").attr("__init__")(self);
  if (!is_topology(layer_topology, "RC") && !is_topology(layer_topology, "FF")) {
    qalix::raise(PyExc_KeyError, "Supported layer_topology are FF and RC, passed " + qalix::str(layer_topology));
  }
  py::object dev = device.attr("lower")();
  check_device(dev);
  self.attr("enable_metrics")(false);

  py::setattr(self, "reset_mechanism", reset_mechanism);
  py::setattr(self, "detach_reset", detach_reset);
  py::setattr(self, "_free_mem", py::bool_(false));
  py::setattr(self, "quantization_bit", quantization_bit);
  py::setattr(self, "spike_grad", spike_grad);
  py::setattr(self, "layer_topology", layer_topology);
  const bool gpu = dev.equal(py::str("gpu"));
  py::setattr(self, "device", dev);
  py::setattr(self, "target_device", py::str(gpu ? gpu_device().str() : "cpu"));
  py::setattr(self, "dt", dt);
  py::setattr(self, "n_neurons", n_neurons);
  py::setattr(self, "thresholds", glob("cast_to_tensor")(thresholds, n_neurons, "thresholds"));
  py::setattr(self, "state", py::none());
  self.attr("set_taus")(taus);
  py::setattr(self, "_threads", py::int_(256));
  if (truth(learn_thresholds)) {
    py::setattr(self, "thresholds", parameter_class()(py::getattr(self, "thresholds")));
  }
  if (truth(learn_taus)) {
    py::setattr(self, "_d_taus", parameter_class()(py::getattr(self, "_d_taus")));
  }
  const bool init_given = !is_default(init);
  if (is_topology(layer_topology, "RC")) {
    if (!init_given) init = qalix::torch_module().attr("nn").attr("init").attr("xavier_uniform_");
    py::object empty = qalix::torch_module().attr("empty")(py::make_tuple(n_neurons, n_neurons));
    py::setattr(self, "recurrent_weights", parameter_class()(empty, py::arg("requires_grad") = true));
    glob("init_weights")(self, py::arg("init") = init);
    if (!quantization_bit.is_none()) {
      py::setattr(self, "fake_quant",
                  glob("FakeQuantize")(py::arg("bits") = quantization_bit,
                                       py::arg("quant_params") = glob("LIF_QUANT_PARAMS")));
    }
  } else if (init_given) {
    qalix::raise(PyExc_KeyError, "Passed a custom initialization for recurrent weights, but using FF topology.");
  }

  if (reset_mechanism.equal(py::str("zero"))) {
    py::setattr(self, "reset_mem", py::getattr(self, "_reset_mem_to_zero"));
  } else if (reset_mechanism.equal(py::str("subtraction"))) {
    py::setattr(self, "reset_mem", py::getattr(self, "_reset_mem_sub"));
  } else if (reset_mechanism.equal(py::str("none"))) {
    py::setattr(self, "reset_mem", py::getattr(self, "_reset_mem_none"));
  }
  // Any other mechanism binds nothing: the CPU step refuses it, the GPU path resets by
  // subtraction whatever the mechanism.

  if (gpu) {
    call_require_cuda("LIFLayer");
    log_reset_notice(self);
    py::setattr(self, "forward", py::getattr(self, "forward_gpu"));
    move_attr(self, "thresholds", gpu_device());
  } else {
    py::setattr(self, "forward", py::getattr(self, "forward_serial"));
  }
}

// ------------------------------------------------------------------ LIFSynapse

void synapse_init(py::object self, py::object nb_inputs, py::object nb_outputs, py::object device,
                  py::object use_bias, py::object bias_learn, py::object quantization_bit,
                  py::object init) {
  qalix::nn_module_class().attr("__init__")(self);
  py::setattr(self, "nb_inputs", nb_inputs);
  py::setattr(self, "nb_outputs", nb_outputs);
  py::setattr(self, "quantization_bit", quantization_bit);
  py::object dev = device.attr("lower")();
  check_device(dev);
  const bool gpu = dev.equal(py::str("gpu"));
  // Checked before anything is allocated on the GPU.
  if (gpu) call_require_cuda("LIFSynapse");
  py::setattr(self, "device", dev);
  const std::string target = gpu ? gpu_device().str() : "cpu";
  py::setattr(self, "target_device", py::str(target));
  auto torch = qalix::torch_module();
  py::object empty = torch.attr("empty")(nb_inputs, nb_outputs, py::arg("device") = target);
  py::setattr(self, "weight", parameter_class()(empty, py::arg("requires_grad") = true));
  glob("init_weights")(self, py::arg("init") = init);
  py::setattr(self, "forward", py::getattr(self, gpu ? "forward_gpu" : "forward_serial"));
  if (truth(use_bias)) {
    py::object ones = torch.attr("ones")(nb_outputs, py::arg("device") = target);
    py::setattr(self, "bias", parameter_class()(ones * py::float_(0.1),
                                                py::arg("requires_grad") = py::bool_(truth(bias_learn))));
  } else {
    py::setattr(self, "bias", py::none());
  }
  if (!quantization_bit.is_none()) {
    py::setattr(self, "fake_quant", glob("FakeQuantize")(py::arg("bits") = quantization_bit,
                                                         py::arg("quant_params") = glob("LIF_QUANT_PARAMS")));
  }
}

void synapse_build_q(py::object self) {
  py::object w = py::getattr(self, "weight");
  py::object b = py::getattr(self, "bias");
  if (!py::getattr(self, "quantization_bit").is_none()) {
    py::object fq = py::getattr(self, "fake_quant");
    if (!b.is_none()) {
      auto wb = unpack(fq(w, b), 2);
      w = wb[0];
      b = wb[1];
    } else {
      w = fq(w);
      b = py::none();
    }
  }
  py::setattr(self, "weight_to_use", w);
  py::setattr(self, "bias_to_use", b);
}

at::Tensor synapse_forward_serial(py::object self, const at::Tensor& input) {
  py::object w = find_attr(self, names().weight_to_use);
  if (!w) qalix::raise(PyExc_RuntimeError, kPrepareSerial);
  at::Tensor out = at::mm(input, w.cast<at::Tensor>());
  if (py::getattr(self, "bias").is_none()) return out;
  return out + py::getattr(self, "bias_to_use").cast<at::Tensor>();
}

at::Tensor synapse_forward_gpu(py::object self, const at::Tensor& input) {
  py::object w = find_attr(self, names().weight_to_use);
  py::object b;
  if (w) {
    b = py::getattr(self, "bias_to_use");
  } else {
    w = py::getattr(self, "weight");
    b = py::getattr(self, "bias");
  }
  at::Tensor out = at::matmul(input, w.cast<at::Tensor>());
  if (py::getattr(self, "bias").is_none()) return out;
  return out + b.cast<at::Tensor>();
}

void synapse_get_quant_weights(py::object self) {
  py::object fq = glob("FakeQuantize")(py::arg("bits") = py::getattr(self, "quantization_bit"),
                                       py::arg("quant_params") = glob("LIF_QUANT_PARAMS"));
  py::object w = py::getattr(self, "weight");
  w.attr("data") = fq(w).attr("data");
}

void synapse_to_gpu(py::object self) {
  call_require_cuda("LIFSynapse.to_gpu");
  const at::Device dev = gpu_device();
  py::object where = py::cast(dev);
  py::setattr(self, "device", py::str("gpu"));
  py::setattr(self, "target_device", py::str(dev.str()));
  py::object w = py::getattr(self, "weight");
  w.attr("data") = w.attr("data").attr("to")(where);
  py::object b = py::getattr(self, "bias");
  if (!b.is_none()) b.attr("data") = b.attr("data").attr("to")(where);
  if (py::hasattr(self, "fake_quant")) {
    py::setattr(self, "fake_quant", py::getattr(self, "fake_quant").attr("to")(where));
  }
  for (const char* name : {"weight_to_use", "bias_to_use"}) {
    py::object t = py::getattr(self, name, py::none());
    if (!t.is_none()) py::setattr(self, name, t.attr("to")(where));
  }
  py::setattr(self, "forward", py::getattr(self, "forward_gpu"));
  if (py::hasattr(self, "weight_to_use")) py::getattr(self, "build_Q")();
}

// ------------------------------------------------------------------ signatures

// A class attribute `__signature__` that only the class sees: instances get None, so
// inspect.signature of a layer object still describes the object's own call.
py::object class_signature_type(py::module_& m) {
  static py::object* t = nullptr;
  if (!t) {
    py::object builtins = py::module_::import("builtins");
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = py::str("_ClassSignature");
    ns["__slots__"] = py::make_tuple("signature");
    ns["__doc__"] = py::str("The signature of a class, hidden from its instances.");
    t = new py::object(builtins.attr("type")("_ClassSignature", py::make_tuple(builtins.attr("object")), ns));
    py::setattr(*t, "__get__",
                py::cpp_function(
                    [](py::object self, py::object obj, py::object) -> py::object {
                      return obj.is_none() ? py::object(self.attr("signature")) : py::object(py::none());
                    },
                    py::name("__get__"), py::is_method(*t), py::arg("obj"), py::arg("owner") = py::none(),
                    py::doc("__get__(self, obj, owner=None)\n--\n\n")));
  }
  return *t;
}

struct Param {
  const char* name;
  py::object default_value;  // null: required
  py::object annotation = py::object();
};

void set_class_signature(py::module_& m, py::handle cls, const std::vector<Param>& params) {
  py::module_ inspect = py::module_::import("inspect");
  py::object P = inspect.attr("Parameter");
  py::list plist;
  for (const auto& p : params) {
    py::dict kw;
    kw["kind"] = P.attr("POSITIONAL_OR_KEYWORD");
    if (p.default_value) kw["default"] = p.default_value;
    if (p.annotation) kw["annotation"] = p.annotation;
    plist.append(P(p.name, **kw));
  }
  py::object desc = class_signature_type(m)();
  desc.attr("signature") = inspect.attr("Signature")(plist);
  py::setattr(cls, "__signature__", desc);
}

}  // namespace

QALIX_MODULE(lif, m) {
  m.doc() = "The generic LIF neuron layer and its dense synapse.";
  globals() = m.attr("__dict__").cast<py::dict>();
  py::dict g = globals();

  // Imports.
  py::module_ torch = qalix::torch_module();
  py::object nn = torch.attr("nn");
  g["torch"] = torch;
  g["nn"] = nn;
  g["FakeQuantize"] = py::module_::import("qalixsdk.backend.quantization").attr("FakeQuantize");
  g["cast_to_tensor"] = py::module_::import("qalixsdk.utils.param_check").attr("cast_to_tensor");
  {
    // from qalixsdk.surrogate import *
    py::module_ sur = py::module_::import("qalixsdk.surrogate");
    py::object public_names = py::getattr(sur, "__all__", py::none());
    if (public_names.is_none()) {
      py::list all;
      for (auto item : sur.attr("__dict__").cast<py::dict>()) {
        std::string key = py::str(item.first);
        if (!key.empty() && key[0] != '_') all.append(item.first);
      }
      public_names = all;
    }
    for (auto name : public_names) g[name] = sur.attr(name);
  }
  py::module_ autograd = py::module_::import("qalixsdk.layers.ext.lif.lif_autograd");
  g["LIFGradFF"] = autograd.attr("LIFGradFF");
  g["LIFGradRC"] = autograd.attr("LIFGradRC");
  g["encode_surrogate"] = py::module_::import("qalixsdk.layers.ext.common").attr("encode_surrogate");
  g["SpikeStats"] = py::module_::import("qalixsdk.layers.SpikeStats").attr("SpikeStats");
  g["InitSpec"] = py::module_::import("qalixsdk.init.weight_setup").attr("InitSpec");
  g["init_weights"] = py::module_::import("qalixsdk.init.lif").attr("init_weights");

  // Module objects.
  qalix::basic_config(20, "%(asctime)s - %(name)s - %(levelname)s - %(message)s");
  g["logger"] = qalix::get_logger(m.attr("__name__").cast<std::string>());
  g["_UNSET"] = py::module_::import("builtins").attr("object")();
  qalix::def(m, "is_default(init)", &is_default,
             "True exactly when `init` is this module's `_UNSET` object (the constructor's\n"
             "marker for an initialiser that was not given).",
             py::arg("init"));
  qalix::def(m, "_require_cuda(context)", &require_cuda,
             "Raise RuntimeError naming `context` unless torch.cuda.is_available().",
             py::arg("context"));
  // The device of every tensor moved to the GPU, read at each use.
  g["_GPU_DEVICE"] = py::str("cuda");

  // The weight range of the fake quantization of LIF weights (synapse weight and bias,
  // recurrent matrix).
  py::object quant_record = qalix::make_dataclass(
      m, "LIFQuantParams", {{"w_min", "float", py::float_(-1.0)}, {"w_max", "float", py::float_(1.0)}},
      "Weight range of the fake quantization of LIF synapses and recurrent LIF layers.");
  g["LIF_QUANT_PARAMS"] = quant_record();

  py::object xavier = nn.attr("init").attr("xavier_uniform_");

  // ---------------------------------------------------------------- LIFLayer
  Class layer(m, "LIFLayer", py::make_tuple(g["SpikeStats"], nn.attr("Module")),
              "Leaky integrate-and-fire neuron layer (feed-forward or recurrent).\n\n"
              "Each step the membrane decays by exp(-dt/tau), adds the input current (and, in\n"
              "a recurrent layer, the previous spikes times the recurrent matrix), spikes where\n"
              "it exceeds the threshold and is reset by subtraction, to zero or not at all.\n"
              "`forward` runs one CPU step ([B, N], state kept) or a whole GPU sequence\n"
              "([B, T, N], subtraction reset, no kept state).");
  py::object default_spike_grad = g["fast_sigmoid"]();
  g["_default_spike_grad"] = default_spike_grad;
  layer
      .init(&layer_init, py::arg("n_neurons"), py::arg("taus"), py::arg("thresholds"),
            py::arg("reset_mechanism"), py::arg("dt"), py::arg("spike_grad") = default_spike_grad,
            py::arg("layer_topology") = "FF", py::arg("learn_taus") = false,
            py::arg("learn_thresholds") = false, py::arg("device") = "cpu",
            py::arg("init") = g["_UNSET"], py::arg("quantization_bit") = py::none(),
            py::arg("detach_reset") = false)
      .def("set_taus(self, taus)", &layer_set_taus,
           "Replace the time constants (seconds; one number or one per neuron) and the\n"
           "per-step decay factors exp(-dt/tau). Refused (TypeError, nothing changed) on a\n"
           "layer whose decay factors are learnt.",
           py::arg("taus"))
      .def("forward_serial(self, x)", &layer_forward_serial,
           "One CPU time step of input current x [B, N]; returns (spikes, membrane).\n"
           "A recurrent layer must have been prepared (build_Q / net_setup) first.",
           py::arg("x"))
      .def("forward_ff(self, x)", &layer_forward_ff,
           "One CPU time step without the preparation check; returns (spikes, membrane).",
           py::arg("x"))
      .def("forward_gpu(self, x)", &layer_forward_gpu,
           "The whole sequence x [B, T, N] (or one step [B, N]) through the LIF GPU kernels,\n"
           "from a zero state, with subtraction reset; returns (spikes, membrane), float32\n"
           "[B, T, N].",
           py::arg("x"))
      .def("initialize(self, input_)", &layer_initialize,
           "Start a sequence: state = zero membrane and spikes shaped like `input_`.",
           py::arg("input_"))
      .def("reset(self)", &layer_reset, "Forget the state (state = None).")
      .def("reset_state(self)", &layer_reset, "Forget the state (state = None).")
      .def("build_Q(self)", &layer_build_q,
           "Recurrent layer: rebuild `weight_to_use` from `recurrent_weights` (fake-quantized\n"
           "with a bit width, else the parameter itself). Feed-forward: nothing.")
      .def("_reset_mem_sub(self, mem, spk)", &reset_sub,
           "Subtraction reset: mem - spk * thresholds.", py::arg("mem"), py::arg("spk"))
      .def("_reset_mem_to_zero(self, mem, spk)", &reset_zero,
           "Reset to zero: mem - spk * mem.", py::arg("mem"), py::arg("spk"))
      .def("_reset_mem_none(self, mem, spk)", &reset_none,
           "No reset: mem unchanged.", py::arg("mem"), py::arg("spk"))
      .def("to_gpu(self)", &layer_to_gpu,
           "Move the layer to the GPU path (parameters keep their identity); returns None.");
  {
    py::object cls = layer.type();
    py::dict d = cls.attr("__dict__").cast<py::dict>();
    own_fns().sub = PyInstanceMethod_GET_FUNCTION(d["_reset_mem_sub"].ptr());
    own_fns().zero = PyInstanceMethod_GET_FUNCTION(d["_reset_mem_to_zero"].ptr());
    own_fns().none = PyInstanceMethod_GET_FUNCTION(d["_reset_mem_none"].ptr());
    own_fns().forward_ff = PyInstanceMethod_GET_FUNCTION(d["forward_ff"].ptr());
    set_class_signature(m, cls,
                        {{"n_neurons", py::object()},
                         {"taus", py::object()},
                         {"thresholds", py::object()},
                         {"reset_mechanism", py::object()},
                         {"dt", py::object()},
                         {"spike_grad", default_spike_grad},
                         {"layer_topology", py::str("FF")},
                         {"learn_taus", py::bool_(false)},
                         {"learn_thresholds", py::bool_(false)},
                         {"device", py::str("cpu")},
                         {"init", g["_UNSET"], py::str("InitSpec")},
                         {"quantization_bit", py::none()},
                         {"detach_reset", py::bool_(false)}});
  }

  // ---------------------------------------------------------------- LIFSynapse
  Class synapse(m, "LIFSynapse", py::make_tuple(nn.attr("Module")),
                "Dense synapse of LIF networks: input [.., nb_inputs] times `weight`\n"
                "[nb_inputs, nb_outputs], plus an optional bias, optionally fake-quantized.");
  synapse
      .init(&synapse_init, py::arg("nb_inputs"), py::arg("nb_outputs"), py::arg("device") = "cpu",
            py::arg("use_bias") = false, py::arg("bias_learn") = false,
            py::arg("quantization_bit") = py::none(), py::arg("init") = xavier)
      .def("build_Q(self)", &synapse_build_q,
           "Rebuild `weight_to_use` and `bias_to_use` (fake-quantized with a bit width, else\n"
           "the parameters themselves).")
      .def("forward_serial(self, input_spikes)", &synapse_forward_serial,
           "One step: input_spikes [B, nb_inputs] -> [B, nb_outputs]. Needs build_Q first.",
           py::arg("input_spikes"))
      .def("forward_gpu(self, input_spikes)", &synapse_forward_gpu,
           "[..., nb_inputs] -> [..., nb_outputs] in one product (the raw parameters when\n"
           "never built).",
           py::arg("input_spikes"))
      .def("get_quant_weights(self)", &synapse_get_quant_weights,
           "Write the quantized values into `weight` itself.")
      .def("to_gpu(self)", &synapse_to_gpu,
           "Move the synapse to the GPU path (parameters keep their identity); returns None.");
  set_class_signature(m, synapse.type(),
                      {{"nb_inputs", py::object()},
                       {"nb_outputs", py::object()},
                       {"device", py::str("cpu")},
                       {"use_bias", py::bool_(false)},
                       {"bias_learn", py::bool_(false)},
                       {"quantization_bit", py::none()},
                       {"init", xavier, py::str("InitSpec")}});
}
