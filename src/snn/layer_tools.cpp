// Pieces shared by the layer modules: topology test, GPU check and placement, moves that
// keep parameter objects, step state.
#include "snn/layer_tools.h"

#include <torch/csrc/autograd/python_variable.h>
#include <torch/csrc/jit/frontend/tracer.h>
#include <c10/core/impl/TorchDispatchModeTLS.h>

#include <cctype>
#include <cstring>

namespace qalix::layers {

bool topology_is(py::handle topology, const char* upper) {
  // Fast path for ASCII str: it compares the length and then each character upper-cased, so "rc"
  // and "Rc" both match "RC". `upper` must already be upper case.
  if (PyUnicode_Check(topology.ptr()) && PyUnicode_IS_ASCII(topology.ptr())) {
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(topology.ptr(), &len);
    if (static_cast<size_t>(len) != std::strlen(upper)) return false;
    for (Py_ssize_t i = 0; i < len; ++i)
      if (std::toupper(static_cast<unsigned char>(s[i])) != upper[i]) return false;
    return true;
  }
  static const Name upper_name("upper");
  // Other objects go through their own upper() and Python ==. An object without upper raises
  // AttributeError.
  return py::getattr(topology, upper_name)().equal(py::str(upper));
}

void check_topology(py::handle topology) {
  if (topology_is(topology, "RC") || topology_is(topology, "FF")) return;
  raise(PyExc_KeyError, "Supported layer_topology are FF and RC, passed " + str(topology));
}

void require_cuda(py::handle context) {
  // The type is checked before availability, so a non-str context raises TypeError even on a
  // machine with a GPU.
  if (!PyUnicode_CheckExact(context.ptr()))
    raise(PyExc_TypeError, "context must be a str, got " + type_text(context));
  if (truth(torch_module().attr("cuda").attr("is_available")())) return;
  raise(PyExc_RuntimeError,
        str(context) + " requested GPU execution, but torch.cuda.is_available() is False.");
}

// Goes through the module global, so a Python-side replacement of _require_cuda is honoured.
void require_cuda_here(const char* context) { global("_require_cuda")(context); }

void define_require_cuda(py::module_& m) {
  def(m, "_require_cuda(context)", [](py::handle context) { require_cuda(context); },
      "Raise RuntimeError naming `context` unless torch.cuda.is_available().");
  // gpu_device reads this attribute at each call, so rebinding it, for example to "cuda:1",
  // redirects every "cuda" placement.
  m.attr("_GPU_DEVICE") = py::str("cuda");
}

at::Device gpu_device() { return at::Device(global("_GPU_DEVICE").cast<std::string>()); }

// Only the exact text "cuda" is routed through _GPU_DEVICE. "cpu" or "cuda:0" go straight to
// at::Device.
at::Device placement(py::handle target_device) {
  const std::string name = str(target_device);
  return name == "cuda" ? gpu_device() : at::Device(name);
}

at::Tensor to_f32(const at::Tensor& t, const at::Device& device) {
  return t.to(device).contiguous().to(at::kFloat);
}

// Swaps .data rather than the attribute, so the same Parameter object, and anything holding a
// reference to it, sees the moved tensor.
void move_parameter(py::handle parameter, const at::Device& device) {
  static const Name data("data");
  const at::Tensor& t = THPVariable_Unpack(parameter.ptr());
  py::setattr(parameter, data, py::cast(t.detach().to(device)));
}

// modules() yields the module itself and every descendant. Parameters are moved in place, while
// buffers are replaced in their dict by the result of .to(device). None entries are skipped.
void move_module_tensors(py::handle module, const at::Device& device) {
  static const Name modules("modules"), parameters("_parameters"), buffers("_buffers");
  for (py::handle sub : module.attr(modules)()) {
    for (auto item : py::reinterpret_borrow<py::dict>(sub.attr(parameters)))
      if (!item.second.is_none()) move_parameter(item.second, device);
    py::dict registered = sub.attr(buffers);
    for (auto item : py::dict(registered))  // a copy: entries are replaced while walking
      if (!item.second.is_none())
        registered[item.first] = item.second.attr("to")(py::cast(device));
  }
}

bool is_parametrized(py::handle module, const char* name) {
  // The lookup is done once and held for the rest of the process.
  static py::object* test = nullptr;
  if (!test)
    test = new py::object(py::module_::import("torch.nn.utils.parametrize").attr("is_parametrized"));
  return truth((*test)(module, name));
}

void move_weight(py::handle module, const char* name, const at::Device& device) {
  // A parametrized weight is a computed attribute, so the tensors of its parametrization container
  // are moved instead.
  if (is_parametrized(module, name)) {
    move_module_tensors(module.attr("parametrizations").attr(name), device);
    return;
  }
  move_parameter(get_attr(module, py::str(name)), device);
}

py::object parameter_class() {
  static py::object* cls = new py::object(torch_module().attr("nn").attr("Parameter"));
  return *cls;
}

bool is_parameter(py::handle obj) { return is_instance(obj, parameter_class()); }

py::object parameter(py::handle data, bool requires_grad) {
  return parameter_class()(data, py::arg("requires_grad") = requires_grad);
}

void move_attr(py::handle module, const char* name, const at::Device& device, bool f32) {
  py::object value = find_attr(module, py::str(name));
  // A missing attribute or None is left untouched.
  if (!value || value.is_none()) return;
  if (is_parameter(value)) return move_parameter(value, device);
  // A value that is neither a Parameter nor a tensor fails this cast.
  at::Tensor t = value.cast<at::Tensor>();
  // With f32 the value also becomes contiguous float32.
  py::setattr(module, name, py::cast(f32 ? to_f32(t, device) : t.to(device)));
}

py::dict zero_state(const at::Tensor& like) {
  py::dict state;
  // Each of mem and spk gets its own zero tensor, with like's shape, dtype and device.
  state["mem"] = at::zeros_like(like);
  state["spk"] = at::zeros_like(like);
  return state;
}

void update_state(py::handle state, py::handle mem, py::handle spk) {
  static const Name mem_key("mem"), spk_key("spk");
  // An exact dict is written directly. Any other mapping goes through its update method, so
  // overrides of it run.
  if (PyDict_CheckExact(state.ptr())) {
    if (PyDict_SetItem(state.ptr(), mem_key.ptr(), mem.ptr()) < 0 ||
        PyDict_SetItem(state.ptr(), spk_key.ptr(), spk.ptr()) < 0)
      throw py::error_already_set();
    return;
  }
  py::dict items;
  items[mem_key] = mem;
  items[spk_key] = spk;
  state.attr("update")(items);
}

namespace {

// A surrogate class the fused step knows: its type, the forward it was made with and the
// name of its parameter.
struct KnownClass {
  PyTypeObject* type;
  PyObject* forward;
  snn::Surrogate::Kind kind;
  Name param;
};

const std::vector<KnownClass>& known_classes() {
  // Built once on first use. The forward stored is the one in the class dict at load time, with a
  // reference held, and it may be null. The entries are never released.
  static const auto* classes = [] {
    auto* list = new std::vector<KnownClass>();
    for (auto [module, cls, kind, param] :
         {std::tuple{"qalixsdk.surrogate.QuickSigmoid", "QuickSigmoid", snn::Surrogate::kFastSigmoid, "slope"},
          std::tuple{"qalixsdk.surrogate.Atan", "ATan", snn::Surrogate::kAtan, "alpha"}}) {
      py::object type = py::module_::import(module).attr(cls);
      PyObject* forward = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(type.ptr())->tp_dict, "forward");
      Py_XINCREF(forward);
      list->push_back({reinterpret_cast<PyTypeObject*>(type.release().ptr()), forward, kind, Name(param)});
    }
    return list;
  }();
  return *classes;
}

// A missing or non-dict hook attribute counts as non-empty, so hook_free then answers false.
bool empty_dict(PyObject* d) { return d && PyDict_Check(d) && PyDict_GET_SIZE(d) == 0; }

// No hook of the module itself or of every module would run around its forward.
bool hook_free(PyObject* instance_dict) {
  static const char* const own[] = {"_forward_hooks", "_forward_pre_hooks", "_backward_hooks",
                                    "_backward_pre_hooks"};
  for (const char* name : own)
    if (!empty_dict(PyDict_GetItemString(instance_dict, name))) return false;
  static py::module_* module = new py::module_(py::module_::import("torch.nn.modules.module"));
  static const Name global[] = {Name("_global_forward_hooks"), Name("_global_forward_pre_hooks"),
                                Name("_global_backward_hooks"), Name("_global_backward_pre_hooks")};
  for (const Name& name : global)
    if (!empty_dict(module->attr(name).ptr())) return false;
  return true;
}

// Operations reach the framework's dispatcher unseen by anything of Python's: not tracing,
// no dispatch mode (fake tensors, a mode that logs or transforms the operations) active.
bool unobserved() {
  return !torch::jit::tracer::isTracing() && !c10::impl::TorchDispatchModeTLS::any_modes_set();
}

}  // namespace

