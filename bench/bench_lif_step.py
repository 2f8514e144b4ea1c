"""The LIF layer's CPU step against the same recurrence written as a plain PyTorch module.

Both run T one-step calls from a zero state (forward) and one backward pass through the
whole sequence, with the same surrogate spike function object, for B = 32, N = 128,
T = 100.  Printed: median time of each and the ratio plain / kit (above 1: the kit's step
is faster), measured side by side in one run.

    PYTHONPATH=src python bench/bench_lif_step.py [--reps 15] [--threads 1]
"""
import argparse
import statistics
import time

import torch
from torch import nn

from qalixsdk.layers import net_setup
from qalixsdk.layers.lif import LIFLayer

B, N, T = 32, 128, 100
DT, TAU, THRESHOLD = 1e-3, 0.02, 1.0


class PlainLIF(nn.Module):
    """v' = v * d + x (+ s @ W), s' = spike(v' - th), subtraction reset; state kept."""

    def __init__(self, layer):
        super().__init__()
        self.decay = layer._d_taus
        self.th = layer.thresholds
        self.spike_grad = layer.spike_grad
        self.W = getattr(layer, "recurrent_weights", None)
        self.state = None

    def forward(self, x):
        if self.state is None:
            self.state = (torch.zeros_like(x), torch.zeros_like(x))
        v, s = self.state
        if self.W is not None:
            x = x + s @ self.W
        u = v * self.decay + x
        s = self.spike_grad(u - self.th)
        v = u - s * self.th
        self.state = (v, s)
        return s, v


def run(step, reset, x):
    reset()
    spikes, mems = [], []
    for t in range(T):
        s, v = step(x[:, t])
        spikes.append(s)
        mems.append(v)
    loss = torch.stack(mems, 1).sum() + torch.stack(spikes, 1).sum()
    loss.backward()
    return loss.item()


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def compare(topology, reps):
    torch.manual_seed(0)
    layer = LIFLayer(N, TAU, THRESHOLD, "subtraction", DT, layer_topology=topology,
                     learn_taus=True, learn_thresholds=True)
    if topology == "RC":
        with torch.no_grad():
            layer.recurrent_weights.mul_(0.3)
    net_setup(layer)
    plain = PlainLIF(layer)
    x = (torch.rand(B, T, N) * 0.4).requires_grad_()

    def plain_reset():
        plain.state = None

    kit_loss = run(layer.forward_serial, layer.reset, x)
    plain_loss = run(plain, plain_reset, x)
    assert abs(kit_loss - plain_loss) <= 1e-4 * abs(plain_loss), (kit_loss, plain_loss)

    kit_times, plain_times = [], []
    for _ in range(reps):  # interleaved, so both see the same machine
        kit_times.append(timed(lambda: run(layer.forward_serial, layer.reset, x)))
        plain_times.append(timed(lambda: run(plain, plain_reset, x)))
    kit, ref = statistics.median(kit_times), statistics.median(plain_times)
    print(f"{topology}: kit forward_serial {kit * 1e3:7.2f} ms   plain PyTorch module {ref * 1e3:7.2f} ms   "
          f"ratio plain/kit {ref / kit:.2f}")
    return ref / kit


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=15)
    parser.add_argument("--threads", type=int, default=1,
                        help="torch CPU threads (default 1: the tensors of one step are small)")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    print(f"LIF CPU step, forward + backward over T={T} steps, B={B}, N={N}, "
          f"torch threads {torch.get_num_threads()}, median of {args.reps}")
    compare("FF", args.reps)
    compare("RC", args.reps)


if __name__ == "__main__":
    main()
