"""Train a two-layer LIF network on a synthetic spike-pattern task, on the CPU.

Each of four classes is a fixed random spike raster over 20 input channels and 30 time
steps; a sample is its class's raster with some spikes dropped and some noise spikes
added.  The network (synapse, recurrent LIF layer, synapse, LIF layer) runs one time step
at a time and is read out by the spike counts of its four output neurons, trained with
cross-entropy through the surrogate gradient.

    python examples/train_lif.py [--steps 300] [--seed 0]
"""
import argparse
import time

import torch
from torch import nn

from qalixsdk.layers import net_setup
from qalixsdk.layers.lif import LIFLayer, LIFSynapse

N_IN, N_HIDDEN, N_OUT, T = 20, 48, 4, 30
DT = 1e-3


class SpikePatterns:
    """Noisy copies of one fixed spike raster per class."""

    def __init__(self, generator, n_classes=N_OUT, keep=0.7, noise=0.06, density=0.08):
        self.gen = generator
        self.templates = (torch.rand(n_classes, T, N_IN, generator=generator) < density).float()
        self.keep, self.noise = keep, noise

    def batch(self, size):
        labels = torch.randint(0, len(self.templates), (size,), generator=self.gen)
        x = self.templates[labels]
        kept = torch.rand(x.shape, generator=self.gen) < self.keep
        noise = torch.rand(x.shape, generator=self.gen) < self.noise
        return ((x.bool() & kept) | noise).float(), labels


class TwoLayerLIF(nn.Module):
    def __init__(self):
        super().__init__()
        self.syn1 = LIFSynapse(N_IN, N_HIDDEN)
        self.lif1 = LIFLayer(N_HIDDEN, taus=0.01, thresholds=1.0, reset_mechanism="subtraction", dt=DT,
                             layer_topology="RC", init=(nn.init.normal_, {"std": 0.05}))
        self.syn2 = LIFSynapse(N_HIDDEN, N_OUT)
        self.lif2 = LIFLayer(N_OUT, taus=0.02, thresholds=1.0, reset_mechanism="subtraction", dt=DT)

    def forward(self, x):
        """x [B, T, N_IN] -> (spikes per layer, membranes per layer), each [B, T, N]."""
        net_setup(self)
        spikes, mems = ([], []), ([], [])
        for t in range(x.shape[1]):
            s1, m1 = self.lif1(self.syn1(x[:, t]))
            s2, m2 = self.lif2(self.syn2(s1))
            for i, (s, m) in enumerate(((s1, m1), (s2, m2))):
                spikes[i].append(s)
                mems[i].append(m)
        return [torch.stack(s, 1) for s in spikes], [torch.stack(m, 1) for m in mems]


def train(steps=300, seed=0, batch_size=32, lr=5e-3, log_every=50, printer=print, threads=1):
    """Train from scratch; returns {"losses": [...], "accuracies": [...], "seconds": s}.

    The tensors of one step are small ([32, 48]): one CPU thread runs them faster than
    several, which would spend their time waiting for each other."""
    previous_threads = torch.get_num_threads()
    torch.set_num_threads(threads)
    try:
        return _train(steps, seed, batch_size, lr, log_every, printer)
    finally:
        torch.set_num_threads(previous_threads)


def _train(steps, seed, batch_size, lr, log_every, printer):
    torch.manual_seed(seed)
    task = SpikePatterns(torch.Generator().manual_seed(seed))
    net = TwoLayerLIF()
    opt = torch.optim.Adam(net.parameters(), lr=lr)
    losses, accuracies = [], []
    start = time.perf_counter()
    for step in range(1, steps + 1):
        x, y = task.batch(batch_size)
        spikes, _ = net(x)
        counts = spikes[-1].sum(1)
        loss = nn.functional.cross_entropy(counts, y)
        opt.zero_grad()
        loss.backward()
        opt.step()
        losses.append(loss.item())
        accuracies.append((counts.argmax(1) == y).float().mean().item())
        if printer and log_every and (step % log_every == 0 or step == 1):
            printer(f"step {step:4d}  loss {loss.item():.4f}  batch accuracy {accuracies[-1]:.2f}")
    return {"losses": losses, "accuracies": accuracies, "seconds": time.perf_counter() - start}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=300)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    print(f"Two-layer LIF network {N_IN}-{N_HIDDEN}(recurrent)-{N_OUT}, {T} steps per sample, "
          f"{args.steps} training steps on the CPU")
    result = train(steps=args.steps, seed=args.seed)
    window = max(1, min(20, args.steps // 5))
    first = sum(result["losses"][:window]) / window
    last = sum(result["losses"][-window:]) / window
    acc_first = sum(result["accuracies"][:window]) / window
    acc_last = sum(result["accuracies"][-window:]) / window
    print("Summary")
    print(f"  loss      {first:.4f} -> {last:.4f}  ({100 * (1 - last / first):.0f}% lower; "
          f"means of the first and last {window} steps)")
    print(f"  accuracy  {acc_first:.2f} -> {acc_last:.2f}  (chance {1 / N_OUT:.2f})")
    print(f"  time      {result['seconds']:.1f} s")


if __name__ == "__main__":
    main()
