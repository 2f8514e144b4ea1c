"""Train a spiking network to recognise spoken digits and check it against the chip.

The whole job of the kit, from recordings to a network that can be programmed onto a chip:

1. make a spoken-digit corpus (the ten digits in many voices, speeds and pitches): espeak-ng
   and flite voices for training; espeak-ng voices that training never hears, and every
   voice of a third synthesiser, festival, for the held-out tests;
2. turn the recordings into filterbank features that emulate the chip's analog frontend,
   augmenting the training recordings on the way (background noise of several colours at
   random SNRs, gain changes, small time shifts, a little reverberation), and load them as
   datasets with a seeded training/validation split;
3. build a Z7v2 (or Z7v1) network: frontend -> recurrent hidden layer -> output layer of
   ten populations, one per digit; initialise it from the data; train it under the chip's
   row-block sign constraint with a surrogate-gradient ramp, keeping the weights of the
   best validation epoch;
4. export hard-sign weights and save them, check that the network is deployable, estimate
   its power;
5. evaluate it on the held-out sets (clean held-out voices, the held-out synthesiser, and
   the held-out voices in white noise at 20 and 10 dB SNR) and print the table;
6. draw the confusion matrix and a spike raster of one test utterance.

With --search N a small hyper-parameter search of N trials on a local Ray runtime replaces
the single training run of step 3; the best trial's network goes through steps 4 to 6.

Everything the job writes goes under the output folder (default runs/spoken_digits):
the corpus, the features, the trained network (model.pt, which classify.py reads), the two
figures and a summary (summary.json).  A second run with the same corpus options reuses the
corpus and the features.

    python examples/spoken_digits/train.py [--out DIR] [--chip z7v2|z7v1] [--search N]
"""
import argparse
import copy
import json
import logging
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
import time
import tomllib
import warnings
from importlib import metadata
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # the job only writes figures
import matplotlib.pyplot as plt  # noqa: E402

import torch
from torch import nn
from torch.utils.data import DataLoader
from tqdm.auto import tqdm

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import corpus as corpus_maker  # noqa: E402  (the corpus generator beside this script)
import features as feature_maker  # noqa: E402  (the job's preparation of the features)
from features import DT  # noqa: E402

from qalixsdk.data.QalixDatagen import HW_FREQS  # noqa: E402
from qalixsdk.data.qalix_dataset import QalixClassificationDataset  # noqa: E402
from qalixsdk.init.fluctuation_init import fluctuation_init  # noqa: E402
from qalixsdk.init.frontend_rate_init import frontend_rate_init  # noqa: E402
from qalixsdk.layers import (Z7v1Frontend, Z7v1Layer, Z7v1Synapse, Z7v2Frontend,  # noqa: E402
                             Z7v2Layer, Z7v2Synapse, net_setup)
from qalixsdk.loss.activity.activity_rate import activity_rate_target_mse_loss  # noqa: E402
from qalixsdk.metrics.accuracy import _popvote_pred  # noqa: E402
from qalixsdk.metrics.consumptions import get_chip_consumption  # noqa: E402
from qalixsdk.optim.hpo.loss_composer import CompositeLoss  # noqa: E402
from qalixsdk.optim.sign_scheduler.SignTempering import SignTempering  # noqa: E402
from qalixsdk.optim.surrogate_scheduler.SurrogateRamp import SurrogateRamp  # noqa: E402
from qalixsdk.surrogate import fast_sigmoid  # noqa: E402
from qalixsdk.utils import deploy_check  # noqa: E402
from qalixsdk.utils._files import atomic_write_path  # noqa: E402
from qalixsdk.utils.plots import plot_confusion_matrix, plot_spike_raster  # noqa: E402

DIGITS = ("zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine")
NUM_CLASSES = len(DIGITS)

# The held-out evaluation sets: name, label, corpus split and preparation mode.
EVAL_SETS = (("voices", "clean held-out voices", "test", "clean"),
             ("synth", f"held-out synthesiser ({corpus_maker.HELD_OUT_SYNTHESISER})", "synth", "clean"),
             ("snr20", "held-out voices, 20 dB SNR", "test", "snr20"),
             ("snr10", "held-out voices, 10 dB SNR", "test", "snr10"))
TARGETS = {"voices": 0.90, "synth": 0.75, "snr20": 0.85, "snr10": 0.70}

FAMILIES = {"z7v2": (Z7v2Frontend, Z7v2Layer, Z7v2Synapse),
            "z7v1": (Z7v1Frontend, Z7v1Layer, Z7v1Synapse)}

# Firing-rate targets (spikes per step) of the frontend, hidden and output layers.
RATE_TARGETS = (0.15, 0.10, 0.05)
# Share of the steps in which each frontend neuron fires after the gains' initialisation.
FRONTEND_RATE = 0.2
# Centre frequencies of the filterbank's bands, band 0 first.
HW_FREQS_MIREL = tuple(HW_FREQS["mirel"])


# --------------------------------------------------------------------------------- network

