"""Train a spiking network to recognise spoken digits and check it against the chip.

The whole job of the kit, from recordings to a network that can be programmed onto a chip:

1. make a spoken-digit corpus with espeak-ng (the ten digits in many voices, speeds and
   pitches; the test set is spoken by voices that training never hears);
2. turn the recordings into filterbank features that emulate the chip's analog frontend,
   and load them as datasets with a seeded training/validation split;
3. build a Z7v2 (or Z7v1) network: frontend -> recurrent hidden layer -> output layer of
   ten populations, one per digit; initialise it from the data; train it under the chip's
   row-block sign constraint with a surrogate-gradient ramp;
4. export hard-sign weights, check that the network is deployable, estimate its power;
5. draw the confusion matrix and a spike raster of one test utterance.

With --search N a small hyper-parameter search of N trials on a local Ray runtime replaces
the single training run of step 3; the best trial's network goes through steps 4 and 5.

Everything the job writes goes under the output folder (default runs/spoken_digits):
the corpus, the trained weights (model.pt), the two figures and a summary (summary.json).

    python examples/spoken_digits/train.py [--out DIR] [--chip z7v2|z7v1] [--search N]
"""
import argparse
import json
import math
import os
import sys
import time
import warnings
from pathlib import Path

import torch
from torch import nn
from torch.utils.data import DataLoader
from tqdm.auto import tqdm

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import corpus as corpus_maker  # noqa: E402  (the corpus generator beside this script)

from qalixsdk.data.QalixDatagen import QalixDataGen, QalixDataloaderConfig  # noqa: E402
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
from qalixsdk.utils.plots import plot_confusion_matrix, plot_spike_raster  # noqa: E402

DIGITS = ("zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine")
NUM_CLASSES = len(DIGITS)

# Features: 16 kHz keeps 13 of the filterbank's 16 bands (up to about 5.8 kHz, where the
# fricatives of "six", "seven" and "five" lie); 0.8 s holds the longest word; one feature
# frame per 10 ms network step gives 80 steps per recording.
SAMPLE_RATE = 16000
DURATION_S = 0.8
DT = 0.01

FAMILIES = {"z7v2": (Z7v2Frontend, Z7v2Layer, Z7v2Synapse),
            "z7v1": (Z7v1Frontend, Z7v1Layer, Z7v1Synapse)}

# Firing-rate targets (spikes per step) of the frontend, hidden and output layers.
RATE_TARGETS = (0.15, 0.10, 0.05)


# --------------------------------------------------------------------------------- network

class DigitNet(nn.Module):
    """Frontend (one gain per band) -> frontend neurons -> synapse -> recurrent hidden
    layer -> synapse -> output layer of `NUM_CLASSES` populations of `per_class` neurons.

    forward(x) takes features [batch, time, bands] and returns the spikes and the
    membranes of the three neuron layers, each [batch, time, neurons]; the last spike
    tensor is the network's output."""

    def __init__(self, chip="z7v2", n_bands=13, hidden=64, per_class=12, taus=(0.032, 0.0727, 0.0727),
                 slope=25.0):
        super().__init__()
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
        spikes, membranes = [[], [], []], [[], [], []]
        for t in range(x.shape[1]):
            s0, m0 = self.fe_layer(self.frontend(x[:, t]))
            s1, m1 = self.hidden(self.syn1(s0))
            s2, m2 = self.out(self.syn2(s1))
            for k, (s, m) in enumerate(((s0, m0), (s1, m1), (s2, m2))):
                spikes[k].append(s)
                membranes[k].append(m)
        return [torch.stack(s, 1) for s in spikes], [torch.stack(m, 1) for m in membranes]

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
                    slope=cfg.get("slope", 25.0))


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

def make_generator(folder, batch_size, val_split, seed, workers):
    # The features live in memory, so one loader worker is enough.
    cfg = QalixDataloaderConfig(batch_size=batch_size, val_split=val_split, test_split=0.0,
                                shuffle_train=True, num_workers=1, random_state=seed, _pin_memory=False,
                                preprocess_num_workers=workers, preprocess_chunksize=32)
    return QalixDataGen(str(folder), SAMPLE_RATE, DURATION_S, DT, cfg)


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

