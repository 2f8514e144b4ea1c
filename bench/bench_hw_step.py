"""The Z7v1 and Z7v2 layers' CPU steps against the same recurrences written as plain
PyTorch modules.

Each runs T one-step calls from a zero state for B = 32, N = 128, T = 100 (one input leaf
[B, N] per step), with the same
surrogate spike function object and the same leak, threshold and recurrent matrix: with
gradients (forward, then one backward pass through the whole sequence) and under no_grad
(forward only, as the initialisers drive the layers).  Printed: median time of each and
the ratio plain / kit (above 1: the kit's step is faster), measured side by side in one
run.

    PYTHONPATH=src python bench/bench_hw_step.py [--reps 15] [--threads 1]
"""
import argparse
import statistics
import time

import torch
from torch import nn

from qalixsdk.layers import net_setup
from qalixsdk.layers.z7v1_neurons import Z7v1Layer
from qalixsdk.layers.z7v2_neurons import Z7v2Layer

B, N, T = 32, 128, 100
DT, TAU = 1e-3, 0.02


class PlainStep(nn.Module):
    """One step of a hardware neuron layer with its state kept: the recurrent input, then
    the family's `advance(mem, x)` -> (new membrane, spikes)."""

    def __init__(self, layer):
        super().__init__()
        self.vleak, self.vth, self.spike_grad = layer.Vleak, layer._vth, layer.spike_grad
        self.Q = getattr(layer, "Q_syn", None)
        self.state = None

    def forward(self, x):
        if self.state is None:
            self.state = (torch.zeros_like(x), torch.zeros_like(x))
        mem, spk = self.state
        if self.Q is not None:
            x = x + spk @ self.Q
        self.state = self.advance(mem, x)
        return self.state[1], self.state[0]

    def leak(self, mem):
        return self.vleak * (1 - torch.exp(-mem * 0.9 / self.vth))


class PlainZ7v1(PlainStep):
    """mem' = relu(mem - leak + x / C); spike above vt; reset to 0."""

    def __init__(self, layer):
        super().__init__(layer)
        self.C, self.vt = layer._C, layer._vt

    def advance(self, mem, x):
        new = torch.relu(mem - self.leak(mem) + x / self.C)
        spk = self.spike_grad(new - self.vt)
        return new * (1 - spk), spk


class PlainZ7v2(PlainStep):
    """mem' = relu(mem - leak + x); spike above Vt; then mem' = relu(mem' - event (Vt + 0.022))."""

    def __init__(self, layer):
        super().__init__(layer)
        self.vt, self.drop = layer.Vt, layer.reset_drop

    def advance(self, mem, x):
        new = torch.relu((mem - self.leak(mem)) + x)
        rel = new - self.vt
        spk = self.spike_grad(rel)
        return torch.relu(new - (rel > 0).to(new.dtype) * self.drop), spk


def run(step, reset, xs, grad):
    reset()
    spikes, mems = [], []
    for x in xs:
        s, v = step(x)
        spikes.append(s)
        mems.append(v)
    loss = torch.stack(mems, 1).sum() + torch.stack(spikes, 1).sum()
    if grad:
        loss.backward()
    return loss.item()


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def compare(family, topology, grad, reps):
    torch.manual_seed(0)
    if family == "Z7v1":
        layer, plain_cls, scale = Z7v1Layer(N, TAU, DT, layer_topology=topology), PlainZ7v1, 10.0
    else:
        layer, plain_cls, scale = Z7v2Layer(N, TAU, DT, layer_topology=topology), PlainZ7v2, 0.08
    if topology == "RC":
        with torch.no_grad():
            layer.recurrent_weights.mul_(0.3)
    net_setup(layer)
    if topology == "RC":  # a leaf, so that every run can backpropagate into it
        layer.Q_syn = layer.Q_syn.detach().requires_grad_()
    plain = plain_cls(layer)
    # One input leaf per step, as a synapse's output would be: the backward pass accumulates
    # into [B, N] gradients, not into slices of one [B, T, N] tensor.
    xs = [(torch.rand(B, N) * scale).requires_grad_(grad) for _ in range(T)]

    def plain_reset():
        plain.state = None

    def both():
        with torch.set_grad_enabled(grad):
            return (run(layer.forward_serial, layer.reset, xs, grad),
                    run(plain, plain_reset, xs, grad))

    kit_loss, plain_loss = both()
    assert abs(kit_loss - plain_loss) <= 1e-4 * abs(plain_loss), (kit_loss, plain_loss)
    kit_times, plain_times = [], []
    with torch.set_grad_enabled(grad):
        for _ in range(reps):  # interleaved, so both see the same machine
            kit_times.append(timed(lambda: run(layer.forward_serial, layer.reset, xs, grad)))
            plain_times.append(timed(lambda: run(plain, plain_reset, xs, grad)))
    kit, ref = statistics.median(kit_times), statistics.median(plain_times)
    mode = "forward+backward" if grad else "no_grad forward "
    print(f"{family} {topology} {mode}: kit {kit * 1e3:7.2f} ms   plain PyTorch module "
          f"{ref * 1e3:7.2f} ms   ratio plain/kit {ref / kit:.2f}")
    return ref / kit


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=15)
    parser.add_argument("--threads", type=int, default=1,
                        help="torch CPU threads (default 1: the tensors of one step are small)")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    print(f"Hardware layer CPU steps over T={T} steps, B={B}, N={N}, "
          f"torch threads {torch.get_num_threads()}, median of {args.reps}")
    for family in ("Z7v1", "Z7v2"):
        for topology in ("FF", "RC"):
            for grad in (True, False):
                compare(family, topology, grad, args.reps)


if __name__ == "__main__":
    main()