class DigitNet(nn.Module):
    """Frontend (one gain per band) -> frontend neurons -> synapse -> recurrent hidden
    layer -> synapse -> output layer of `NUM_CLASSES` populations of `per_class` neurons.

    forward(x) takes features [batch, time, bands] and returns (spikes, membranes): the
    spikes of the three neuron layers, each [batch, time, neurons], the last one the
    network's output; and their membranes, shaped alike, when `keep_membranes` is set, else
    None.  The job's training, evaluation and figures read spikes only; the search's trials
    keep the membranes (the kit's trial loop wants both and reports their means)."""

    def __init__(self, chip="z7v2", n_bands=13, hidden=64, per_class=12, taus=(0.032, 0.0727, 0.0727),
                 slope=25.0, keep_membranes=False):
        super().__init__()
        self.keep_membranes = keep_membranes
        frontend, layer, synapse = FAMILIES[chip]
        # Each layer gets a surrogate object of its own: the surrogate ramp writes into the
        # objects it schedules, and the layer module's default one is shared.
        self.frontend = frontend(n_bands)
        self.fe_layer = layer(n_bands, taus[0], DT, spike_grad=fast_sigmoid(slope))
        self.syn1 = synapse(n_bands, hidden)
        self.hidden = layer(hidden, taus[1], DT, spike_grad=fast_sigmoid(slope), layer_topology="RC")
        self.syn2 = synapse(hidden, NUM_CLASSES * per_class)
        self.out = layer(NUM_CLASSES * per_class, taus[2], DT, spike_grad=fast_sigmoid(slope))

    def forward(self, x):
        net_setup(self)
        spikes = [[], [], []]
        membranes = [[], [], []] if self.keep_membranes else None
        for t in range(x.shape[1]):
            s0, m0 = self.fe_layer(self.frontend(x[:, t]))
            s1, m1 = self.hidden(self.syn1(s0))
            s2, m2 = self.out(self.syn2(s1))
            for k, s in enumerate((s0, s1, s2)):
                spikes[k].append(s)
            if membranes is not None:
                for k, m in enumerate((m0, m1, m2)):
                    membranes[k].append(m)
        return ([torch.stack(s, 1) for s in spikes],
                None if membranes is None else [torch.stack(m, 1) for m in membranes])

    def clamp_frontend_(self):
        """Keeps the frontend gains in the chip's range [0, w_max]."""
        with torch.no_grad():
            self.frontend.weight.clamp_(0.0, float(self.frontend.qp.w_max))


class OutputSpikes(nn.Module):
    """The network seen by the figures: it returns the per-layer spike tensors only."""

    def __init__(self, net):
        super().__init__()
        self.net = net

    def forward(self, x):
        return self.net(x)[0]


def build_model(cfg):
    return DigitNet(chip=cfg.get("chip", "z7v2"), n_bands=cfg.get("n_bands", 13),
                    hidden=cfg.get("hidden", 64), per_class=cfg.get("per_class", 12),
                    slope=cfg.get("slope", 25.0), keep_membranes=cfg.get("keep_membranes", False))


# ---------------------------------------------------------------------------- loss, metric

def population_cross_entropy(spk_out, y, config):
    """Cross-entropy over the classes' populations: each class scores the mean spike count
    of its output neurons."""
    counts = spk_out.sum(1).view(spk_out.shape[0], config["num_classes"], -1).mean(-1)
    return nn.functional.cross_entropy(counts, y)


def rate_penalty(spikes_list, config):
    return activity_rate_target_mse_loss(spikes_list, **config)


def build_loss(params=None):
    """The composite training loss: the population cross-entropy plus a penalty on each
    layer's firing rate away from its target (it keeps layers from falling silent)."""
    params = params or {}
    return (CompositeLoss()
            .add_loss_term("ce", population_cross_entropy, config={"num_classes": NUM_CLASSES})
            .add_loss_term("rate", rate_penalty,
                           config={"offsets": list(RATE_TARGETS), "multipliers": [10.0] * len(RATE_TARGETS)},
                           weight=params.get("rate_weight", 1.0)))


def build_optimizer(model, cfg):
    """Adam; the frontend gains learn more slowly than the synapses: a gain driven to zero
    silences its band for good."""
    gains = [model.frontend.weight]
    rest = [p for p in model.parameters() if p is not model.frontend.weight]
    return torch.optim.Adam([{"params": gains, "lr": cfg.get("frontend_lr", 0.01)},
                             {"params": rest, "lr": cfg.get("lr", 0.1)}])


def population_accuracy(spk_out, y, **_):
    return (_popvote_pred(spk_out, num_classes=NUM_CLASSES) == y).float().mean()


def build_accuracy(params=None):
    return population_accuracy


# ------------------------------------------------------------------------------------ data

def build_search_data(dataset_path, cfg):
    """The data of one search trial: the features prepared once by the driver, in the
    kit's classification dataset with its seeded split."""
    features = torch.load(os.path.join(dataset_path, "features.pt"), weights_only=True)
    seed, batch = cfg.get("seed", 42), cfg.get("batch_size", 256)
    val_split = cfg.get("val_split", 0.1)
    train = QalixClassificationDataset(features, "train", val_split, 0.0, seed)
    val = QalixClassificationDataset(features, "val", val_split, 0.0, seed)
    return DataLoader(train, batch_size=batch, shuffle=True), DataLoader(val, batch_size=512)


# -------------------------------------------------------------------------------- helpers

def plural(n, word, many=None):
    return f"{word}" if n == 1 else (many or f"{word}s")


def count(n, word, many=None):
    return f"{n:,} {plural(n, word, many)}"


def joined(items):
    """"a", "a and b", "a, b and c"."""
    items = list(items)
    return items[0] if len(items) == 1 else f"{', '.join(items[:-1])} and {items[-1]}"


def describe_digits(per_digit):
    """How many utterances of each digit: "160 of each digit", or the count per digit."""
    if len(set(per_digit)) == 1:
        return f"{per_digit[0]:,} of each digit"
    return ", ".join(f"{DIGITS[d]} {k:,}" for d, k in enumerate(per_digit))