class Stages:
    """Wall-clock and CPU time (this process and its finished children) per stage."""

    def __init__(self):
        self.rows = []

    def run(self, name, fn, *args, **kwargs):
        t0, c0 = time.perf_counter(), os.times()
        out = fn(*args, **kwargs)
        t1, c1 = time.perf_counter(), os.times()
        cpu = sum(getattr(c1, k) - getattr(c0, k) for k in ("user", "system", "children_user", "children_system"))
        self.rows.append((name, t1 - t0, cpu))
        return out

    def table(self):
        lines = [f"  {name:<10} {wall:7.1f} s wall {cpu:7.1f} s CPU" for name, wall, cpu in self.rows]
        wall, cpu = sum(r[1] for r in self.rows), sum(r[2] for r in self.rows)
        return "\n".join(lines + [f"  {'total':<10} {wall:7.1f} s wall {cpu:7.1f} s CPU"])


def evaluate(net, loader):
    """Accuracy and per-layer firing rates over a loader, and the first batch's spikes."""
    was_training = net.training
    net.eval()
    correct = count = 0
    rates = torch.zeros(3)
    first = None
    with torch.no_grad():
        for x, y in loader:
            spikes, _ = net(x)
            if first is None:
                first = spikes
            correct += int((_popvote_pred(spikes[-1], num_classes=NUM_CLASSES) == y).sum())
            count += len(y)
            rates += torch.tensor([float(s.mean()) for s in spikes]) * len(y)
    net.train(was_training)
    return correct / max(count, 1), (rates / max(count, 1)).tolist(), first


# --------------------------------------------------------------------------------- stages

def make_corpus(args, root):
    kwargs = dict(takes=args.takes, test_takes=1, seed=args.seed, workers=args.workers,
                  test_variants=args.test_voices)
    if args.accents:
        kwargs["accents"] = args.accents
    if args.voices:
        kwargs["variants"] = args.voices
    manifest = corpus_maker.make_corpus(root, **kwargs)
    for split in ("train", "test"):
        s = manifest[split]
        print(f"{split}: {s['files']} recordings by {len(s['voices'])} voices")
    return manifest


def make_features(args, root):
    train_gen = make_generator(root / "train", args.batch_size, args.val_split, args.seed, args.workers)
    features = train_gen.prepare()
    loaders = train_gen.dataloaders()
    # The held-out voices: a generator of their own over the test folder; with no
    # validation or test share, its "val" split is the whole folder, in order.
    test_gen = make_generator(root / "test", 512, 0.0, args.seed, args.workers)
    loaders["test"] = test_gen.dataloaders()["val"]
    print(f"features: {len(loaders['train'].dataset)} training, {len(loaders['val'].dataset)} validation, "
          f"{len(loaders['test'].dataset)} test recordings, "
          f"{int(round(DURATION_S / DT))} steps x {loaders['train'].dataset[0][0].shape[-1]} bands")
    return features, loaders


