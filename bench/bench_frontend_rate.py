"""One measurement pass of the frontend firing-rate initialisation against the same pass as
a plain Python loop over the same modules.

A Z7v1 frontend of 16 filters feeding a Z7v1 layer of 16 neurons, one collected input of
B = 32 items and T = 1000 steps (filter outputs in [0, 2)).  The kit's pass is
`_measure_fr_per_neuron`; the plain loop prepares the same (frontend, layer) container with
net_setup, calls frontend(x[:, t, :]) and layer.forward_serial(...) per step under no_grad,
stacks the spikes and averages them.  Both give the same rates (checked), and are timed in
alternating rounds in one run.  Printed: median time of each, microseconds per step, and the
median of the per-round ratios kit / plain (at most 1: the kit is not slower).  The search
makes 18 such passes (19 with a quantized frontend).

    PYTHONPATH=src python bench/bench_frontend_rate.py [--rounds 21] [--threads 1]
"""
import argparse
import statistics
import time

import torch
from torch import nn

from qalixsdk.init.frontend_rate_init import _measure_fr_per_neuron
from qalixsdk.layers import Z7v1Frontend, Z7v1Layer, net_setup

B, T, N = 32, 1000, 16


def plain_pass(frontend, layer, batches):
    stage = nn.Sequential(frontend, layer)
    total = torch.zeros(frontend.n, device=frontend.weight.device)
    with torch.no_grad():
        for x in batches:
            net_setup(stage)
            spk_steps = []
            for t in range(x.shape[1]):
                spk, _ = layer.forward_serial(frontend(x[:, t, :]))
                spk_steps.append(spk)
            total += torch.stack(spk_steps, dim=1).float().mean(dim=(0, 1))
    layer.state = None
    return total / len(batches)


def timed(fn, *args):
    start = time.perf_counter()
    fn(*args)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(0)
    frontend, layer = Z7v1Frontend(N), Z7v1Layer(N, 0.02, 1e-3)
    frontend.weight.data.copy_(torch.linspace(0.1, 0.5, N))
    batches = [torch.rand(B, T, N) * 2]

    kit_rates = _measure_fr_per_neuron(frontend, layer, batches)
    assert torch.equal(kit_rates, plain_pass(frontend, layer, batches))
    print(f"rates: {kit_rates.min():.3f} .. {kit_rates.max():.3f}")

    times = {"kit": [], "plain": []}
    for r in range(args.rounds):
        order = (("kit", _measure_fr_per_neuron), ("plain", plain_pass))
        for name, fn in (order if r % 2 == 0 else order[::-1]):
            times[name].append(timed(fn, frontend, layer, batches))
    kit, plain = statistics.median(times["kit"]), statistics.median(times["plain"])
    ratio = statistics.median(a / b for a, b in zip(times["kit"], times["plain"]))
    print(f"kit pass:   {kit * 1e3:8.1f} ms  ({kit / T * 1e6:.1f} us per step)")
    print(f"plain loop: {plain * 1e3:8.1f} ms  ({plain / T * 1e6:.1f} us per step)")
    print(f"ratio kit / plain: {ratio:.3f} (median of {args.rounds} rounds, {args.threads} "
          f"thread(s), B={B}, T={T}, n={N})")


if __name__ == "__main__":
    main()
