"""Recordings to figures: write a small three-class set of recordings (tones in three
frequency bands, with noise), turn them into Mirel filterbank features and loaders with
QalixDataGen, train a two-layer LIF network on the "train" loader, and draw its confusion
matrix over the "val" loader and the spike raster of one validation sample.

    python examples/audio_figures.py [--out figures] [--epochs 12]

The figures are white on a transparent background: view them on a dark background.
"""
import argparse
import os
import tempfile

import matplotlib

matplotlib.use("Agg")

import numpy as np  # noqa: E402
import soundfile as sf  # noqa: E402
import torch  # noqa: E402

from qalixsdk.data.QalixDatagen import QalixDataGen, QalixDataloaderConfig  # noqa: E402
from qalixsdk.layers import net_setup  # noqa: E402
from qalixsdk.layers.lif import LIFLayer, LIFSynapse  # noqa: E402
from qalixsdk.utils.plots import plot_confusion_matrix, plot_spike_raster  # noqa: E402

SR = 16000
BANDS = {"high": (2200, 3200), "low": (150, 300), "mid": (700, 1100)}
DT = 0.005
NEURONS_PER_CLASS = 4


def write_recordings(root, per_class=30, seconds=0.2, seed=0):
    rng = np.random.default_rng(seed)
    n = int(seconds * SR)
    t = np.arange(n) / SR
    for name, (lo, hi) in BANDS.items():
        os.makedirs(os.path.join(root, name), exist_ok=True)
        for i in range(per_class):
            x = rng.uniform(0.1, 0.6) * np.sin(2 * np.pi * rng.uniform(lo, hi) * t)
            x += 0.02 * rng.standard_normal(n)
            sf.write(os.path.join(root, name, f"{i:03d}.wav"), x.astype(np.float32), SR, subtype="PCM_16")


class Classifier(torch.nn.Module):
    """13 filterbank channels -> 24 LIF neurons -> one population of 4 LIF neurons per class."""

    def __init__(self, n_classes):
        super().__init__()
        self.syn1 = LIFSynapse(13, 24)
        self.lif1 = LIFLayer(24, taus=0.02, thresholds=1.0, reset_mechanism="subtraction", dt=DT)
        self.syn2 = LIFSynapse(24, n_classes * NEURONS_PER_CLASS)
        self.lif2 = LIFLayer(n_classes * NEURONS_PER_CLASS, taus=0.02, thresholds=1.0,
                             reset_mechanism="subtraction", dt=DT)

    def forward(self, x):
        """x [B, T, 13] log energies -> ([hidden, output] spikes, [hidden, output] membranes)."""
        net_setup(self)
        x = (x - 10.0) * 2.5  # log energies of 16-bit recordings lie around 6 to 18
        spikes, mems = ([], []), ([], [])
        for t in range(x.shape[1]):
            s1, m1 = self.lif1(self.syn1(x[:, t]))
            s2, m2 = self.lif2(self.syn2(s1))
            for i, (s, m) in enumerate(((s1, m1), (s2, m2))):
                spikes[i].append(s)
                mems[i].append(m)
        return [torch.stack(s, 1) for s in spikes], [torch.stack(m, 1) for m in mems]


class SpikesOnly(torch.nn.Module):
    """The network's spike list alone: the form the confusion matrix takes (index -1 is the
    output layer); the (spikes, membranes) pair of the search is refused there."""

    def __init__(self, net):
        super().__init__()
        self.net = net

    def forward(self, x):
        return self.net(x)[0]


def population_logits(spk_out, n_classes):
    return spk_out.sum(1).view(spk_out.shape[0], n_classes, NEURONS_PER_CLASS).sum(-1)


def run(out_dir, epochs=12, per_class=30, seed=0, printer=print):
    """Train and draw; returns (confusion-matrix path, raster path, counts, losses)."""
    torch.manual_seed(seed)
    os.makedirs(out_dir, exist_ok=True)
    with tempfile.TemporaryDirectory() as data:
        write_recordings(data, per_class=per_class, seed=seed)
        cfg = QalixDataloaderConfig(batch_size=10, val_split=0.3, test_split=0.0, shuffle_train=True,
                                    num_workers=1, _pin_memory=False, preprocess_num_workers=1)
        loaders = QalixDataGen(data, SR, 0.2, DT, cfg).dataloaders()
    n_classes = len(loaders["train"].dataset.classes)
    net = Classifier(n_classes)
    opt = torch.optim.Adam(net.parameters(), lr=1e-2)
    losses = []
    for epoch in range(epochs):
        for x, y in loaders["train"]:
            spikes, _ = net(x)
            loss = torch.nn.functional.cross_entropy(population_logits(spikes[-1], n_classes), y)
            opt.zero_grad()
            loss.backward()
            opt.step()
            losses.append(loss.item())
        printer(f"epoch {epoch + 1}: loss {np.mean(losses[-len(loaders['train']):]):.3f}")
    cm_path = os.path.join(out_dir, "confusion_matrix.png")
    _, _, counts = plot_confusion_matrix(SpikesOnly(net), "population", loaders["val"], -1,
                                         "Validation, population vote", savepath=cm_path)
    printer(f"validation accuracy {counts.trace() / counts.sum():.1%} ({int(counts.sum())} samples)")
    x, _ = next(iter(loaders["val"]))
    with torch.no_grad():
        spikes, _ = net(x)
    raster_path = plot_spike_raster(spikes, 0, os.path.join(out_dir, "spike_raster.png"))
    return cm_path, raster_path, counts, losses


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", default="figures")
    parser.add_argument("--epochs", type=int, default=12)
    args = parser.parse_args()
    cm_path, raster_path, _, _ = run(args.out, epochs=args.epochs)
    print("wrote", cm_path, "and", raster_path)


if __name__ == "__main__":
    main()