class Stages:
    """Wall-clock and CPU time (this process and its finished children) per stage."""

    def __init__(self):
        self.rows = []

    def run(self, name, fn, *args, **kwargs):
        t0, c0 = time.perf_counter(), os.times()
        try:
            return fn(*args, **kwargs)
        finally:
            t1, c1 = time.perf_counter(), os.times()
            cpu = sum(getattr(c1, k) - getattr(c0, k)
                      for k in ("user", "system", "children_user", "children_system"))
            self.rows.append((name, t1 - t0, cpu))

    def table(self):
        lines = [f"  {name:<10} {wall:7.1f} s wall {cpu:7.1f} s CPU" for name, wall, cpu in self.rows]
        wall, cpu = sum(r[1] for r in self.rows), sum(r[2] for r in self.rows)
        return "\n".join(lines + [f"  {'total':<10} {wall:7.1f} s wall {cpu:7.1f} s CPU"])


def evaluate(net, loader, keep_spikes=False):
    """Accuracy and per-layer firing rates over a loader; with `keep_spikes`, also the spikes
    of every utterance (one tensor [utterances, time, neurons] per layer) and their labels,
    else None and None."""
    was_training = net.training
    net.eval()
    correct = n = 0
    rates = torch.zeros(3)
    kept, labels = [], []
    with torch.no_grad():
        for x, y in loader:
            spikes, _ = net(x)
            if keep_spikes:
                kept.append(spikes)
                labels.append(y)
            correct += int((_popvote_pred(spikes[-1], num_classes=NUM_CLASSES) == y).sum())
            n += len(y)
            rates += torch.tensor([float(s.mean()) for s in spikes]) * len(y)
    net.train(was_training)
    if not keep_spikes:
        return correct / max(n, 1), (rates / max(n, 1)).tolist(), None, None
    spikes = [torch.cat(per_layer) for per_layer in zip(*kept)]
    return correct / max(n, 1), (rates / max(n, 1)).tolist(), spikes, torch.cat(labels)


def predict(net, x, batch=512):
    """Predicted digits, each output population's share of the output spikes and the number
    of output spikes, per utterance, for features [N, T, F]."""
    was_training = net.training
    net.eval()
    preds, shares, totals = [], [], []
    with torch.no_grad():
        for i in range(0, len(x), batch):
            out = net(x[i:i + batch])[0][-1]
            preds.append(_popvote_pred(out, num_classes=NUM_CLASSES))
            per_class = out.sum(1).view(out.shape[0], NUM_CLASSES, -1).sum(-1)
            total = per_class.sum(1, keepdim=True)
            shares.append(per_class / total.clamp_min(1.0))
            totals.append(total.squeeze(1).round().long())
    net.train(was_training)
    return torch.cat(preds), torch.cat(shares), torch.cat(totals)


def write_json(path, obj):
    with atomic_write_path(path) as tmp:
        Path(tmp).write_text(json.dumps(obj, indent=1, default=str) + "\n")


def save_network(net, cfg, path):
    with atomic_write_path(path) as tmp:
        torch.save({"config": cfg, "state_dict": net.state_dict()}, tmp)


def network_of(saved):
    """The network of what save_network wrote (as torch.load gives it back), ready to run,
    and its settings (the features' floor percentile among them)."""
    net = build_model(saved["config"])
    net.load_state_dict(saved["state_dict"])
    return net.eval(), saved["config"]


def load_network(path):
    """The network saved by the job (hard-sign weights), ready to run, and its settings."""
    return network_of(torch.load(path, weights_only=True))


def _version_of(program, args=("--version",)):
    exe = shutil.which(program)
    if exe is None:
        return None
    done = subprocess.run([exe, *args], capture_output=True, text=True)
    lines = [line.strip() for line in (done.stdout or done.stderr).splitlines() if line.strip()]
    # the line that names the version (flite puts its copyright first)
    return next((line for line in lines if "version" in line.lower()), lines[0] if lines else None)


def versions():
    out = {"python": platform.python_version()}
    for package in ("qalixsdk", "torch", "numpy", "scipy", "soundfile", "matplotlib", "tqdm"):
        try:
            out[package] = metadata.version(package)
        except metadata.PackageNotFoundError:
            out[package] = getattr(sys.modules.get(package), "__version__", None)
    if out["qalixsdk"] is None:
        # the kit used from its source tree (PYTHONPATH=src): the version of its project file
        project = Path(sys.modules["qalixsdk"].__file__).resolve().parents[2] / "pyproject.toml"
        if project.is_file():
            with open(project, "rb") as f:
                version = tomllib.load(f).get("project", {}).get("version")
            out["qalixsdk"] = f"{version} (source tree {project.parent})" if version else None
    out["espeak-ng"] = _version_of("espeak-ng")
    out["flite"] = _version_of("flite", ("--version",))
    out["festival"] = _version_of("festival")
    out["sox"] = _version_of("sox")
    return out


# --------------------------------------------------------------------------------- stages

def corpus_options(args):
    kwargs = dict(takes=args.takes, test_takes=1, seed=args.seed, test_variants=args.test_voices,
                  flite_voices=args.flite_voices, flite_takes=args.flite_takes,
                  festival_voices=args.synth_voices, synth_takes=args.synth_takes)
    if args.accents:
        kwargs["accents"] = args.accents
    if args.voices:
        kwargs["variants"] = args.voices
    return kwargs


