// Sign tempering of Z7v1 and Z7v2 networks.
//
// Construction puts a RowBlockSignParam in front of every 2-D `weight` or
// `recurrent_weights` of the network that carries a quantization record `qp` (frontends
// excepted); `step(net, epoch)` raises the sharpness of every such parametrization along a
// geometric schedule from alpha_start to alpha_end.  State-dict hooks on the network save
// the constrained weights under the plain keys and rebuild the latents from plain weights
// on loading; `hardware_state_dict` and `bake_hardware_weights_` export hard-sign weights.
//
// The object keeps no reference to the network: every operation takes it as an argument.
// Keys that the hooks read or write are always derived from the receiving network's own
// tempered weights, never from the names found in a dictionary.
#include "qalix/flow.h"

#include <torch/csrc/autograd/python_variable.h>

#include <unordered_map>

namespace py = pybind11;

namespace {

// Interned names used as attribute and dictionary keys by every function here. Index 0 or 1 into
// weight_ids is what iter_rowblock_params and Snapshot store to mean weight or recurrent_weights.
struct Names {
  qalix::Name weight{"weight"}, recurrent_weights{"recurrent_weights"},
      parametrizations{"parametrizations"}, training{"training"}, qp{"qp"}, w_max{"w_max"},
      save_hard{"save_hard"}, alpha_start{"alpha_start"}, alpha_end{"alpha_end"},
      total_epochs{"total_epochs"}, state_dict_handle{"_state_dict_hook_handle"},
      load_handle{"_load_state_dict_pre_hook_handle"};
  // The two tensor names the class handles, in the order it tries them.
  std::array<py::handle, 2> weight_ids() const { return {weight, recurrent_weights}; }
};
// The object is allocated once and never deleted, so the names stay valid for the whole life of
// the process.
const Names& names() {
  static const Names* n = new Names();
  return *n;
}

// Resolves the module global that the module initializer binds to torch.nn.utils.parametrize.
py::object parametrize() { return qalix::global("parametrize"); }

bool is_parametrized(py::handle module, py::handle name) {
  return qalix::truth(parametrize().attr("is_parametrized")(module, name));
}

using qalix::is_instance;

// The parametrization list of `name` on `module`: module.parametrizations[name].
py::object parametrization_list(py::handle module, py::handle name) {
  return qalix::get_attr(module, names().parametrizations)[name];
}

// A module tempers (or holds a tempered) weight `name` only when the name is parametrized
// and readable.  The cheap registry test runs first; reading the attribute evaluates the
// parametrization.
bool has_parametrized(py::handle module, py::handle name) {
  return is_parametrized(module, name) && qalix::has_attr(module, name);
}

py::object plus(py::handle a, py::handle b) { return qalix::num::add(a, b); }
py::object text(const std::string& s) { return py::str(s); }

// ------------------------------------------------------------------ walkers

// (module_name, module, weight_id, sign_param) of every weight whose first parametrization
// is a RowBlockSignParam, in named_modules() order, "weight" before "recurrent_weights".
py::object iter_rowblock_params(py::handle net) {
  // next_weight indexes weight_ids: 0 and 1 are the two weight names still to try on the current
  // module, and 2 means both are done. The state sits behind a shared_ptr so that every call of
  // the returned iterator resumes from the same position.
  struct State {
    py::object modules;
    py::object name, module;
    size_t next_weight = 2;  // 2: take the next module
  };
  auto st = std::make_shared<State>();
  st->modules = py::iter(net.attr("named_modules")());
  return qalix::make_iterator([st]() -> py::object {
    const Names& n = names();
    for (;;) {
      if (st->next_weight == 2) {
        // PyIter_Next returns a new reference, or null at the end. A null with a pending Python
        // error is re-raised; a null without one ends this iterator with a null object.
        PyObject* item = PyIter_Next(st->modules.ptr());
        if (!item) {
          if (PyErr_Occurred()) throw py::error_already_set();
          return py::object();
        }
        std::vector<py::object> pair = qalix::unpack(py::reinterpret_steal<py::object>(item), 2);
        st->name = pair[0];
        st->module = pair[1];
        st->next_weight = 0;
      }
      // The post-increment moves past index 1 to 2, so the loop after recurrent_weights fetches
      // the next module.
      py::handle weight_id = n.weight_ids()[st->next_weight++];
      if (!has_parametrized(st->module, weight_id)) continue;
      py::object plist = parametrization_list(st->module, weight_id);
      // An empty parametrization list has no first entry to inspect, so the weight is skipped.
      if (py::len(plist) == 0) continue;
      py::object first = plist[py::int_(0)];
      // Weights whose first parametrization is some other kind are not tempered and are skipped.
      if (!is_instance(first, qalix::global("RowBlockSignParam"))) continue;
      return py::make_tuple(st->name, st->module, weight_id, first);
    }
  });
}

struct Tempered {
  py::object module_name, layer, weight_id, sign_param;
};

// Drains iter_rowblock_params in its order and hands each tuple to `f` as a Tempered.
template <class F>
void for_each_tempered(py::handle net, F&& f) {
  py::object it = iter_rowblock_params(net);
  while (PyObject* item = PyIter_Next(it.ptr())) {
    // PyIter_Next gave a new reference, and the tuple takes ownership of it.
    py::tuple t = py::reinterpret_steal<py::tuple>(item);
    f(Tempered{t[0], t[1], t[2], t[3]});
  }
  // The loop also stops on an error, so this check tells a raised exception apart from normal
  // exhaustion.
  if (PyErr_Occurred()) throw py::error_already_set();
}

// Unlike the walkers, this walks modules() and calls set_alpha on entry 0 of every parametrized
// weight or recurrent_weights without checking that entry's type.
void set_alpha_all(py::handle net, py::handle alpha) {
  for (py::handle m : net.attr("modules")()) {
    for (py::handle weight_id : names().weight_ids()) {
      if (!has_parametrized(m, weight_id)) continue;
      parametrization_list(m, weight_id)[py::int_(0)].attr("set_alpha")(alpha);
    }
  }
}

// ------------------------------------------------------------------ schedule

py::object alpha_schedule(py::handle epoch, py::handle total_epochs, py::handle alpha_start,
                          py::handle alpha_end) {
  namespace num = qalix::num;
  const py::int_ one(1);
  // A schedule of one epoch or fewer has no range to interpolate over, so it returns alpha_end
  // directly.
  if (num::compare(total_epochs, one, Py_LE)) return py::reinterpret_borrow<py::object>(alpha_end);
  // t = epoch / (total_epochs - 1). Epoch 0 gives t = 0 and alpha_start. Epoch total_epochs - 1
  // gives t = 1 and alpha_start * (alpha_end / alpha_start) = alpha_end.
  py::object t = num::div(epoch, num::sub(total_epochs, one));
  const py::float_ zero(0.0), unit(1.0);
  // The test is written as "not greater than 0", so a t that compares false both ways (NaN) also
  // becomes 0. Earlier epochs hold at alpha_start.
  if (!num::compare(t, zero, Py_GT)) t = zero;
  // Epochs past the last one stay at alpha_end.
  if (!num::compare(t, unit, Py_LT)) t = unit;
  py::object ratio = num::div(alpha_end, alpha_start);
  return num::mul(alpha_start, num::pow(ratio, t));
}

// ------------------------------------------------------------------ installation

void attach_rowblock_param(py::handle layer, py::handle block_size, py::handle alpha_init) {
  const Names& n = names();
  // register_parametrization adds container modules that the walk of modules() can reach. A
  // ParametrizationList itself is never tempered.
  if (is_instance(layer, parametrize().attr("ParametrizationList"))) return;
  if (is_instance(layer, py::make_tuple(qalix::global("Z7v1Frontend"), qalix::global("Z7v2Frontend"))))
    return;
  // A layer gets at most one tempered weight: `weight` when it exists, otherwise
  // `recurrent_weights`.
  py::handle weight_id = n.weight;
  py::object w = qalix::getattr_or_null(layer, n.weight);
  if (!w) {
    weight_id = n.recurrent_weights;
    w = qalix::getattr_or_null(layer, n.recurrent_weights);
    if (!w) return;
  }
  // A weight that is already parametrized is left alone, so calling this twice on one layer
  // changes nothing.
  if (is_parametrized(layer, weight_id)) return;
  if (w.is_none() || !THPVariable_Check(w.ptr())) return;
  const at::Tensor tensor = THPVariable_Unpack(w.ptr());
  if (tensor.dim() != 2) return;
  // detach().clone() gives W_init its own storage with no gradient history, so it does not share
  // storage with the live weight.
  const at::Tensor copy = tensor.detach().clone();
  // max_abs is read from the layer's quantization record, qp.w_max.
  py::object max_abs = qalix::get_attr(qalix::get_attr(layer, n.qp), n.w_max);
  py::object param = qalix::global("RowBlockSignParam")(
      py::arg("W_init") = copy, py::arg("block_size") = block_size,
      py::arg("max_abs") = max_abs, py::arg("alpha_init") = alpha_init);
  // The registration moves the tensor to parametrizations.<id>.original, which is the key layout
  // that the load hook rebuilds.
  parametrize().attr("register_parametrization")(layer, weight_id, param);
}

// The network's modules with their own training flags and the weight names that were
// parametrized before an installation.
struct Snapshot {
  // The modules vector holds references to every module, so the PyObject* keys of `training`
  // cannot be reused by new objects while the snapshot lives. parametrized[i] lines up with
  // modules[i].
  std::vector<py::object> modules;
  std::unordered_map<PyObject*, bool> training;
  std::vector<std::array<bool, 2>> parametrized;

