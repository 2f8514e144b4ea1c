"""The Z7v1 and Z7v2 layers' CPU steps against the same recurrences written as plain
PyTorch modules.

Each runs T one-step calls from a zero state for B = 32, N = 128, T = 100, with the same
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


class PlainZ7v1(nn.Module):
    """mem' = relu(mem - Vleak (1 - exp(-0.9 mem / vth)) + x / C); spike above vt; reset to 0."""

    def __init__(self, layer):
        super().__init__()
        self.vleak, self.C, self.vth, self.vt = layer.Vleak, layer._C, layer._vth, layer._vt
        self.spike_grad = layer.spike_grad
        self.Q = getattr(layer, "Q_syn", None)
        self.state = None

    def forward(self, x):
        if self.state is None:
            self.state = (torch.zeros_like(x), torch.zeros_like(x))
        mem, spk = self.state
        if self.Q is not None:
            x = x + spk @ self.Q
        new = torch.relu(mem - self.vleak * (1 - torch.exp(-mem * 0.9 / self.vth)) + x / self.C)
        spk = self.spike_grad(new - self.vt)
        new = new * (1 - spk)
        self.state = (new, spk)
        return spk, new


class PlainZ7v2(nn.Module):
    """mem' = relu(mem - Vleak (1 - exp(-0.9 mem / vth)) + x); spike above Vt; then
    mem' = relu(mem' - event (Vt + 0.022))."""

    def __init__(self, layer):
        super().__init__()
        self.vleak, self.vt, self.drop, self.vth = layer.Vleak, layer.Vt, layer.reset_drop, layer._vth
        self.spike_grad = layer.spike_grad
        self.Q = getattr(layer, "Q_syn", None)
        self.state = None

    def forward(self, x):
        if self.state is None:
            self.state = (torch.zeros_like(x), torch.zeros_like(x))
        mem, spk = self.state
        if self.Q is not None:
            x = x + spk @ self.Q
        new = torch.relu((mem - self.vleak * (1 - torch.exp(-mem * 0.9 / self.vth))) + x)
        rel = new - self.vt
        spk = self.spike_grad(rel)
        new = torch.relu(new - (rel > 0).to(new.dtype) * self.drop)
        self.state = (new, spk)
        return spk, new


def run(step, reset, x, grad):
    reset()
    spikes, mems = [], []
    for t in range(T):
        s, v = step(x[:, t])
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
    x = (torch.rand(B, T, N) * scale).requires_grad_(grad)

    def plain_reset():
        plain.state = None

    def both():
        with torch.set_grad_enabled(grad):
            return (run(layer.forward_serial, layer.reset, x, grad),
                    run(plain, plain_reset, x, grad))

    kit_loss, plain_loss = both()
    assert abs(kit_loss - plain_loss) <= 1e-4 * abs(plain_loss), (kit_loss, plain_loss)
    kit_times, plain_times = [], []
    with torch.set_grad_enabled(grad):
        for _ in range(reps):  # interleaved, so both see the same machine
            kit_times.append(timed(lambda: run(layer.forward_serial, layer.reset, x, grad)))
            plain_times.append(timed(lambda: run(plain, plain_reset, x, grad)))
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