def make_corpus(args, root):
    manifest = corpus_maker.make_corpus(root, workers=args.workers, **corpus_options(args))
    for split, what in (("train", "training"), ("test", "held-out voices"),
                        ("synth", f"held-out synthesiser ({manifest['held_out_synthesiser']})")):
        s = manifest[split]
        print(f"  {what}: {count(s['files'], 'recording')} by {count(len(s['voices']), 'voice')}")
    return manifest


def make_features(args, out, manifest):
    sets = {"train": (manifest["train"]["folder"], "augment")}
    for name, _, split, mode in EVAL_SETS:
        sets[name] = (manifest[split]["folder"], mode)
    feats = feature_maker.prepare_sets(sets, seed=args.seed, workers=args.workers,
                                       cache_dir=out / "features", corpus_settings=manifest["settings"],
                                       augment_settings=augment_settings(args))
    feats = {name: {c: feature_maker.normalise(x, args.floor, args.span) for c, x in by_class.items()}
             for name, by_class in feats.items()}
    train_set = QalixClassificationDataset(feats["train"], "train", args.val_split, 0.0, args.seed)
    val_set = QalixClassificationDataset(feats["train"], "val", args.val_split, 0.0, args.seed)
    generator = torch.Generator().manual_seed(args.seed)
    loaders = {"train": DataLoader(train_set, batch_size=args.batch_size, shuffle=True, generator=generator),
               "val": DataLoader(val_set, batch_size=512),
               "test": DataLoader(QalixClassificationDataset(feats["voices"], "all", 0.0, 0.0, args.seed),
                                  batch_size=512)}
    x0 = train_set[0][0]
    print(f"  {count(len(train_set), 'training recording')} (augmented), "
          f"{count(len(val_set), 'validation recording')}, "
          f"{x0.shape[0]} steps x {x0.shape[1]} bands")
    return feats, loaders


def augment_settings(args):
    return {"noise_p": args.noise_share, "snr_db": tuple(args.snr_range), "tilt_p": args.tilt_share}


class _QuietNotes(logging.Filter):
    """Drops the kit's log notes about the job's own settings (its 16 kHz rate keeps 13 of
    the filterbank's bands on purpose)."""

    def filter(self, record):
        return "valid freqs out of" not in record.getMessage()


# frontend_rate_init's warning about a neuron that stays below the target even at the
# largest gain, and the rate it reached there
_SHORTFALL = re.compile(r"neuron (\d+) cannot reach target_fr=.*\(best achievable: ([0-9.]+)%\)")


