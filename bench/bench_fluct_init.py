"""fluctuation_init on a Z7v1 network against the same synapse and layer steps in a plain loop.

Network 16 -> 64 -> 64 -> 10 (three dense stages, the middle one recurrent), B = 32,
T = 200, a loader of five spike batches, default arguments (n_batches = 1).  Per dense
stage k (0-based) the initialisation runs 500 PSP-probe steps, 13 dead-neuron counts of
4 batches through stages 0..k, and, after every stage but the last, one output-rate batch
through stages 0..k: 500 + 13*4*T*(k + 1) (+ T*(k + 1)) layer steps.  The count is checked
in a first run with counting layers.

The plain loop does that schedule directly in Python: the same preparations (net_setup per
batch and per count), syn(x_t) and lyr.forward_serial(...) per step, the probe steps; it
leaves out the kit's own work (rates, the solve, 13 draws per stage).  Both are timed in
alternating rounds in one run.  Printed: layer steps, median time of each, ms per layer
step and the ratio kit / plain (near 1: the kit adds little to the steps themselves).

    PYTHONPATH=src python bench/bench_fluct_init.py [--reps 3] [--threads 1]
"""
import argparse
import statistics
import time
import warnings

import torch
from torch import nn

from qalixsdk.init.fluctuation_init import fluctuation_init
from qalixsdk.layers import Z7v1Layer, Z7v1Synapse, net_setup

B, T, N_BATCHES = 32, 200, 5
SIZES = (16, 64, 64, 10)
TOPOLOGIES = ("FF", "RC", "FF")


class Net(nn.Module):
    def __init__(self):
        super().__init__()
        for k, topology in enumerate(TOPOLOGIES):
            self.add_module(f"syn{k}", Z7v1Synapse(SIZES[k], SIZES[k + 1]))
            self.add_module(f"lyr{k}", Z7v1Layer(SIZES[k + 1], 0.02, 1e-3,
                                                 layer_topology=topology))

    def stages(self):
        return [(getattr(self, f"syn{k}"), getattr(self, f"lyr{k}")) for k in range(len(TOPOLOGIES))]


def expected_steps():
    last = len(TOPOLOGIES) - 1
    return sum(500 + 13 * 4 * T * (k + 1) + (T * (k + 1) if k < last else 0)
               for k in range(len(TOPOLOGIES)))


def loader():
    g = torch.Generator().manual_seed(1)
    return [((torch.rand(B, T, SIZES[0], generator=g) < 0.1).float(), torch.zeros(B))
            for _ in range(N_BATCHES)]


def run_kit(model, data):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fluctuation_init(model, data, verbose=False)


def run_stages(stages, x):
    with torch.no_grad():
        for syn, lyr in stages:
            spikes = []
            for t in range(x.shape[1]):
                spk, _ = lyr.forward_serial(syn(x[:, t, :]))
                spikes.append(spk)
            x = torch.stack(spikes, 1)
    return x


def probe(lyr):
    saved = lyr.state, lyr.layer_topology
    lyr.state, lyr.layer_topology = None, "FF"
    n, fo = lyr.n_neurons, float(lyr.dsp.fo)
    with torch.no_grad():
        for t in range(500):
            x = torch.ones(1, n) * (0.01 * fo) if t == 0 else torch.zeros(1, n)
            lyr.forward_serial(x)[1].mean().item()
    lyr.state, lyr.layer_topology = saved


def passes(model, data, k, n_batches):
    for i, (x, _) in enumerate(data):
        if i >= n_batches:
            break
        net_setup(model)
        run_stages(model.stages()[:k + 1], x)


def run_plain(model, data):
    model.eval()
    for k in range(len(TOPOLOGIES)):
        probe(model.stages()[k][1])
        for _ in range(13):
            net_setup(model)
            passes(model, data, k, 4)
        if k < len(TOPOLOGIES) - 1:
            passes(model, data, k, 1)


def count_steps(run, data):
    torch.manual_seed(0)
    model = Net()
    counter = [0]
    for _, lyr in model.stages():
        step = lyr.forward_serial

        def counted(x, _step=step):
            counter[0] += 1
            return _step(x)

        lyr.forward_serial = counted
    run(model, data)
    return counter[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    data = loader()

    steps = expected_steps()
    kit_steps, plain_steps = count_steps(run_kit, data), count_steps(run_plain, data)
    print(f"layer steps: fluctuation_init {kit_steps}, plain loop {plain_steps}, "
          f"expected {steps}")
    assert kit_steps == plain_steps == steps

    times = {"kit": [], "plain": []}
    for _ in range(args.reps):
        for name, run in (("kit", run_kit), ("plain", run_plain)):
            torch.manual_seed(0)
            model = Net()
            start = time.perf_counter()
            run(model, data)
            times[name].append(time.perf_counter() - start)
    kit, plain = statistics.median(times["kit"]), statistics.median(times["plain"])
    ratios = [a / b for a, b in zip(times["kit"], times["plain"])]
    print(f"fluctuation_init: {kit:.2f} s  ({kit / steps * 1e3:.4f} ms per layer step)")
    print(f"plain loop:       {plain:.2f} s  ({plain / steps * 1e3:.4f} ms per layer step)")
    print(f"ratio kit / plain: {statistics.median(ratios):.3f} (median of {args.reps} rounds, "
          f"{args.threads} thread(s), B={B}, T={T})")


if __name__ == "__main__":
    main()
