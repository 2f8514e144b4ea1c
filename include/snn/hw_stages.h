// Hardware stages of a network, shared by the initialisers (qalixsdk.init.*).
//
// Hardware modules carry the class attributes `hw_module_kind` ("synapse", "layer",
// "frontend") and `hw_family`.  A stage is a module that feeds a neuron layer, registered
// just before it: (synapse, layer) or (frontend, layer).
//
// The module functions below are defined in the calling module (qalix::hw::def_*) and call
// one another through that module's namespace, so a test or user who rebinds one of them
// in the module changes what the others use:
//
//   _module_kind(module)                         hw_module_kind, or None
//   _check_no_foreign_siblings(module, context)  the foreign-sibling rule (below)
//   _get_frontend_stage(model)                   (frontend, layer) tuple, or None
//   _net_setup(obj)                              qalixsdk.layers.net_setup(obj), imported
//                                                at every call
//
// Running stages: run_stage() steps one (source, layer) stage over a [B, T, C] sequence
// with the layer's one-step path; for_each_batch() and batch_input() read a data loader
// the way every measurement pass does; with_feedforward() runs a layer without its
// recurrent input for the duration of a measurement.
#pragma once

#include "qalix/flow.h"
#include "qalix/native.h"

#include <functional>

namespace qalix::hw {

// ------------------------------------------------------------------ module functions

// _module_kind(module)
void def_module_kind(py::module_& m);
// _check_no_foreign_siblings(module, context=<default_context>)
void def_check_no_foreign_siblings(py::module_& m, const std::string& default_context);
// _get_frontend_stage(model)
void def_get_frontend_stage(py::module_& m);
// _net_setup(obj)
void def_net_setup(py::module_& m);

// The same behaviours as C++ functions.
//
// module_kind: getattr(module, "hw_module_kind", None) (only AttributeError means absent).
py::object module_kind(py::handle module);
// The rule, at `module`: when a child is a hardware module (its _module_kind is not None),
// the first child must be one ("'<name>' (<class>) appears before hw stages in <parent>")
// and no child between the first and the last hardware child may be a plain module
// ("... sits between hw stages ..."); then every plain child is checked the same way, in
// registration order.  Hardware modules are never looked into.  Messages begin
// "<context>: ".
void check_no_foreign_siblings(py::handle module, py::handle context);
// A truthy model.frontend_stage converted to a tuple; otherwise the first adjacent
// (frontend, layer) pair of children, a level's own children before its children's
// subtrees; None when there is none.
py::object get_frontend_stage(py::handle model);
py::object net_setup(py::handle obj);

// A module's named_children() as (name, child) pairs, in registration order.
std::vector<std::pair<py::object, py::object>> named_children(py::handle module);
// Class name of an object: type(obj).__name__.
std::string class_name(py::handle obj);

// ------------------------------------------------------------------ running stages

// The input of a loader item: element 0 of a list or tuple (subclasses included), else
// the item itself.
py::object batch_input(py::handle item);

// Enumerates `loader` from index 0 and calls fn(item) for every item whose index is below
// `n_batches` (compared as Python numbers); the item at index n_batches is drawn from the
// loader and dropped.  Returns the number of items passed to fn.
size_t for_each_batch(py::handle loader, py::handle n_batches,
                      const std::function<void(py::handle item)>& fn);

// Steps a stage over the sequence x [B, T, C]: for t in 0..T-1, source(x[:, t, :]) goes to
// layer.forward_serial (looked up on the layer at every step), which must return exactly
// (spikes, membrane); the spikes are stacked on dimension 1, [B, T, N].
at::Tensor run_stage(py::handle source, py::handle layer, const at::Tensor& x);

// Runs body() with layer.layer_topology set to "FF" (and layer.state set to None first
// when clear_state), then, on every exit path, puts the saved topology back and sets
// layer.state to state_after.
template <class Body>
auto with_feedforward(py::handle layer, bool clear_state, py::object state_after, Body&& body) {
  static const Name topology("layer_topology"), state("state");
  py::object saved = layer.attr(topology);
  layer.attr(topology) = py::str("FF");
  return with_finally(
      [&] {
        if (clear_state) layer.attr(state) = py::none();
        return body();
      },
      [&] {
        layer.attr(topology) = saved;
        layer.attr(state) = state_after;
      });
}

}  // namespace qalix::hw