def initialise(net, loader):
    """Frontend gains first (each band's neurons fire in FRONTEND_RATE of the steps), then the
    synapses layer by layer from the measured input rates.  Returns the bands whose neurons
    stay below that rate even at the largest gain, as (band, rate reached) pairs, and says
    so in one line."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        frontend_rate_init(net, loader, target_fr=FRONTEND_RATE, verbose=False)
    short = []
    for w in caught:
        found = _SHORTFALL.search(str(w.message))
        if found:
            short.append((int(found.group(1)), float(found.group(2)) / 100.0))
        else:
            warnings.warn_explicit(w.message, w.category, w.filename, w.lineno)
    if short:
        bands, n = [b for b, _ in short], len(short)
        print(f"  frontend: {plural(n, 'band')} {joined(str(b) for b in bands)} "
              f"({joined(f'{HW_FREQS_MIREL[b]:,.0f}' for b in bands)} Hz) {plural(n, 'fires', 'fire')} "
              f"in at most {joined(f'{100 * r:.1f}' for _, r in short)} % of the steps even at the "
              f"largest gain, short of the {100 * FRONTEND_RATE:.0f} % target; "
              f"{plural(n, 'its gain stays', 'their gains stay')} at the largest value")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # notes on a few dead neurons: training wakes them
        fluctuation_init(net, loader, xi_target=1.0, alpha=0.9, verbose=False)
    net.train()
    return short


def train(net, loaders, args):
    """Trains `net`; returns the tempering, the history, the number of the kept epoch and
    the network of the best validation epoch among those at the final sign sharpness (the
    export's hard signs are closest to those): a copy of `net` taken then, or `net` itself
    when it ended best."""
    # the signs reach their final sharpness before the last `hard_epochs` epochs, which
    # train the magnitudes under (nearly) the hard signs of the export
    sign_epochs = max(1, args.epochs - args.hard_epochs)
    tempering = SignTempering(net, sign_epochs, alpha_start=0.5, alpha_end=args.alpha_end)
    ramp = SurrogateRamp(net, policy="linear", start_value=args.slope_start, end_value=args.slope_end,
                         total_steps=max(1, args.epochs - 1))
    loss_fn = build_loss()
    # the optimizer comes after the tempering, which adds the tensors that training updates
    optimizer = build_optimizer(net, {"lr": args.lr, "frontend_lr": args.frontend_lr})
    schedule = torch.optim.lr_scheduler.CosineAnnealingLR(optimizer, args.epochs)
    history, best, best_net = [], None, None
    bar = tqdm(total=args.epochs * len(loaders["train"]), desc="Training", unit="batch", leave=False)
    try:
        for epoch in range(args.epochs):
            t0 = time.perf_counter()
            tempering.step(net, epoch)
            slope = ramp.step(epoch)
            total = n = 0
            for x, y in loaders["train"]:
                spikes, _ = net(x)  # the loss terms read spikes only
                out = loss_fn(spk_out=spikes[-1], y=y, spikes_list=spikes, model=net)
                optimizer.zero_grad(set_to_none=True)
                out.total.backward()
                optimizer.step()
                net.clamp_frontend_()
                total += out.total.item()
                n += 1
                bar.update()
                bar.set_postfix(epoch=epoch + 1, loss=f"{total / n:.3f}")
            schedule.step()
            val_acc, rates, _, _ = evaluate(net, loaders["val"])
            alpha = SignTempering.alpha_schedule(epoch, sign_epochs, 0.5, args.alpha_end)
            final_sharpness = alpha >= args.alpha_end * (1 - 1e-6)
            kept = final_sharpness and (best is None or val_acc > best["val_acc"])
            row = {"epoch": epoch + 1, "loss": total / max(n, 1), "val_acc": val_acc, "rates": rates,
                   "sign_sharpness": alpha, "surrogate_slope": slope, "seconds": time.perf_counter() - t0}
            history.append(row)
            if kept:
                best = row
                # a copy of the whole network: loading a saved state into the parametrized
                # layers later would not give back the same hard-sign export
                best_net = None if epoch == args.epochs - 1 else copy.deepcopy(net)
            bar.write(f"epoch {epoch + 1:2d}/{args.epochs}  loss {row['loss']:.3f}  val acc {100 * val_acc:5.1f} %  "
                      f"rates {' '.join(f'{r:.3f}' for r in rates)}  sign sharpness {alpha:6.2f}  "
                      f"surrogate slope {slope:4.1f}  {row['seconds']:5.1f} s{'  *' if kept else ''}")
    finally:
        bar.close()
    if best is not None:
        print(f"  kept the weights of epoch {best['epoch']} (best validation accuracy at the final sign "
              f"sharpness: {100 * best['val_acc']:.1f} %)")
    return tempering, history, (best or history[-1])["epoch"], best_net or net


def search(args, out, features, net):
    """A small search on a local Ray runtime: learning rate, final surrogate slope, final
    sign sharpness and the weight of the rate penalty; every trial starts from the
    data-driven initial weights of `net`."""
    import ray
    from ray import tune
    from qalixsdk.optim.hpo.HyperSearch import HyperSearch, train_one_trial

    data_dir = out / "search_data"
    data_dir.mkdir(parents=True, exist_ok=True)
    # the training folder's features by class, which the trials split as the job does
    for name, obj in (("features.pt", dict(features)), ("initial_weights.pt", net.state_dict())):
        with atomic_write_path(data_dir / name) as tmp:
            torch.save(obj, tmp)
    initial = str(data_dir / "initial_weights.pt")
    chip = args.chip

    def build_trial_model(cfg):
        torch.set_num_threads(1)
        model = build_model({"chip": chip, "slope": cfg.get("slope", args.slope_start), "keep_membranes": True})
        model.load_state_dict(torch.load(initial, weights_only=True))
        return model

    search_ = HyperSearch(build_trial_model, build_search_data, train_one_trial,
                          loss_builders={"main": build_loss}, metric_builders={"acc": build_accuracy},
                          optimizer_builder=build_optimizer,
                          metric="val_acc", mode="max", experiment_name="search",
                          storage_path=str((out / "search").resolve()))
    (search_.bind_optimizer_param("lr", tune.loguniform(0.05, 0.15))
     .bind_qalix_scheduler_param("surrogate", {"policy": "linear", "start_value": args.slope_start,
                                               "end_value": tune.choice([25.0, 35.0, 50.0])})
     .bind_qalix_scheduler_param("sign_annealing", {"total_epochs": max(1, args.epochs - args.hard_epochs),
                                                    "alpha_start": 0.5,
                                                    "alpha_end": tune.choice([50.0, 100.0])})
     .bind_loss_param("main", "rate_weight", tune.choice([0.5, 1.0]))
     .set_fixed_params(**{"optim.frontend_lr": args.frontend_lr, "trainer.epochs": args.epochs, "trainer.device": "cpu",
                          "sched.name": "cosine", "sched.T_max": args.epochs,
                          "data.seed": args.seed, "data.batch_size": args.batch_size,
                          "data.val_split": args.val_split})
     .set_resources(cpu=1)
     .set_num_samples(args.search)
     .set_memory_guard(min_trial_memory_bytes=256 * 1024 * 1024))
    search_.set_tune_scheduler_config("fifo")
    src = str(Path(sys.modules["qalixsdk"].__file__).resolve().parents[1])
    # a runtime of its own ("local"), never a cluster that another program started here
    ray.init(address="local", num_cpus=args.workers, include_dashboard=False, log_to_driver=False,
             runtime_env={"env_vars": {"PYTHONPATH": src, "OMP_NUM_THREADS": "1"}})
    try:
        results = search_.run(str(data_dir))
    finally:
        ray.shutdown()
    if results.errors:
        n = len(results.errors)
        raise RuntimeError(f"{n} {plural(n, 'trial')} failed: {results.errors[0]!r}")
    for r in sorted(results, key=lambda r: -r.metrics["best_selected_metric"]):
        c = r.config
        print(f"  trial {r.metrics['trial_id']}: best val acc {100 * r.metrics['best_selected_metric']:5.1f} %  "
              f"lr {c['optim.lr']:.4f}  surrogate end {c['qalix.surrogate']['end_value']}  "
              f"sign end {c['qalix.sign_annealing']['alpha_end']}  rate weight {c['loss.main.rate_weight']}")
    best = search_.best_result()
    config = search_.best_config()
    print("best configuration: " + json.dumps({k: v for k, v in config.items() if not k.startswith("data.")},
                                               default=str))
    with best.checkpoint.as_directory() as directory:
        saved = torch.load(os.path.join(directory, "best_model.pt"), weights_only=True)
    # The saved state holds the trial's constrained weights, the ones its validation score was
    # measured with; they already keep the row-block signs, so a plain network takes them as
    # they are.  (Loading them into a tempered network and baking would rescale every block
    # column to the full weight range: the rebuilt latents reproduce the soft form only.)
    model = build_model({"chip": chip})
    model.load_state_dict(saved["model_state_dict"])
    return model, None, config


def export(net, cfg, out):
    """Hard-sign weights, saved at once: a later failure never costs the trained network."""
    SignTempering.bake_hardware_weights_(net)
    save_network(net, cfg, out / "model.pt")
    print(f"  saved the trained network: {out / 'model.pt'}")


def check(net):
    deploy_check.verbose = True
    ok = deploy_check.is_net_deployable(net)
    if not ok:
        print("\nThe network is NOT deployable: the checks marked FAIL above are not met by the trained "
              "network (see the chip's size, weight-range and sign-topology limits in the report).")
    return ok


def power(net, spikes):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        watts = get_chip_consumption(net, spikes, DT)
    notes = [str(c.message) for c in caught]
    return watts, notes


def evaluation_table(net, feats, corpus_root):
    """Accuracy on each held-out set, with counts, and per voice of the held-out
    synthesiser."""
    rows = []
    for name, label, split, mode in EVAL_SETS:
        by_class = feats[name]
        classes = sorted(by_class)
        x = torch.cat([by_class[c] for c in classes]).transpose(1, 2).contiguous()
        y = torch.cat([torch.full((len(by_class[c]),), i) for i, c in enumerate(classes)])
        pred, _, _ = predict(net, x)
        right = (pred == y)
        row = {"set": name, "label": label, "correct": int(right.sum()), "recordings": int(len(y)),
               "accuracy": float(right.float().mean()), "target": TARGETS[name]}
        if name == "synth":
            # voices, in the order the preparation read the files
            files = [f for c in classes for f in sorted(os.listdir(Path(corpus_root) / split / c))
                     if f.lower().endswith(".wav")]
            voices = [f.rsplit("_t", 1)[0] for f in files]
            row["voices"] = {v: {"correct": int(sum(int(r) for r, w in zip(right, voices) if w == v)),
                                 "recordings": voices.count(v)} for v in sorted(set(voices))}
        rows.append(row)
    return rows


def format_table(rows):
    lines = [f"  {'set':<38} {'accuracy':>9} {'right':>13}  target"]
    for r in rows:
        met = "met" if r["accuracy"] >= r["target"] else "NOT met"
        lines.append(f"  {r['label']:<38} {100 * r['accuracy']:7.1f} % {r['correct']:>6,}/{r['recordings']:<6,} "
                     f" >= {100 * r['target']:.0f} % {met}")
        for voice, v in r.get("voices", {}).items():
            lines.append(f"    {voice:<36} {100 * v['correct'] / max(v['recordings'], 1):7.1f} % "
                         f"{v['correct']:>6,}/{v['recordings']:<6,}")
    return "\n".join(lines)


# Figures: the kit's figures are transparent with white text (for dark slides); the job's
# copies sit on an opaque dark background, so they read the same in any viewer.
BACKGROUND = "#15181d"


def _save_figure(fig, path):
    fig.patch.set_facecolor(BACKGROUND)
    fig.patch.set_alpha(1.0)
    with atomic_write_path(path) as tmp:
        fig.savefig(tmp, dpi=150, facecolor=BACKGROUND, transparent=False, bbox_inches="tight",
                    pad_inches=0.1)
    plt.close(fig)


def figures(net, loaders, out, chip):
    cm_path, raster_path = out / "confusion_matrix.png", out / "spike_raster.png"
    view = OutputSpikes(net)
    fig, _, counts = plot_confusion_matrix(view, "population", loaders["test"], -1,
                                           f"Spoken digits ({chip.upper()}), held-out voices")
    _save_figure(fig, cm_path)
    x, y = next(iter(loaders["test"]))
    net.eval()
    with torch.no_grad():
        spikes, _ = net(x[:1])
    predicted = int(_popvote_pred(spikes[-1], num_classes=NUM_CLASSES)[0])
    spoken = int(y[0])
    with warnings.catch_warnings():
        # without a file name the kit's raster shows its figure; this job keeps it to save it
        warnings.filterwarnings("ignore", message=".*non-interactive.*")
        plot_spike_raster(spikes, 0)
    fig = plt.gcf()
    fig.suptitle(f"Spoken: {DIGITS[spoken]}   predicted: {DIGITS[predicted]}", color="white", fontsize=13)
    _save_figure(fig, raster_path)
    return cm_path, raster_path, counts.astype(int), DIGITS[spoken], DIGITS[predicted]


# ------------------------------------------------------------------------------------ main

class _Help(argparse.ArgumentDefaultsHelpFormatter):
    """Shows each option's default unless its help text already says it."""

    def _get_help_string(self, action):
        text = action.help or ""
        return text if "default" in text else super()._get_help_string(action)


def _positive(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def _not_negative(text):
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more, got {value}")
    return value


def _share(text):
    value = float(text)
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError(f"must be between 0 and 1, got {text}")
    return value


def _not_negative_float(text):
    value = float(text)
    if not value >= 0.0:
        raise argparse.ArgumentTypeError(f"must be 0 or more, got {text}")
    return value


def make_parser():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], formatter_class=_Help)
    p.add_argument("--out", default="runs/spoken_digits",
                   help="output folder: corpus, features, weights, figures and summary go here")
    p.add_argument("--chip", choices=sorted(FAMILIES), default="z7v2", help="chip generation of the network")
    p.add_argument("--search", type=_not_negative, default=0, metavar="N",
                   help="run a hyper-parameter search of N trials on a local Ray runtime instead of one "
                        "training run (0: no search)")
    p.add_argument("--epochs", type=_positive, default=36, help="training epochs (per trial with --search)")
    p.add_argument("--batch-size", type=_positive, default=256, help="examples per training batch")
    p.add_argument("--lr", type=float, default=0.12, help="learning rate of the synapses (Adam, cosine annealing)")
    p.add_argument("--frontend-lr", type=float, default=0.01, help="learning rate of the frontend gains")
    p.add_argument("--slope-start", type=float, default=20.0,
                   help="surrogate slope at the first epoch (raised linearly over the epochs)")
    p.add_argument("--slope-end", type=float, default=30.0, help="surrogate slope at the last epoch")
    p.add_argument("--alpha-end", type=float, default=100.0,
                   help="sharpness of the row-block signs at the last epoch (from 0.5)")
    p.add_argument("--hard-epochs", type=_not_negative, default=5,
                   help="last epochs trained at the final sign sharpness; the best of them by "
                        "validation accuracy is kept")
    p.add_argument("--seed", type=int, default=0, help="seed of the corpus, the augmentation, the split and "
                                                       "the training")
    p.add_argument("--takes", type=_positive, default=2, help="renditions per espeak-ng training voice, each "
                                                              "with its own speed and pitch")
    p.add_argument("--flite-voices", nargs="*", default=list(corpus_maker.FLITE_VOICES), metavar="VOICE",
                   help="flite voices of the training set")
    p.add_argument("--flite-takes", type=_not_negative, default=60,
                   help="renditions per flite voice, each with its own speed and pitch")
    p.add_argument("--synth-voices", nargs="+", default=list(corpus_maker.FESTIVAL_VOICES), metavar="VOICE",
                   help="voices of the held-out synthesiser (festival), never heard in training")
    p.add_argument("--synth-takes", type=_positive, default=20,
                   help="renditions per held-out-synthesiser voice, each with its own tempo and pitch")
    p.add_argument("--noise-share", type=_share, default=feature_maker.AUGMENT["noise_p"],
                   help="share of the training recordings given background noise")
    p.add_argument("--snr-range", type=float, nargs=2, default=list(feature_maker.AUGMENT["snr_db"]),
                   metavar=("LOW", "HIGH"), help="SNR range of that noise, in dB")
    p.add_argument("--tilt-share", type=_share, default=feature_maker.AUGMENT["tilt_p"],
                   help="share of the training recordings given a random spectral tilt")
    p.add_argument("--floor", type=float, default=0.0, metavar="PERCENTILE",
                   help="subtract each band's background level (this percentile of its values over the "
                        "recording) from the features before the network; 0: off")
    p.add_argument("--span", type=_not_negative_float, default=6.0,
                   help="keep the top SPAN of each recording's features (log units below its loudest value) "
                        "and drop what lies below; 0: off")
    p.add_argument("--val-split", type=_share, default=0.1,
                   help="share of each digit's training recordings kept for validation")
    p.add_argument("--voices", nargs="+", default=None, metavar="VARIANT",
                   help="espeak-ng voice variants to use (default: all of them)")
    p.add_argument("--accents", nargs="+", default=None, metavar="ACCENT",
                   help=f"English accents to use (default: {' '.join(corpus_maker.ACCENTS)})")
    p.add_argument("--test-voices", type=corpus_maker._count_or_fraction, default=0.2,
                   help="espeak-ng voice variants held out for testing: a fraction or a count")
    p.add_argument("--workers", type=_positive, default=corpus_maker.default_workers(),
                   help="parallel processes for the corpus, the features and the search (default: the "
                        "CPUs this process may use)")
    return p


