// What the nodes of the one-node CPU step share (neuron_step.cpp: the plain step;
// neuron_step_pl.cpp: the step with PL spikes): the arguments, what the backward keeps,
// the forward and the backward of the membrane update with its spike and reset.
#pragma once

#include "snn/neuron_step.h"

#include <torch/csrc/autograd/custom_function.h>

#include <initializer_list>
#include <optional>
#include <vector>

namespace snn::step_node {

using torch::autograd::AutogradContext;
using torch::autograd::variable_list;

// The node's tensor arguments, in order: the first four always, the others when defined
// (the PL node's calibrator tensors follow them).
enum Input { kInput, kMem, kRate, kThreshold, kPrev, kRecurrent, kDrop, kInputs };
// Per argument: whether its gradient is needed.
using Need = std::vector<bool>;

// What the backward of a step reads, each kept only where a needed gradient reads it:
// the membrane before the reset u (always: it places the spikes and the floors); e =
// exp(-0.9 mem / vth) of a leak, for the gradients of the previous membrane and the leak;
// the previous membrane, for that of a decay factor; the rate, for that of the previous
// membrane; the threshold (always); the previous spikes and the recurrent matrix, each for
// the other's gradient; the reset drop.  u and e are outputs of the node, so that a graph
// of the backward (create_graph) reaches back through the node itself.
struct SavedStep {
  at::Tensor u, e, mem, rate, threshold, prev, recurrent, drop;
};

// The order in which SavedStep is kept in the context.
variable_list to_list(const SavedStep& s);
SavedStep from_list(const variable_list& v);
constexpr size_t kSavedStep = 8;

// What the forward keeps: `need` says which arguments require a gradient.
SavedStep kept(const StepRule& r, const StepTensors& t, const at::Tensor& u, const at::Tensor& e,
               const Need& need);

// Which of the step's tensors require a gradient (what the forward keeps for).
Need requiring_grad(const StepTensors& t);

// Which arguments' gradients this backward must give: the context counts only the tensors
// given (an absent optional tensor has no edge); `present` says which were.
Need needed(AutogradContext* ctx, const std::vector<bool>& present);

// A per-neuron gradient: the sum over the batch of [B, N] terms, shaped like the layer
// tensor `like` ([N], or one value: the sum of all).
at::Tensor per_neuron_sum(const at::Tensor& terms, const at::Tensor& like);

// Gradients of one step: x of the step's whole input (x plus the recurrent term), mem of
// the previous membrane, sums over the batch for the layer tensors.
struct Grads {
  at::Tensor x, mem, rate, threshold, drop;
};

// The gradients of the node's arguments from those of the step's whole input and the
// rest: x itself and, in a recurrent layer, the previous spikes and the matrix.
variable_list argument_grads(const SavedStep& s, const Grads& g, const Need& need, size_t arguments);

// An incoming gradient, or zeros shaped like `like` where none came.
at::Tensor or_zeros(const at::Tensor& g, const at::Tensor& like);

// The step's gradients from those of the spikes, the membrane after the reset, u and (a
// leak's) e: as operations when they are to be recorded or gradients come for the u and e
// outputs, else by the passes.
Grads step_grads_any(const StepRule& r, const SavedStep& s, const variable_list& grads, const Need& need);

// The rule and which optional tensors were given, kept in the context, and read back.
void store(AutogradContext* ctx, const StepRule& r, const StepTensors& t);
StepRule load(AutogradContext* ctx);
// The step's arguments given to the node (see Input).
std::vector<bool> present(AutogradContext* ctx);

using Maybe = std::optional<at::Tensor>;
Maybe maybe(const at::Tensor& a);

StepTensors step_tensors(const at::Tensor& input, const at::Tensor& mem, const at::Tensor& rate,
                         const at::Tensor& threshold, const Maybe& prev, const Maybe& recurrent,
                         const Maybe& drop);

// The forward of a step with the reset `r.reset`: spk, out, u and a leak's e.
struct Forward {
  at::Tensor spk, out, u, e;
};
Forward forward_step(const StepRule& r, const StepTensors& t);

// Whether a step on these tensors goes through a node: gradients are on and one of them
// requires one, or one has a forward-mode gradient (which the node refuses); else the
// forward alone runs, with nothing kept.
bool recorded(std::initializer_list<const at::Tensor*> tensors);

// `t` in the compute dtype, or nothing when it is wider than it (the formulas would then
// compute in the wider type).
std::optional<at::Tensor> in_dtype(const at::Tensor& t, at::ScalarType dtype);

// A plain CPU tensor with its own memory: not on another device, not sparse, not a tensor
// whose operations Python answers (fake tensors, subclasses) or without storage (the
// function transforms' wrappers).
bool plain_cpu(const at::Tensor& t);

// The step's tensors checked and made ready for a node: contiguous, layer tensors in the
// input's dtype; nothing when the node does not take them, or where the formulas would
// refuse them (a recurrent matrix of another dtype than the spikes it multiplies).
std::optional<StepTensors> prepared(const StepRule& rule, const StepTensors& t);

}  // namespace snn::step_node
