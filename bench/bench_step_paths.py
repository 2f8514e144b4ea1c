"""The neuron layers' one-node CPU step against the op-by-op path it replaces: the same layer
with a forward hook on its surrogate (or, for PL spikes, an instance forward on its
calibrator), which turns every step away from the node.

- create_graph: T = 32 steps from a zero state (B = 32, N = 128, learnt per-neuron tensors
  and recurrent matrix shared by every step), then one backward with create_graph=True
  of a weighted sum of spikes and membranes w.r.t. the input and every layer tensor.
  Timed in interleaved rounds; printed: median ms of each and the ratio node / op-by-op
  (below 1: the node is faster).
- memory: T = 200 steps of B = 256, N = 512 (the default LIF layer, and the job's Z7v2
  layer) with gradients, before backward: the bytes the steps keep for backward (distinct
  storages seen by a saved-tensor hook) and the peak resident memory of a fresh process
  running only that sequence (the outputs of every step kept, as a loss over them would).

    PYTHONPATH=src python bench/bench_step_paths.py [--reps 7] [--cases create_graph memory]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

import torch
from torch import nn

from qalixsdk.layers import LIFLayer, Z7v1Layer, Z7v2Layer, net_setup
from qalixsdk.surrogate import fast_sigmoid

B, N, T = 32, 128, 32
TAUS = torch.linspace(0.01, 0.08, N).tolist()
DT = 1e-3

# Each layer gets a surrogate of its own (the op-by-op twin hooks it).
FAMILIES = {
    "LIF subtraction RC": (lambda: LIFLayer(N, 0.02, 0.8, "subtraction", DT, learn_taus=True, learn_thresholds=True,
                                            layer_topology="RC", spike_grad=fast_sigmoid(25.0)), 0.5, False),
    "Z7v1 RC": (lambda: Z7v1Layer(N, TAUS, DT, layer_topology="RC", spike_grad=fast_sigmoid(25.0)), 12.0, False),
    "Z7v1 PL FF": (lambda: Z7v1Layer(N, TAUS, DT, spike_grad=fast_sigmoid(25.0)), 12.0, True),
    "Z7v2 RC": (lambda: Z7v2Layer(N, TAUS, DT, layer_topology="RC", spike_grad=fast_sigmoid(25.0)), 0.1, False),
}


def by_operations(layer):
    if hasattr(layer, "pl_temperature"):
        calib = layer.calib
        calib.forward = lambda l: type(calib).forward(calib, l)
    else:
        layer.spike_grad.register_forward_hook(lambda m, i, o: None)


def leaves(layer):
    found = []
    for name in ("weight_to_use", "Q_syn", "Vleak", "_d_taus", "thresholds", "Vt", "reset_drop"):
        value = getattr(layer, name, None)
        if isinstance(value, nn.Parameter):
            found.append(value)
        elif isinstance(value, torch.Tensor):
            leaf = value.detach().clone().requires_grad_()
            setattr(layer, name, leaf)
            found.append(leaf)
    return found


def built(family, ops):
    make, scale, pl = FAMILIES[family]
    torch.manual_seed(0)
    layer = make()
    if pl:
        layer.set_pltemperature(0.5)
    if hasattr(layer, "recurrent_weights"):
        with torch.no_grad():
            layer.recurrent_weights.mul_(0.3)
    net_setup(layer)
    params = leaves(layer)
    if ops:
        by_operations(layer)
    return layer, scale, params


def create_graph_backward(layer, x, wrt):
    layer.reset()
    outputs = [o for t in range(T) for o in layer.forward_serial(x[:, t] * 1.0)]
    loss = sum(o.sum() * (1 + 0.01 * k) for k, o in enumerate(outputs))
    return torch.autograd.grad(loss, wrt, create_graph=True, allow_unused=True)


def compare_create_graph(reps):
    print(f"create_graph backward over T={T} steps, B={B}, N={N}, torch threads "
          f"{torch.get_num_threads()}, median of {reps}")
    for family in FAMILIES:
        runs = {}
        for ops in (False, True):
            layer, scale, params = built(family, ops)
            x = (torch.rand(B, T, N, generator=torch.Generator().manual_seed(1)) * scale).requires_grad_()
            runs["op-by-op" if ops else "node"] = (layer, x, [x] + params)
        got = {name: create_graph_backward(*args) for name, args in runs.items()}
        for a, b in zip(got["node"], got["op-by-op"]):
            if a is not None or b is not None:
                torch.testing.assert_close(a, b, rtol=1e-4, atol=1e-5)
        times = {name: [] for name in runs}
        for r in range(reps):
            for name in (("node", "op-by-op") if r % 2 == 0 else ("op-by-op", "node")):
                start = time.perf_counter()
                create_graph_backward(*runs[name])
                times[name].append(time.perf_counter() - start)
        node, ops = statistics.median(times["node"]), statistics.median(times["op-by-op"])
        print(f"  {family:20s} node {node * 1e3:8.1f} ms   op-by-op {ops * 1e3:8.1f} ms   "
              f"ratio node/op-by-op {node / ops:.2f}")


MEM_B, MEM_N, MEM_T = 256, 512, 200
MEMORY = {
    "LIF default": "LIFLayer(N, 0.02, 0.8, 'subtraction', 1e-3, spike_grad=fast_sigmoid(25.0))",
    "Z7v2 (the job's)": "Z7v2Layer(N, torch.linspace(0.01, 0.08, N).tolist(), 1e-3, spike_grad=fast_sigmoid(25.0))",
}
SCALES = {"LIF default": 0.5, "Z7v2 (the job's)": 0.1}


def sequence(kind, ops, scale):
    """Runs one T-step sequence with gradients; returns the bytes the steps keep."""
    from qalixsdk.layers import LIFLayer, Z7v2Layer  # noqa: F401 (the constructors' names)
    N = MEM_N  # noqa: N806 (the constructors' text uses N)
    layer = eval(MEMORY[kind])
    net_setup(layer)
    if ops:
        by_operations(layer)
    x = (torch.rand(MEM_B, MEM_N, generator=torch.Generator().manual_seed(0)) * scale).requires_grad_()
    storages = {}

    def pack(t):
        storages[t.untyped_storage().data_ptr()] = t.untyped_storage().nbytes()
        return t

    layer.reset()
    with torch.autograd.graph.saved_tensors_hooks(pack, lambda t: t):
        outputs = [layer.forward_serial(x * (1.0 + 0.001 * t)) for t in range(MEM_T)]
    return sum(storages.values()), outputs


def peak_rss_mb(kind, ops):
    """The peak resident memory of a fresh process that runs only the sequence.  malloc's
    mmap threshold is fixed at 128 KiB there, so that every [B, N] tensor is a mapping of
    its own, returned when freed: the peak is that of the memory held, not of the
    allocator's pools (whose growth varies from run to run by tens of MB)."""
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="131072")
    out = subprocess.run([sys.executable, __file__, "--rss", kind, "ops" if ops else "node"],
                         capture_output=True, text=True, check=True, env=env)
    return float(out.stdout.split()[-1])


