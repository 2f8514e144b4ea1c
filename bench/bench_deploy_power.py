"""The deployability check's sign test and the power estimate against plain PyTorch.

1. check_sign_topology on 256x256 and 1024x1024 weights (signs uniform in every block of 5
   rows, so both sides scan everything) against the per-column, per-block loop in plain
   PyTorch: one comparison and one host transfer per block.
2. get_chip_consumption on a network of 3 layers of 256 neurons (layer, synapse, recurrent
   layer, synapse, layer: 3 matrices) with spikes [64, 1000, 256] per layer, against the
   same terms written out in plain PyTorch (the literal dynamic spike term makes a
   spike-sized product).  Time (median of paired rounds) and peak memory above the inputs,
   each side measured in a fresh process: the resident-set high-water mark (VmHWM, reset
   through /proc/self/clear_refs once the inputs exist) over the resident set before.

Prints kit / plain ratios: below 1 means the kit is faster or smaller.
"""
import statistics
import subprocess
import sys
import time
import warnings
from pathlib import Path

import torch
from torch import nn

# The plain side is the reference formulation of the deployability and power tests.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

import deploy_support as ref  # noqa: E402
from qalixsdk.layers import Z7v1Layer, Z7v1Synapse  # noqa: E402
from qalixsdk.metrics.consumptions import get_chip_consumption  # noqa: E402
from qalixsdk.utils.deploy_check import check_sign_topology  # noqa: E402

B, T, N = 64, 1000, 256


def timed(fn, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return times


def paired(kit, plain, rounds):
    """Median times of both sides and the median of the per-round ratios kit / plain."""
    kt, pt = [], []
    for _ in range(rounds):
        kt += timed(kit, 1)
        pt += timed(plain, 1)
    return statistics.median(kt), statistics.median(pt), statistics.median(
        k / p for k, p in zip(kt, pt))


def sign_bench():
    print("check_sign_topology, block 5 (kit against the per-block loop)")
    for n, rounds in [(256, 5), (1024, 2)]:
        gen = torch.Generator().manual_seed(n)
        signs = torch.where(torch.rand(-(-n // 5), n, generator=gen) < 0.5, -1.0, 1.0)
        w = signs.repeat_interleave(5, 0)[:n] * torch.rand(n, n, generator=gen)
        assert check_sign_topology(w, block=5) is ref.sign_topology(w, 5, nan_fails=False) is True
        k, p, r = paired(lambda: check_sign_topology(w, block=5),
                         lambda: ref.sign_topology(w, 5, nan_fails=False), rounds)
        print(f"  {n}x{n}: kit {k * 1e3:9.3f} ms   loop {p * 1e3:9.1f} ms   ratio {r:.5f}")


def network():
    torch.manual_seed(0)
    net = nn.Sequential(Z7v1Layer(N, 0.01, 1e-3), Z7v1Synapse(N, N),
                        Z7v1Layer(N, 0.01, 1e-3, layer_topology="RC"), Z7v1Synapse(N, N),
                        Z7v1Layer(N, 0.01, 1e-3))
    with torch.no_grad():
        for p in net.parameters():
            p.uniform_(-0.3, 0.3)
    return net


def spikes(batch=B, steps=T):
    gen = torch.Generator().manual_seed(1)
    return [torch.empty(batch, steps, N).bernoulli_(0.1, generator=gen) for _ in range(3)]


SIDES = {"kit": get_chip_consumption, "plain": ref.chip_consumption}


def status_kb(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))


def peak_child(side):
    """Run in a fresh process: the peak resident-set growth of one estimate, in MB."""
    net = network()
    SIDES[side](net, spikes(2, 10), 1e-3)      # lazy initialisation, on small spikes
    spks = spikes()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")                           # the high-water mark restarts from here
    base = status_kb("VmRSS")
    SIDES[side](net, spks, 1e-3)
    print((status_kb("VmHWM") - base) / 1024)


def power_bench():
    print(f"get_chip_consumption, 3 layers of {N}, spikes [{B}, {T}, {N}] "
          "(kit against the terms in plain PyTorch)")
    net, spks = network(), spikes()
    kit, plain = get_chip_consumption(net, spks, 1e-3), ref.chip_consumption(net, spks, 1e-3)
    assert abs(kit - plain) <= 1e-5 * abs(plain), (kit, plain)
    k, p, r = paired(lambda: get_chip_consumption(net, spks, 1e-3),
                     lambda: ref.chip_consumption(net, spks, 1e-3), 7)
    print(f"  time:  kit {k * 1e3:8.2f} ms   plain {p * 1e3:8.2f} ms   ratio {r:.3f}")
    input_mb = sum(s.numel() * s.element_size() for s in spks) / 2**20
    peaks = {}
    for side in SIDES:
        out = subprocess.run([sys.executable, __file__, "--peak", side], capture_output=True,
                             text=True, check=True)
        peaks[side] = float(out.stdout.split()[-1])
    print(f"  peak memory above the inputs ({input_mb:.0f} MB of spikes): kit {peaks['kit']:.1f} MB"
          f"   plain {peaks['plain']:.1f} MB   ratio {peaks['kit'] / max(peaks['plain'], 1e-9):.3f}")


if __name__ == "__main__":
    torch.set_num_threads(1)
    if len(sys.argv) == 3 and sys.argv[1] == "--peak":
        peak_child(sys.argv[2])
    else:
        sign_bench()
        power_bench()