def initialise(net, loader):
    # Frontend gains first (each band's neurons fire in 20 % of the steps), then the
    # synapses layer by layer from the measured input rates.
    frontend_rate_init(net, loader, target_fr=0.2, verbose=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # notes on a few dead neurons: training wakes them
        fluctuation_init(net, loader, xi_target=1.0, alpha=0.9, verbose=True)
    net.train()


def train(net, loaders, args):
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
    history = []
    for epoch in range(args.epochs):
        t0 = time.perf_counter()
        tempering.step(net, epoch)
        slope = ramp.step(epoch)
        total = n = 0
        bar = tqdm(loaders["train"], desc=f"epoch {epoch + 1}/{args.epochs}", leave=False, unit="batch")
        for x, y in bar:
            spikes, membranes = net(x)
            out = loss_fn(spk_out=spikes[-1], y=y, spikes_list=spikes, membranes_list=membranes, model=net)
            optimizer.zero_grad(set_to_none=True)
            out.total.backward()
            optimizer.step()
            net.clamp_frontend_()
            total += out.total.item()
            n += 1
            bar.set_postfix(loss=f"{total / n:.3f}")
        schedule.step()
        val_acc, rates, _ = evaluate(net, loaders["val"])
        alpha = SignTempering.alpha_schedule(epoch, sign_epochs, 0.5, args.alpha_end)
        history.append({"epoch": epoch + 1, "loss": total / max(n, 1), "val_acc": val_acc, "rates": rates})
        print(f"epoch {epoch + 1:2d}/{args.epochs}  loss {total / max(n, 1):.3f}  val acc {100 * val_acc:5.1f} %  "
              f"rates {' '.join(f'{r:.3f}' for r in rates)}  sign sharpness {alpha:6.2f}  "
              f"surrogate slope {slope:4.1f}  {time.perf_counter() - t0:5.1f} s", flush=True)
    return tempering, history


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
    torch.save(dict(features), data_dir / "features.pt")
    torch.save(net.state_dict(), data_dir / "initial_weights.pt")
    initial = str(data_dir / "initial_weights.pt")
    chip = args.chip

    def build_trial_model(cfg):
        torch.set_num_threads(1)
        model = build_model({"chip": chip, "slope": cfg.get("slope", args.slope_start)})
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
    ray.init(num_cpus=args.workers, include_dashboard=False, log_to_driver=False,
             runtime_env={"env_vars": {"PYTHONPATH": src, "OMP_NUM_THREADS": "1"}})
    try:
        results = search_.run(str(data_dir))
    finally:
        ray.shutdown()
    if results.errors:
        raise RuntimeError(f"{len(results.errors)} trial(s) failed: {results.errors[0]!r}")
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
    # the trial's network at its saved sharpness takes back the saved constrained weights
    model = build_model({"chip": chip})
    tempering = SignTempering(model, config["trainer.epochs"])
    SignTempering.set_alpha_all(model, saved["sign_annealer_state"]["current_alpha"])
    model.load_state_dict(saved["model_state_dict"])
    return model, tempering, config


def export_and_check(net, out):
    """Hard-sign weights, the deployability report and the weights file."""
    SignTempering.bake_hardware_weights_(net)
    torch.save(net.state_dict(), out / "model.pt")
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


def figures(net, loaders, out, chip):
    cm_path, raster_path = out / "confusion_matrix.png", out / "spike_raster.png"
    view = OutputSpikes(net)
    _, _, counts = plot_confusion_matrix(view, "population", loaders["test"], -1,
                                         f"Spoken digits ({chip.upper()}), held-out voices", savepath=str(cm_path))
    x, y = next(iter(loaders["test"]))
    net.eval()
    with torch.no_grad():
        spikes, _ = net(x[:1])
    plot_spike_raster(spikes, 0, savepath=str(raster_path))
    return cm_path, raster_path, counts, DIGITS[int(y[0])]


# ------------------------------------------------------------------------------------ main

class _Help(argparse.ArgumentDefaultsHelpFormatter):
    """Shows each option's default unless its help text already says it."""

    def _get_help_string(self, action):
        text = action.help or ""
        return text if "default" in text else super()._get_help_string(action)


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], formatter_class=_Help)
    p.add_argument("--out", default="runs/spoken_digits",
                   help="output folder: corpus, weights, figures and summary go here")
    p.add_argument("--chip", choices=sorted(FAMILIES), default="z7v2", help="chip generation of the network")
    p.add_argument("--search", type=int, default=0, metavar="N",
                   help="run a hyper-parameter search of N trials on a local Ray runtime instead of one "
                        "training run (0: no search)")
    p.add_argument("--epochs", type=int, default=18, help="training epochs (per trial with --search)")
    p.add_argument("--batch-size", type=int, default=256, help="examples per training batch")
    p.add_argument("--lr", type=float, default=0.12, help="learning rate of the synapses (Adam, cosine annealing)")
    p.add_argument("--frontend-lr", type=float, default=0.01, help="learning rate of the frontend gains")
    p.add_argument("--slope-start", type=float, default=20.0,
                   help="surrogate slope at the first epoch (raised linearly over the epochs)")
    p.add_argument("--slope-end", type=float, default=30.0, help="surrogate slope at the last epoch")
    p.add_argument("--alpha-end", type=float, default=100.0,
                   help="sharpness of the row-block signs at the last epoch (from 0.5)")
    p.add_argument("--hard-epochs", type=int, default=3,
                   help="last epochs trained at the final sign sharpness")
    p.add_argument("--seed", type=int, default=0, help="seed of the corpus, the split and the training")
    p.add_argument("--takes", type=int, default=2, help="renditions per training voice, each with its own "
                                                         "speed and pitch")
    p.add_argument("--val-split", type=float, default=0.1,
                   help="share of each digit's training recordings kept for validation")
    p.add_argument("--voices", nargs="+", default=None, metavar="VARIANT",
                   help="espeak-ng voice variants to use (default: all of them)")
    p.add_argument("--accents", nargs="+", default=None, metavar="ACCENT",
                   help=f"English accents to use (default: {' '.join(corpus_maker.ACCENTS)})")
    p.add_argument("--test-voices", type=corpus_maker._count_or_fraction, default=0.2,
                   help="voice variants held out for testing: a fraction or a count")
    p.add_argument("--workers", type=int, default=corpus_maker.default_workers(),
                   help="parallel processes for the corpus, the features and the search (default: the "
                        "CPUs this process may use)")
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    torch.set_num_threads(1)  # one thread: the steps are small and a second thread only costs
    torch.manual_seed(args.seed)
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    stages = Stages()
    start = time.perf_counter()

    print(f"== corpus ({out / 'corpus'})")
    stages.run("corpus", make_corpus, args, out / "corpus")
    print("== features")
    features, loaders = stages.run("features", make_features, args, out / "corpus")

    net = build_model({"chip": args.chip, "n_bands": loaders["train"].dataset[0][0].shape[-1],
                       "slope": args.slope_start})
    print(f"== network ({args.chip.upper()}), data-driven initialisation")
    stages.run("init", initialise, net, loaders["train"])
    if args.search:
        print(f"== search: {args.search} trials of {args.epochs} epochs")
        net, _, config = stages.run("search", search, args, out, features, net)
    else:
        print(f"== training: {args.epochs} epochs")
        _, history = stages.run("training", train, net, loaders, args)

    print("== hard-sign export and deployability check")
    deployable = stages.run("check", export_and_check, net, out)
    test_acc, rates, first = stages.run("test", evaluate, net, loaders["test"])
    watts, notes = power(net, first)
    print(f"\n== power estimate ({args.chip.upper()}, from the spikes of {len(first[0])} test utterances)")
    for note in notes:
        print(f"  note: {note}")
    print(f"  chip power: {watts * 1e9:.2f} nW")
    print("== figures")
    cm_path, raster_path, counts, digit = stages.run("figures", figures, net, loaders, out, args.chip)

    summary = {"chip": args.chip, "test_accuracy": test_acc, "deployable": bool(deployable),
               "power_w": watts, "test_rates": rates, "seconds": time.perf_counter() - start,
               "stages": [{"stage": n, "wall_s": w, "cpu_s": c} for n, w, c in stages.rows],
               "confusion_matrix": counts.tolist(), "figures": [str(cm_path), str(raster_path)]}
    if args.search:
        summary["best_config"] = {k: v for k, v in config.items() if not k.startswith("data.")}
    else:
        summary["history"] = history
    (out / "summary.json").write_text(json.dumps(summary, indent=1, default=str))

    print(f"\nconfusion matrix: {cm_path}")
    print(f"spike raster ({digit!r}): {raster_path}")
    print(f"weights: {out / 'model.pt'}   summary: {out / 'summary.json'}")
    print(f"time per stage:\n{stages.table()}")
    print(f"\nheld-out-voice test accuracy: {100 * test_acc:.1f} %  ({args.chip.upper()}, "
          f"{'deployable' if deployable else 'NOT deployable'}, {watts * 1e9:.2f} nW)")
    return 0 if deployable else 1


if __name__ == "__main__":
    sys.exit(main())