def compare_memory():
    print(f"memory of one sequence with gradients, before backward: T={MEM_T}, B={MEM_B}, N={MEM_N}")
    for kind in MEMORY:
        kept = {ops: sequence(kind, ops, SCALES[kind])[0] for ops in (False, True)}
        rss = {ops: peak_rss_mb(kind, ops) for ops in (False, True)}
        print(f"  {kind:18s} kept for backward: node {kept[False] / 2**20:7.1f} MB   op-by-op "
              f"{kept[True] / 2**20:7.1f} MB   peak RSS of a fresh process: node {rss[False]:7.1f} MB   "
              f"op-by-op {rss[True]:7.1f} MB")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=7)
    parser.add_argument("--cases", nargs="+", choices=("create_graph", "memory"),
                        default=["create_graph", "memory"])
    parser.add_argument("--rss", nargs=2, help=argparse.SUPPRESS)  # the child of peak_rss_mb
    args = parser.parse_args()
    torch.set_num_threads(1)
    if args.rss:
        kind, path = args.rss
        kept, outputs = sequence(kind, path == "ops", SCALES[kind])
        # VmHWM, not ru_maxrss: the latter keeps the parent's peak across exec.
        with open("/proc/self/status") as status:
            print(next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) / 1024)
        return
    if "create_graph" in args.cases:
        compare_create_graph(args.reps)
    if "memory" in args.cases:
        compare_memory()


if __name__ == "__main__":
    main()
