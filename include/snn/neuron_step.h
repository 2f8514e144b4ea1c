// One CPU time step of a neuron layer as a single autograd node.
//
// The three layer families share the shape of a step: the input (plus, in a recurrent
// layer, the previous spikes times the recurrent matrix), a membrane update, a hard spike
// where the membrane is above its threshold with a surrogate derivative backward, and a
// reset.  NeuronStep does all of it in one node with a hand-written backward: a few passes
// over [B, N] and the matrix products, instead of a dozen small operations and nodes.
// Values are those of the layers' formulas to float32 rounding; the surrogate derivative
// and the reset follow each formula's order of operations.
//
// The node keeps only what its backward reads for the gradients that are needed (never the
// step's input).  Under create_graph, and for a batch of incoming gradients (a vectorised
// Jacobian), the backward is the same derivatives written as operations on what the node
// kept, among them the membrane before the reset (with a leak's exp term and, for PL
// spikes, sigmoid(z / T)), which the node also returns as outputs of its own: the graph of
// the backward reaches the step's arguments through the node, so second derivatives are
// those of the formulas and a backward's cost does not grow with the steps before it.  A
// step that nothing records (no gradient mode, or no tensor that requires a gradient) runs
// the forward alone, with no node.
#pragma once

#include <ATen/ATen.h>

#include <optional>
#include <tuple>
#include <utility>

namespace snn {

// A spike function whose forward is the hard step (x > 0) and whose backward is one of
// the kit's surrogate derivatives.
struct Surrogate {
  enum Kind { kFastSigmoid, kAtan } kind;
  double param;  // slope (fast sigmoid) or alpha (arctangent)
};

// How the membrane takes the step's input x.
enum class Membrane {
  kDecay,  // u = mem * rate + x                          (rate: decay factor per neuron)
  kLeak,   // u = relu(mem - rate (1 - exp(-0.9 mem / vth)) + x / scale)   (rate: Vleak)
};

// What a spike s does to the membrane u.
enum class Reset {
  kSubtract,  // u - s theta
  kToZero,    // u - s u
  kScale,     // u (1 - s)
  kNone,      // u
  kDrop,      // relu(u - [u - theta > 0] drop): the event carries no gradient
};

struct StepRule {
  Membrane membrane;
  Reset reset;
  bool detach_reset;  // the spike in the reset term carries no gradient
  Surrogate surrogate;
  double vth = 1.0;                  // kLeak: leak saturation scale
  std::optional<double> scale;       // kLeak: divisor of the input
};

struct StepTensors {
  at::Tensor input;      // [B, N]
  at::Tensor mem;        // [B, N]
  at::Tensor prev_spk;   // [B, N]; read only with a recurrent matrix
  at::Tensor recurrent;  // [N, N] (row = sending neuron), or undefined
  at::Tensor rate;       // [N]
  at::Tensor threshold;  // [N] or one value
  at::Tensor drop;       // [N] for Reset::kDrop, else undefined
};

// The calibrator of PL spikes: its tensors.
struct PlTensors {
  at::Tensor slope0;    // [N]
  at::Tensor slopes_k;  // [N, K]
  at::Tensor bias;      // [N]
  at::Tensor knots;     // [1, K]
};

// (spikes, membrane after the reset) of one step, or nothing when the tensors are outside
// what the node takes (not all on the CPU; a dtype other than float32/float64, or layer
// tensors of a wider dtype than the input; shapes other than the plain [B, N] step): the
// caller then runs the step's formulas as separate operations.
std::optional<std::pair<at::Tensor, at::Tensor>> neuron_step(const StepRule& rule,
                                                             const StepTensors& t);

// The Z7v1 step with PL spikes (rule: kLeak, kScale or, for a kept membrane, kNone; the
// surrogate is not used): z = calibrated(rel) - calibrated(0) for rel = u - threshold, the
// spike is the hard one in value with the gradient of sigmoid(z / temperature), and the
// membrane is reset by that spike.  (spikes, membrane, z), or nothing as for neuron_step.
std::optional<std::tuple<at::Tensor, at::Tensor, at::Tensor>> pl_step(const StepRule& rule,
                                                                      const StepTensors& t,
                                                                      const PlTensors& pl,
                                                                      double temperature);

}  // namespace snn