  // This must be built before eval() and before any attachment, or it would record the changed
  // state.
  explicit Snapshot(py::handle net) {
    for (py::handle m : net.attr("modules")()) {
      modules.push_back(py::reinterpret_borrow<py::object>(m));
      training[m.ptr()] = qalix::truth(qalix::get_attr(m, names().training));
      const auto ids = names().weight_ids();
      parametrized.push_back({is_parametrized(m, ids[0]), is_parametrized(m, ids[1])});
    }
  }

  // Every former module gets its own flag back; a module added since (a parametrization
  // container and its entries) takes the flag of the module that holds it.
  void restore_modes(py::handle net) const {
    // Flags assigned during this walk, by module name. named_modules yields a parent before its
    // children, so a new module's parent is already in the map. Example: "fc.parametrizations"
    // takes the flag of "fc", and "fc.parametrizations.weight" then takes that one.
    std::unordered_map<std::string, bool> by_name;
    for (py::handle item : net.attr("named_modules")()) {
      std::vector<py::object> pair = qalix::unpack(item, 2);
      const std::string name = pair[0].cast<std::string>();
      bool flag;
      auto own = training.find(pair[1].ptr());
      if (own != training.end()) {
        flag = own->second;
      } else {
        const auto dot = name.rfind('.');
        auto parent = by_name.find(dot == std::string::npos ? std::string() : name.substr(0, dot));
        // The root network is always among the recorded modules, so at() finds it as the last
        // fallback.
        flag = parent != by_name.end() ? parent->second : training.at(net.ptr());
      }
      py::setattr(pair[1], names().training, py::bool_(flag));
      by_name[name] = flag;
    }
  }