def check_command_line(parser, args):
    """Everything about the command line that can be checked before any work; a fault ends
    the job with exit status 2 and a message that says what to do."""
    if args.snr_range[0] > args.snr_range[1]:
        parser.error(f"argument --snr-range: LOW {args.snr_range[0]:g} is above HIGH {args.snr_range[1]:g}")
    if not 0.0 <= args.floor < 100.0:
        parser.error(f"argument --floor: a percentile from 0 to below 100, got {args.floor:g}")
    missing = corpus_maker.missing_programs()
    if missing:
        parser.error(f"{', '.join(missing)} not found: install the Debian packages of the set-up "
                     f"(make setup)")
    out = Path(args.out)
    try:
        out.mkdir(parents=True, exist_ok=True)
        with tempfile.NamedTemporaryFile(dir=out, prefix=".write-test-"):
            pass
    except OSError as e:
        parser.error(f"--out {args.out}: cannot write there ({e.strerror or e})")
    root = out / "corpus"
    manifest = corpus_maker.read_manifest(root)
    if manifest is not None:
        old = manifest.get("settings", {})
        try:
            new = corpus_maker.corpus_settings(**corpus_options(args))
        except ValueError as e:
            parser.error(str(e))
        if old.get("seed") != args.seed and manifest.get("complete"):
            parser.error(f"--seed {args.seed} differs from the seed {old.get('seed')} of the finished corpus "
                         f"in {root}: run with --seed {old.get('seed')} to reuse it, or give another --out "
                         f"(or remove {root}) to make a corpus with seed {args.seed}")
        if old != new:
            changed = sorted(k for k in set(old) | set(new) if old.get(k) != new.get(k))
            parser.error(f"the corpus in {root} was made with other settings ({', '.join(changed)}): run with "
                         f"its options, or give another --out (or remove {root})")


