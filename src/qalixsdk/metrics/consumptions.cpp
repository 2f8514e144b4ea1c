// Chip power of a Z7v1 or Z7v2 network from the spikes of one run.
//
// Every weight matrix (a synapse's weight, a recurrent layer's recurrent_weights) is
// billed with four terms: the dynamic and the static power of its present synapses
// (|w| > 0.1) and the dynamic and the static power of the neurons it feeds.
#include "snn/hw_stages.h"

#include <torch/csrc/Device.h>
#include <torch/csrc/autograd/python_variable.h>

namespace py = pybind11;

namespace {

using qalix::global;
using qalix::is_instance;

// Looks up each name among the module's globals at every call and returns the classes as one
// tuple, so a single is_instance call can test against several classes at once.
py::tuple classes(std::initializer_list<const char*> names) {
  py::tuple out(names.size());
  size_t i = 0;
  for (const char* name : names) out[i++] = global(name);
  return out;
}

// ------------------------------------------------------------------ numbers and tensors

// A plain number as a Scalar (int, float, bool, or anything float() accepts).
at::Scalar scalar_of(py::handle v) {
  // Bool is tested before int because True and False are also Python ints; this keeps True as a
  // boolean Scalar rather than the integer 1.
  if (PyBool_Check(v.ptr())) return at::Scalar(v.ptr() == Py_True);
  if (PyLong_Check(v.ptr())) {
    int overflow = 0;
    const long long i = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    // An int that does not fit in 64 bits falls through to real_number and becomes a double; for
    // example 2**70 is carried as a float rather than raising.
    if (!overflow) return at::Scalar(static_cast<int64_t>(i));
  }
  if (const std::optional<double> d = qalix::real_number(v)) return at::Scalar(*d);
  qalix::raise(PyExc_TypeError, "expected a number or a tensor, got " + qalix::type_text(v));
}

// A record constant: a tensor, or a plain number.
struct Constant {
  std::optional<at::Tensor> tensor;
  at::Scalar number;
};

Constant constant(py::handle record, const char* name) {
  const py::object v = record.attr(name);
  if (THPVariable_Check(v.ptr())) return {THPVariable_Unpack(v.ptr()), at::Scalar()};
  return {std::nullopt, scalar_of(v)};
}

// t / x, x a number or a tensor.
at::Tensor divide(const at::Tensor& t, py::handle x) {
  // nseconds is a tensor when dt was passed as a tensor, so both forms are accepted.
  if (THPVariable_Check(x.ptr())) return t / THPVariable_Unpack(x.ptr());
  return t / scalar_of(x);
}

at::Device device_of(py::handle device) {
  // Anything torch.device() accepts, such as a device string, is converted through Python.
  if (THPDevice_Check(device.ptr())) return reinterpret_cast<THPDevice*>(device.ptr())->device;
  return global("torch").attr("device")(device).cast<at::Device>();
}

// ------------------------------------------------------------------ the four terms

at::Tensor dynamic_synapse(const at::Tensor& mask, const at::Tensor& spk, py::handle nseconds,
                           py::handle scp) {
  // The mask arrives as an int tensor and may sit on W's device; it is cast to the spikes' device
  // and dtype so the einsum operands match.
  const at::Tensor marks = mask.to(spk.device(), spk.scalar_type());
  const Constant energy = constant(scp, "synapse_dynamic_energy");
  const at::Tensor mask_dynamic_energy =
      energy.tensor ? marks * energy.tensor->to(spk.device(), spk.scalar_type())
                    : marks * energy.number;
  // [B, N]: the time steps and the inputs are contracted; every spike of neuron n costs
  // one event on each present synapse of column n.
  const at::Tensor syn_dyn = at::einsum("btn, mn -> bn", {spk, mask_dynamic_energy});
  // The mean over the batch gives the energy of one run, summed over neurons, and dividing by the
  // run length gives power. For example, per-sample rows [3, 1] and [1, 1] average to [2, 1], sum
  // to 3, and with nseconds 0.5 give 6.
  return divide(syn_dyn.mean(0).sum(), nseconds);
}

at::Tensor static_synapse(const at::Tensor& mask, py::handle scp) {
  const Constant power = constant(scp, "synapse_static_power");
  // With an int mask, the sum counts the present synapses scaled by the static power. A tensor
  // constant is moved to the mask's device but keeps its own dtype.
  return (power.tensor ? mask * power.tensor->to(mask.device()) : mask * power.number).sum();
}

at::Tensor dynamic_spike(const at::Tensor& spk, py::handle nseconds, py::handle lcp) {
  const Constant cons = constant(lcp, "spike_cons");
  at::Tensor per_sample;
  // This branch handles a spike_cons with several values, such as one per neuron of shape [N],
  // which broadcasts against spikes [B, T, N]; a one-element tensor with more dimensions than the
  // spikes also lands here.
  if (cons.tensor && (cons.tensor->numel() != 1 || cons.tensor->dim() > spk.dim())) {
    per_sample = (spk * cons.tensor->to(spk.device(), spk.scalar_type())).sum({1, 2});
  } else {
    // One value: the spike counts are scaled, no spike-sized product is made.
    const at::Tensor counts = spk.sum({1, 2});
    // reshape({}) turns a one-element tensor such as [[c]] into a scalar, so the [B] counts keep
    // shape [B] instead of broadcasting to [1, B].
    per_sample = cons.tensor
                     ? counts * cons.tensor->to(spk.device(), spk.scalar_type()).reshape({})
                     : counts * cons.number;
  }
  // Each sample's spike energy is averaged over the batch and then divided by the run length in
  // seconds.
  return divide(per_sample.mean(0), nseconds);
}

at::Tensor static_spike(py::handle n_out, const at::Device& device, at::ScalarType dtype,
                        py::handle lcp) {
  const py::object cons = lcp.attr("spike_cons");
  // A tensor constant is moved to the requested device and dtype and then scaled by the number of
  // fed neurons.
  if (THPVariable_Check(cons.ptr()))
    return THPVariable_Unpack(cons.ptr()).to(device, dtype) * scalar_of(n_out);
  // The product of two numbers, then a tensor of it.
  return at::scalar_tensor(scalar_of(qalix::num::mul(cons, n_out)),
                           at::TensorOptions().device(device).dtype(dtype));
}

// ------------------------------------------------------------------ records and modules

py::tuple consumption_params(py::handle module) {
  // Z7v2 classes are tested first, so a module matching both families is billed as family 2.
  const char* family = nullptr;
  if (is_instance(module, classes({"Z7v2Layer", "Z7v2Synapse", "Z7v2Frontend"}))) family = "2";
  else if (is_instance(module, classes({"Z7v1Layer", "Z7v1Synapse", "Z7v1Frontend"}))) family = "1";
  if (!family) {
    qalix::raise(PyExc_ValueError, "Unsupported module type for consumption params: " +
                                       qalix::hw::class_name(module));
  }
  const std::string suffix = family;
  // Calling the record classes with no arguments builds fresh parameter records on every call.
  py::object lcp = global(("LCP" + suffix).c_str())();
  py::object scp = global(("SCP" + suffix).c_str())();
  return py::make_tuple(lcp, scp);
}

// frontend_dropped records that spike entry 0 belongs to the removed stage's layer, so the
// estimate starts reading spikes at entry 1.
struct PowerModules {
  py::list modules;
  bool frontend_dropped = false;
};

PowerModules power_modules(py::handle model) {
  if (!is_instance(model, global("nn").attr("Module")))
    qalix::raise(PyExc_TypeError, "model must be a torch.nn.Module, got " + qalix::type_text(model));
  const py::tuple kept_kinds = classes({"Z7v1Layer", "Z7v1Synapse", "Z7v2Layer", "Z7v2Synapse",
                                        "Z7v1Frontend", "Z7v2Frontend"});
  PowerModules out;
  // Modules come from modules(), so they appear in its traversal order and the model itself is
  // included if it is one of the kept kinds.
  for (py::handle mod : model.attr("modules")())
    if (is_instance(mod, kept_kinds)) out.modules.append(mod);
  if (out.modules.empty())
    qalix::raise(PyExc_ValueError, "No supported hardware layers were found inside the provided model.");
  // The stage is dropped only when a frontend is immediately followed by a layer at the head of
  // the list; both modules are removed.
  if (out.modules.size() >= 2 &&
      is_instance(out.modules[0], classes({"Z7v1Frontend", "Z7v2Frontend"})) &&
      is_instance(out.modules[1], classes({"Z7v1Layer", "Z7v2Layer"}))) {
    qalix::warn("Frontend power consumption is not supported yet. Skipping the initial Frontend -> "
                "Layer stage in power estimation.",
                1);
    out.modules = py::list(out.modules[py::slice(2, out.modules.size(), 1)]);
    out.frontend_dropped = true;
    // This happens for a model holding nothing but that frontend and layer.
    if (out.modules.empty()) {
      qalix::raise(PyExc_ValueError, "After skipping the unsupported frontend stage, no hardware "
                                     "modules remain for power estimation.");
    }
  }
  return out;
}

// ------------------------------------------------------------------ the estimate

// Entry i of spks as a tensor; an entry that is not one raises the AttributeError of the
// attribute a tensor would have.
at::Tensor spike_entry(py::handle spks, int64_t i) {
  const py::object entry = qalix::checked(PyObject_GetItem(spks.ptr(), py::int_(i).ptr()));
  if (!THPVariable_Check(entry.ptr())) {
    // Reading .device makes an entry without that attribute raise AttributeError; an entry that
    // has the attribute but is not a tensor raises the TypeError below.
    [[maybe_unused]] const py::object device = entry.attr("device");  // AttributeError
    qalix::raise(PyExc_TypeError, "spike entries must be tensors, got " + qalix::type_text(entry));
  }
  return THPVariable_Unpack(entry.ptr());
}

// The dtype the terms are computed in: the spikes' own, but float32 for narrower floating
// spikes, whose range would round the picowatt constants to zero.
at::ScalarType compute_dtype(at::ScalarType spikes) {
  // For example, float16 and bfloat16 (2 bytes) are raised to float32, float64 is kept, and
  // integer spikes keep their own type.
  return at::isFloatingType(spikes) && c10::elementSize(spikes) < 4 ? at::kFloat : spikes;
}

py::object get_chip_consumption(py::handle model, py::handle spks, py::handle dt) {
  // The estimate is a measurement only, so no autograd graph is built.
  at::NoGradGuard no_grad;
  const PowerModules power = power_modules(model);

  const at::Tensor first = spike_entry(spks, 0);
  // The accumulator takes entry 0's device and compute dtype.
  at::Tensor total_power = at::zeros({}, first.options().dtype(compute_dtype(first.scalar_type())));
  // Run length is time steps times dt; for example, 100 steps of 1e-3 s give 0.1 s.
  const py::object nseconds = qalix::num::mul(py::int_(first.size(1)), dt);

  const py::tuple frontends = classes({"Z7v1Frontend", "Z7v2Frontend"});
  const py::tuple layers = classes({"Z7v1Layer", "Z7v2Layer"});
  // The entry of spks of the next neuron layer; the dropped frontend stage's layer is
  // entry 0.
  int64_t layer_idx = power.frontend_dropped ? 1 : 0;
  for (py::handle m : power.modules) {
    // A frontend that was not dropped is neither billed nor counted as a layer, so it does not
    // advance layer_idx.
    if (is_instance(m, frontends)) continue;
    const std::vector<py::object> records = qalix::unpack(consumption_params(m), 2);
    const py::object &lcp = records[0], &scp = records[1];
    // A module's weight and recurrent_weights are both billed with the same spike entry; the index
    // advances only after the module is finished.
    for (const char* name : {"weight", "recurrent_weights"}) {
      const py::object value = qalix::getattr_or_null(m, py::str(name));
      if (!value || !THPVariable_Check(value.ptr())) continue;
      const at::Tensor& W = THPVariable_Unpack(value.ptr());
      // Spikes are read again for every matrix, so spks must hold an entry for every index that
      // layer_idx reaches.
      const at::Tensor entry = spike_entry(spks, layer_idx);
      const at::Tensor spk = entry.to(W.device(), compute_dtype(entry.scalar_type()));
      // A synapse counts as present only when |w| > 0.1; a weight of exactly 0.1 is absent.
      const at::Tensor mask = (W.abs() > 0.1).to(W.device()).to(at::kInt);
      total_power.add_(((dynamic_synapse(mask, spk, nseconds, scp) + static_synapse(mask, scp)) +
                        dynamic_spike(spk, nseconds, lcp)) +
                       static_spike(py::int_(W.size(1)), W.device(), spk.scalar_type(), lcp));
    }
    // Only neuron layers advance the index, so a synapse shares the index of the layer that
    // follows it.
    if (is_instance(m, layers)) ++layer_idx;
  }
  // item() returns the total as a plain Python number.
  return py::cast(total_power).attr("item")();
}

}  // namespace