  // Removes the parametrizations registered since the snapshot, latest first.
  void remove_new_parametrizations() const {
    const auto ids = names().weight_ids();
    // Walks the modules in reverse; `i-- > 0` counts down safely with an unsigned index.
    for (size_t i = modules.size(); i-- > 0;) {
      for (size_t k = 0; k < 2; ++k) {
        // Only weights that were unparametrized at snapshot time and are parametrized now are
        // undone.
        if (parametrized[i][k] || !is_parametrized(modules[i], ids[k])) continue;
        parametrize().attr("remove_parametrizations")(modules[i], ids[k],
                                                     py::arg("leave_parametrized") = false);
      }
    }
  }
};

// Tolerates a handle that was never installed (None) and resets it to None, so a second call does
// nothing.
void remove_hook(py::handle self, py::handle handle_name) {
  py::object handle = qalix::get_attr(self, handle_name);
  if (!handle.is_none()) handle.attr("remove")();
  py::setattr(self, handle_name, py::none());
}

void init(py::handle cls, py::handle self, py::handle net, py::handle total_epochs,
          py::handle alpha_start, py::handle alpha_end, py::handle save_hard) {
  const Names& n = names();
  qalix::call_super(cls, self, "__init__");
  py::setattr(self, n.alpha_start, alpha_start);
  py::setattr(self, n.alpha_end, alpha_end);
  py::setattr(self, n.total_epochs, total_epochs);
  py::setattr(self, n.save_hard, save_hard);
  // The handles start as None so the undo path can call remove_hook even when the failure happens
  // before the hooks exist.
  py::setattr(self, n.state_dict_handle, py::none());
  py::setattr(self, n.load_handle, py::none());

  const Snapshot before(net);
  // Attachment runs with the whole network in eval mode. restore_modes afterwards gives each
  // module its own flag back, including the containers created meanwhile.
  net.attr("eval")();
  qalix::with_undo(
      [&] {
        // The method is looked up on the instance, so an override in a subclass is used.
        py::object attach = self.attr("_attach_rowblock_param");
        for (py::handle layer : net.attr("modules")())
          attach(layer, py::arg("block_size") = 5, py::arg("alpha_init") = alpha_start);
        set_alpha_all(net, alpha_start);
        before.restore_modes(net);
        // The hooks are installed last. If installing them fails, the undo branch removes any
        // handle already stored.
        self.attr("_install_state_dict_hook")(net);
      },
      [&] {
        // The error leaves the network as it was: no hooks, no new parametrizations, every
        // module in its own mode.
        remove_hook(self, n.state_dict_handle);
        remove_hook(self, n.load_handle);
        before.remove_new_parametrizations();
        before.restore_modes(net);
      });
}

// ------------------------------------------------------------------ state dicts

py::object state_key(py::handle module_name, py::handle weight_id) {
  // The root module's name is empty, so its key is the bare weight name. A module "enc.fc" gives
  // "enc.fc.weight".
  if (!qalix::truth(module_name)) return py::reinterpret_borrow<py::object>(weight_id);
  return text(qalix::str(module_name) + "." + qalix::str(weight_id));
}

py::object parametrized_state_prefix(py::handle module_name, py::handle weight_id) {
  // Example: module "enc.fc" with weight "weight" gives "enc.fc.parametrizations.weight.", the
  // prefix of the original tensor and of the entry-0 state.
  if (!qalix::truth(module_name)) return text("parametrizations." + qalix::str(weight_id) + ".");
  return text(qalix::str(module_name) + ".parametrizations." + qalix::str(weight_id) + ".");
}

py::object detached_copy(py::handle tensor) { return tensor.attr("detach")().attr("clone")(); }

py::object constrained_weight(py::handle layer, py::handle weight_id, py::handle sign_param,
                              bool hard) {
  c10::NoGradGuard no_grad;
  if (hard) return detached_copy(sign_param.attr("constrained_weight")(py::arg("hard") = true));
  // Reading the attribute evaluates the parametrization, so the soft form is the current
  // constrained weight.
  return detached_copy(py::getattr(layer, weight_id));
}

bool starts_with_any(py::handle key, const std::vector<py::object>& prefixes) {
  if (!PyUnicode_Check(key.ptr()))
    return qalix::truth(key.attr("startswith")(py::tuple(py::cast(prefixes))));
  for (const py::object& p : prefixes) {
    // Direction -1 makes this a prefix match. A result below 0 signals a Python error.
    const Py_ssize_t r = PyUnicode_Tailmatch(key.ptr(), p.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw py::error_already_set();
    if (r) return true;
  }
  return false;
}

// Replacements are collected during the walk and inserted only after the deletion pass, so no
// inserted plain key can be removed by a prefix. The prefix argument lets this work when net is
// saved as a submodule of a larger model.
void replace_state_dict_with_constrained_weights(py::handle net, py::handle state_dict,
                                                 py::handle prefix, py::handle hard) {
  c10::NoGradGuard no_grad;
  const bool hard_form = qalix::truth(hard);
  py::dict replacements;
  std::vector<py::object> skip_prefixes;
  for_each_tempered(net, [&](const Tempered& t) {
    py::object key = plus(prefix, state_key(t.module_name, t.weight_id));
    replacements[key] = constrained_weight(t.layer, t.weight_id, t.sign_param, hard_form);
    skip_prefixes.push_back(plus(prefix, parametrized_state_prefix(t.module_name, t.weight_id)));
  });
  // The keys are copied first because entries are deleted while looping, and a dict cannot be
  // changed while its view is being iterated.
  const py::list keys(state_dict.attr("keys")());
  for (py::handle key : keys)
    if (starts_with_any(key, skip_prefixes) && PyObject_DelItem(state_dict.ptr(), key.ptr()) < 0)
      throw py::error_already_set();
  for (auto item : replacements) state_dict[item.first] = item.second;
}

void replace_constrained_weights_with_parametrization_state(py::handle net, py::handle state_dict,
                                                            py::handle prefix) {
  c10::NoGradGuard no_grad;
  for_each_tempered(net, [&](const Tempered& t) {
    py::object plain_key = plus(prefix, state_key(t.module_name, t.weight_id));
    // A dictionary without the plain key, for example one already in parametrized form, is left as
    // it is, so both forms load.
    if (!qalix::contains(state_dict, plain_key)) return;
    py::object w = state_dict[plain_key];
    if (!THPVariable_Check(w.ptr())) return;
    py::object param_prefix = plus(prefix, parametrized_state_prefix(t.module_name, t.weight_id));
    // The three latents come back in the order theta_m, a, alpha, matching the keys written below.
    std::vector<py::object> latents =
        qalix::unpack(t.sign_param.attr("state_from_constrained_weight")(w), 3);
    state_dict[plus(param_prefix, text("original"))] = detached_copy(w);
    state_dict[plus(param_prefix, text("0.theta_m"))] = latents[0];
    state_dict[plus(param_prefix, text("0.a"))] = latents[1];
    state_dict[plus(param_prefix, text("0.alpha"))] = latents[2];
    // The parametrized module has no state entry under the plain key, so leaving it would make it
    // an unexpected key.
    if (PyObject_DelItem(state_dict.ptr(), plain_key.ptr()) < 0) throw py::error_already_set();
  });
}

// Both hooks reach the static methods through the module global at call time. The save hook reads
// owner.save_hard at each save, so changing save_hard affects the saves that follow.
void install_state_dict_hook(py::handle self, py::handle net) {
  py::module_ m = qalix::module_namespace().module();
  const std::string where = "SignTempering._install_state_dict_hook.<locals>.";
  py::object owner = py::reinterpret_borrow<py::object>(self);
  py::object save_hook = qalix::function_object(
      m, where, "save_hook(module, state_dict, prefix, local_metadata)",
      [owner](py::handle module, py::handle state_dict, py::handle prefix, py::handle) {
        qalix::global("SignTempering")
            .attr("_replace_state_dict_with_constrained_weights")(
                module, state_dict, py::arg("prefix") = prefix,
                py::arg("hard") = qalix::get_attr(owner, names().save_hard));
      });
  py::object load_hook = qalix::function_object(
      m, where,
      "load_hook(module, state_dict, prefix, local_metadata, strict, missing_keys, "
      "unexpected_keys, error_msgs)",
      [](py::handle module, py::handle state_dict, py::handle prefix, py::handle, py::handle,
         py::handle, py::handle, py::handle) {
        qalix::global("SignTempering")
            .attr("_replace_constrained_weights_with_parametrization_state")(
                module, state_dict, py::arg("prefix") = prefix);
      });
  // The post hook gets the state dict after the network filled it, with the prefix the network was
  // saved under.
  py::setattr(self, names().state_dict_handle, net.attr("register_state_dict_post_hook")(save_hook));
  // The pre hook rewrites the dictionary before the network reads its own keys.
  py::setattr(self, names().load_handle, net.attr("register_load_state_dict_pre_hook")(load_hook));
}

// ------------------------------------------------------------------ export

py::object hardware_state_dict(py::handle self, py::handle net, py::handle hard) {
  c10::NoGradGuard no_grad;
  // Called on an instance, the model is the `net` argument. Called on the class, the model arrives
  // as `self`.
  py::handle target = is_instance(self, qalix::global("SignTempering")) ? net : self;
  if (target.is_none())
    qalix::raise(PyExc_ValueError,
                 "hardware_state_dict requires a model when called on a SignTempering instance");
  py::object state = qalix::global("OrderedDict")();
  // With the save hook installed, state_dict() already returns constrained weights in save_hard
  // form. The explicit pass below overwrites them in the requested form and finds no
  // parametrization keys left to delete.
  py::object items = target.attr("state_dict")().attr("items")();
  for (py::handle item : items) {
    std::vector<py::object> kv = qalix::unpack(item, 2);
    // Tensors are copied, so the returned dictionary shares no storage with the model. Other
    // values are kept as they are.
    state[kv[0]] = THPVariable_Check(kv[1].ptr()) ? detached_copy(kv[1]) : kv[1];
  }
  qalix::global("SignTempering")
      .attr("_replace_state_dict_with_constrained_weights")(target, state, py::arg("hard") = hard);
  return state;
}

py::object bake_hardware_weights_(py::handle net, py::handle hard) {
  c10::NoGradGuard no_grad;
  std::vector<Tempered> items;
  // The list is gathered first because removing parametrizations changes the module tree that the
  // walk traverses.
  for_each_tempered(net, [&](const Tempered& t) { items.push_back(t); });
  for (const Tempered& t : items) {
    const at::Tensor weight =
        detached_copy(t.sign_param.attr("constrained_weight")(py::arg("hard") = hard)).cast<at::Tensor>();
    // With leave_parametrized=False the original tensor returns as the plain attribute. copy_ then
    // overwrites it in place, converted to its device and dtype.
    parametrize().attr("remove_parametrizations")(t.layer, t.weight_id,
                                                 py::arg("leave_parametrized") = false);
    at::Tensor target = qalix::tensor_attr(t.layer, t.weight_id);
    target.copy_(weight.to(target.device(), target.scalar_type()));
  }
  // Returns the same network so calls can be chained.
  return py::reinterpret_borrow<py::object>(net);
}

void step(py::handle self, py::handle net, py::handle epoch) {
  c10::NoGradGuard no_grad;
  const Names& n = names();
  // All three settings are read from the object at each call, so changing them takes effect on the
  // next step.
  py::object alpha = alpha_schedule(epoch, qalix::get_attr(self, n.total_epochs),
                                    qalix::get_attr(self, n.alpha_start),
                                    qalix::get_attr(self, n.alpha_end));
  set_alpha_all(net, alpha);
}

}  // namespace

// The Python-visible method names below are looked up by name in init and in the hooks, so
// renaming one breaks those lookups.
QALIX_MODULE(SignTempering, m) {
  qalix::from_import(m, "collections", {"OrderedDict"});
  m.attr("torch") = qalix::torch_module();
  m.attr("nn") = qalix::torch_module().attr("nn");
  m.attr("parametrize") = py::module_::import("torch.nn.utils.parametrize");
  qalix::from_import(m, "qalixsdk.backend.rowblock_sign", {"RowBlockSignParam"});
  qalix::from_import(m, "qalixsdk.layers.frontend", {"Z7v1Frontend", "Z7v2Frontend"});

  py::dict ns;
  ns["__doc__"] = py::none();
  // SignTempering subclasses nn.Module.
  qalix::Class cls(m, "SignTempering", py::make_tuple(qalix::nn_module_class()), "", ns);
  py::object type = cls.type();
  cls.def("__init__(self, net, total_epochs, alpha_start=0.5, alpha_end=10.0, save_hard=False)",
          [type](py::handle self, py::handle net, py::handle total_epochs, py::handle alpha_start,
                 py::handle alpha_end, py::handle save_hard) {
            init(type, self, net, total_epochs, alpha_start, alpha_end, save_hard);
          })
      .def("_install_state_dict_hook(self, net)", &install_state_dict_hook)
      .def("_attach_rowblock_param(self, layer, block_size=5, alpha_init=0.5)",
           [](py::handle, py::handle layer, py::handle block_size, py::handle alpha_init) {
             attach_rowblock_param(layer, block_size, alpha_init);
           })
      .def_static("alpha_schedule(epoch, total_epochs, alpha_start, alpha_end)", &alpha_schedule)
      .def_static("set_alpha_all(net, alpha)", &set_alpha_all)
      .def_static("_iter_rowblock_params(net)", &iter_rowblock_params)
      .def_static("_state_key(module_name, weight_id)", &state_key)
      .def_static("_parametrized_state_prefix(module_name, weight_id)", &parametrized_state_prefix)
      .def_static("_constrained_weight(layer, weight_id, sign_param, hard=False)", &constrained_weight)
      .def_static("_replace_state_dict_with_constrained_weights(net, state_dict, prefix='', hard=False)",
                  &replace_state_dict_with_constrained_weights)
      .def_static("_replace_constrained_weights_with_parametrization_state(net, state_dict, prefix='')",
                  &replace_constrained_weights_with_parametrization_state)
      .def("hardware_state_dict(self, net=None, hard=True)", &hardware_state_dict,
           "Return a plain state dict with concrete inference weights.\n\n"
           "May be called on an object, tempering.hardware_state_dict(model), or on the class, "
           "SignTempering.hardware_state_dict(model).")
      .def_static("bake_hardware_weights_(net, hard=True)", &bake_hardware_weights_,
                  "Replace the row-block parametrizations in place with concrete weights.\n\n"
                  "Afterwards the layers expose normal weight / recurrent_weights parameters. "
                  "hard=True bakes the deployable hardware signs; hard=False bakes the exact "
                  "current soft weights.")
      .def("step(self, net, epoch)", &step,
           "Set the sharpness of every row-block parametrization of net to the schedule's "
           "value at this epoch.");
}