def main(argv=None):
    parser = make_parser()
    args = parser.parse_args(argv)
    check_command_line(parser, args)
    logging.getLogger().addFilter(_QuietNotes())
    torch.set_num_threads(1)  # one thread: the steps are small and a second thread only costs
    torch.manual_seed(args.seed)
    out = Path(args.out)
    stages = Stages()
    start = time.perf_counter()
    summary = {"command_line": sys.argv[1:] if argv is None else list(argv), "args": vars(args),
               "seed": args.seed, "chip": args.chip, "versions": versions(),
               "held_out_synthesiser": corpus_maker.HELD_OUT_SYNTHESISER}

    print(f"== corpus ({out / 'corpus'})")
    manifest = stages.run("corpus", make_corpus, args, out / "corpus")
    summary["corpus"] = {split: {"recordings": manifest[split]["files"], "voices": len(manifest[split]["voices"])}
                         for split in corpus_maker.SPLITS}
    print("== features (training recordings augmented)")
    feats, loaders = stages.run("features", make_features, args, out, manifest)

    cfg = {"chip": args.chip, "n_bands": int(loaders["train"].dataset[0][0].shape[-1]),
           "hidden": 64, "per_class": 12, "floor": args.floor,
           "span": args.span}
    net = build_model({**cfg, "slope": args.slope_start})
    print(f"== network ({args.chip.upper()}), data-driven initialisation")
    summary["frontend_short_of_target"] = [{"band": b, "rate": r}
                                           for b, r in stages.run("init", initialise, net, loaders["train"])]
    if args.search:
        print(f"== search: {count(args.search, 'trial')} of {count(args.epochs, 'epoch')}")
        net, _, config = stages.run("search", search, args, out, feats["train"], net)
        summary["best_config"] = {k: v for k, v in config.items() if not k.startswith("data.")}
    else:
        print(f"== training: {count(args.epochs, 'epoch')}")
        _, history, best_epoch, net = stages.run("training", train, net, loaders, args)
        summary["history"] = history
        summary["best_epoch"] = best_epoch

    print("== hard-sign export")
    stages.run("export", export, net, cfg, out)
    summary["model"] = str(out / "model.pt")
    write_json(out / "summary.json", {**summary, "finished": False})
    try:
        print("== deployability check")
        deployable = stages.run("check", check, net)
        print("== evaluation on the held-out sets")
        table = stages.run("evaluation", evaluation_table, net, feats, out / "corpus")
        print(format_table(table))
        # every held-out utterance, so that each digit counts alike
        _, rates, spikes, labels = evaluate(net, loaders["test"], keep_spikes=True)
        watts, notes = power(net, spikes)
        per_digit = torch.bincount(labels, minlength=NUM_CLASSES).tolist()
        print(f"== power estimate ({args.chip.upper()}, from the spikes of all "
              f"{count(len(labels), 'held-out utterance')}: {describe_digits(per_digit)})")
        for note in notes:
            print(f"  note: {note}")
        print(f"  chip power: {watts * 1e9:.2f} nW")
        print("== figures")
        cm_path, raster_path, counts, spoken, predicted = stages.run("figures", figures, net, loaders, out,
                                                                     args.chip)
    except BaseException:
        print(f"\nThe job failed after training; the trained network is saved in {out / 'model.pt'} "
              f"(examples/spoken_digits/classify.py reads it).", file=sys.stderr)
        raise

    summary.update({"deployable": bool(deployable), "evaluation": table,
                    "test_accuracy": table[0]["accuracy"], "power_w": watts,
                    "power_utterances_per_digit": per_digit, "test_rates": rates,
                    "seconds": time.perf_counter() - start,
                    "stages": [{"stage": n, "wall_s": w, "cpu_s": c} for n, w, c in stages.rows],
                    "confusion_matrix": counts.tolist(), "figures": [str(cm_path), str(raster_path)],
                    "finished": True})
    write_json(out / "summary.json", summary)

    print(f"\nconfusion matrix: {cm_path}")
    print(f"spike raster (spoken {spoken!r}, predicted {predicted!r}): {raster_path}")
    print(f"weights: {out / 'model.pt'}   summary: {out / 'summary.json'}")
    print(f"time per stage:\n{stages.table()}")
    acc = {r["set"]: f"{100 * r['accuracy']:.1f} %" for r in table}
    chip = args.chip.upper()
    if args.chip == "z7v2":
        # the kit's Z7v2 limits and consumption records are placeholders
        limits = (f"under the kit's placeholder {chip} limits of 64 hidden / 128 output neurons "
                  f"(this network: {cfg['hidden']} / {NUM_CLASSES * cfg['per_class']})")
        source = "placeholder records"
    else:
        limits, source = f"under the kit's {chip} limits", f"the kit's {chip} records"
    print(f"\nheld-out voices {acc['voices']}, {corpus_maker.HELD_OUT_SYNTHESISER} {acc['synth']}, "
          f"20 dB {acc['snr20']}, 10 dB {acc['snr10']} ({chip}, "
          f"{'deployable' if deployable else 'NOT deployable'} {limits}; {watts * 1e9:.2f} nW from "
          f"{source}, frontend not included)")
    return 0 if deployable else 1


if __name__ == "__main__":
    sys.exit(main())