// Returns a description only when every condition holds: the exact class (a subclass is refused),
// no tracing or dispatch mode, no forward set on the instance, no hooks, the class forward
// unchanged since load, and a parameter that is an exact float or int. For example, a QuickSigmoid
// with slope = 25 gives {kFastSigmoid, 25.0}.
std::optional<snn::Surrogate> known_surrogate(py::handle spike_grad) {
  for (const KnownClass& known : known_classes()) {
    if (Py_TYPE(spike_grad.ptr()) != known.type) continue;
    if (!unobserved()) return std::nullopt;
    // This is a new reference, stolen below so that it is released on every return path.
    PyObject* instance = PyObject_GenericGetDict(spike_grad.ptr(), nullptr);
    if (!instance) throw py::error_already_set();
    py::object dict = py::reinterpret_steal<py::object>(instance);
    if (PyDict_GetItemString(instance, "forward") || !hook_free(instance)) return std::nullopt;
    // A class whose forward was rebound after loading no longer matches and is refused.
    if (PyDict_GetItemString(known.type->tp_dict, "forward") != known.forward) return std::nullopt;
    PyObject* param = PyDict_GetItem(instance, known.param.ptr());
    if (!param || !(PyFloat_CheckExact(param) || PyLong_CheckExact(param))) return std::nullopt;
    const double value = PyFloat_CheckExact(param) ? PyFloat_AS_DOUBLE(param) : PyLong_AsDouble(param);
    // -1.0 alone is a valid value; only together with a set error does it mean the conversion
    // overflowed, which is then cleared and refused.
    if (value == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    return snn::Surrogate{known.kind, value};
  }
  return std::nullopt;
}

// Returns a plain number when the value can be read without side effects. bool is not an exact
// int, so True yields nullopt.
std::optional<double> constant(py::handle value) {
  if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
  if (PyLong_CheckExact(value.ptr())) {
    const double d = PyLong_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    return d;
  }
  if (!THPVariable_Check(value.ptr()) || !unobserved()) return std::nullopt;  // no item() a mode sees
  const at::Tensor& t = THPVariable_Unpack(value.ptr());
  // torch.tensor(0.5) gives 0.5. A two-element tensor, an integer tensor, a GPU tensor or one
  // requiring grad gives nullopt.
  if (t.numel() != 1 || t.requires_grad() || !t.is_floating_point() || t.device().type() != at::kCPU)
    return std::nullopt;
  return t.item<double>();
}

}  // namespace qalix::layers