QALIX_MODULE(consumptions, m) {
  m.doc() = "Chip power of Z7v1 and Z7v2 networks from recorded spikes.";
  // These imports fill the module globals that classes(), global() and consumption_params look up
  // by name when called.
  qalix::import_as(m, "warnings");
  qalix::import_as(m, "torch");
  qalix::import_as(m, "torch.nn", "nn");
  qalix::from_import_as(m, "qalixsdk.backend.Z7.consts",
                        {{"LayerConsumptionParams", "LCP1"}, {"SynapseConsumptionParams", "SCP1"}});
  qalix::from_import_as(m, "qalixsdk.backend.Z8.consts",
                        {{"LayerConsumptionParams", "LCP2"}, {"SynapseConsumptionParams", "SCP2"}});
  qalix::from_import(m, "qalixsdk.layers.z7v1_neurons", {"Z7v1Layer", "Z7v1Synapse"});
  qalix::from_import(m, "qalixsdk.layers.z7v2_neurons", {"Z7v2Layer", "Z7v2Synapse"});
  qalix::from_import(m, "qalixsdk.layers.frontend", {"Z7v1Frontend", "Z7v2Frontend"});

  qalix::def(m, "_dynamic_synapse_consumption(mask, spk, nseconds, scp)", &dynamic_synapse,
             "Energy of the synaptic events per second: every spike of neuron n [B, T, N]\n"
             "costs synapse_dynamic_energy on each present synapse of mask column n\n"
             "[N_in, N_out]; averaged over the batch, divided by nseconds. In spk's dtype, on\n"
             "spk's device.");
  qalix::def(m, "_static_synapse_consumption(mask, scp)", &static_synapse,
             "synapse_static_power times the number of present synapses, on mask's device.");
  qalix::def(m, "_dynamic_spike_power(spk, nseconds, lcp)", &dynamic_spike,
             "spike_cons times the mean spike count per sample, divided by nseconds. In spk's\n"
             "dtype, on spk's device.");
  qalix::def(m, "_static_spike_power(N_out, device, dtype, lcp)",
             [](py::handle n_out, py::handle device, py::handle dtype, py::handle lcp) {
               // The Python device and dtype arguments are converted before the shared C++ term is
               // called.
               return static_spike(n_out, device_of(device), dtype.cast<at::ScalarType>(), lcp);
             },
             "spike_cons times N_out, the neurons fed by one weight matrix, as a tensor on\n"
             "device in dtype.");
  qalix::def(m, "_get_consumption_params(module)", &consumption_params,
             "New (layer record, synapse record) of the module's chip family (Z7v2 tested\n"
             "first).");
  qalix::def(m, "_get_power_modules(model)",
             [](py::handle model) { return power_modules(model).modules; },
             "The Z7v1/Z7v2 layers, synapses and frontends of the model in module order; a\n"
             "leading frontend -> layer stage is dropped with a warning.");
  qalix::def(m, "get_chip_consumption(model, spks, dt)", &get_chip_consumption,
             "Estimated chip power of a Z7v1 or Z7v2 network for the given spikes.\n\n"
             "spks holds one spike tensor [batch, time, neurons] per neuron layer of the model,\n"
             "in module order, a dropped frontend stage's layer included, as networks return\n"
             "them; entry 0 fixes the device, the dtype and the number of time steps; dt is the\n"
             "step in seconds. A synapse's weight is billed with the spikes of the layer it\n"
             "feeds, the entry whose index is the number of layers before it (counting the\n"
             "dropped frontend stage's layer as entry 0); a recurrent layer's matrix with its\n"
             "own spikes, the same count. A frontend that stays in the module list is skipped.\n"
             "Each matrix adds the dynamic and static synapse terms and the dynamic and static\n"
             "spike terms. Float16 and bfloat16 spikes are computed in float32; the total is\n"
             "returned as a float. Runs without gradient recording.");
}
