"""Cost of the trial runner's standard loop and of its sign-coherence scorer against the
same work written in plain Python and PyTorch.

- loop: train_one_trial on a tiny two-layer model (8 training and 4 validation batches of
  [16, 10, 8], a three-component loss, one metric, per-layer statistics, the best model in
  the first epoch, one report per epoch with its checkpoint of the trial's state through a
  no-op stand-in of tune.report), per epoch, against a minimal hand-written loop doing the
  same calls (its files also written under a temporary name and synced, the best model's
  directory made under a temporary name and renamed, the checkpoint directory removed after
  the report);
- coherence: _row_block_sign_coherence_pct on a [4096, 512] float32 weight (block size 5),
  against the score written block by block with torch operators, and against a vectorised
  torch formulation of the same maths.

Cases are timed in paired rounds in one run (the order swapped every round so that load
drift cancels); printed are the median times and the median of the per-round ratios
ours / reference (below 1: ours is faster).
"""
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path
from types import SimpleNamespace

import torch
from ray import tune
from torch import nn

import qalixsdk.optim.hpo.HyperSearch as HS
from qalixsdk.optim.hpo._metrics import finalize_layer_stats, init_layer_stats, update_layer_stats
from qalixsdk.optim.hpo.loss_composer import LossOutput

# The block loop is the plain reference of the coherence tests.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "optim" / "hpo"))
from test_HyperSearch_sign_coherence import reference as block_loop  # noqa: E402

torch.set_num_threads(1)
EPOCHS = 6


class Tiny(nn.Module):
    def __init__(self):
        super().__init__()
        self.fc1 = nn.Linear(8, 16)
        self.fc2 = nn.Linear(16, 4)

    def forward(self, x):
        m1 = self.fc1(x)
        s1 = torch.sigmoid(m1)
        m2 = self.fc2(s1)
        return [s1, torch.sigmoid(m2)], [m1, m2]


def main_loss(spk_out, y, spikes_list, membranes_list, model):
    rate = ((spk_out.mean(1) - y) ** 2).mean()
    activity = spikes_list[0].mean() * 1e-2
    total = rate + activity
    return LossOutput(total=total, components={"rate": rate, "activity": activity, "total": total})


def accuracy(spk_out, y, spikes_list, membranes_list, model):
    return (spk_out.mean(1).argmax(1) == y.argmax(1)).float().mean()


def data(n, seed):
    g = torch.Generator().manual_seed(seed)
    return [(torch.rand(16, 10, 8, generator=g), torch.rand(16, 4, generator=g)) for _ in range(n)]


TRAIN, VAL = data(8, 0), data(4, 1)
reported = []


def fresh(directory):
    torch.manual_seed(0)
    model = Tiny()
    opt = torch.optim.Adam(model.parameters(), lr=1e-3)
    return model, opt, os.path.join(directory, "ck")


def run_kit(directory):
    model, opt, ckdir = fresh(directory)
    ctx = HS.TrialContext(
        config={"trainer.epochs": EPOCHS}, model_config={}, loss_config={}, metric_config={},
        optim_config={}, sched_config={}, trainer_config={"epochs": EPOCHS}, data_config={},
        early_stop_config={}, model=model, losses={"main": main_loss}, metrics={"acc": accuracy},
        optimizer=opt, scheduler=None, train_loader=TRAIN, val_loader=VAL, device="cpu",
        checkpoint_dir=ckdir, selection_metric="epoch", selection_mode="min")
    HS.train_one_trial(ctx)


def hand_pass(model, opt, loader, training, prefix):
    sums, metric_sum, n, stats = {}, 0.0, 0, None
    for x, y in loader:
        x = x.to("cpu", non_blocking=True).float()
        y = y.to("cpu", non_blocking=True)
        if training:
            opt.zero_grad(set_to_none=True)
        spikes, membranes = model(x)
        spk_out = spikes[-1]
        if stats is None:
            stats = init_layer_stats(spikes, device="cpu")
        out = main_loss(spk_out=spk_out, y=y, spikes_list=spikes, membranes_list=membranes, model=model)
        if training:
            out.total.backward()
            opt.step()
        update_layer_stats(stats, spikes, membranes)
        for k, v in out.components.items():
            sums[k] = sums.get(k, 0.0) + float(v.detach().item())
        metric_sum += float(accuracy(spk_out=spk_out.detach(), y=y.detach(), spikes_list=spikes,
                                     membranes_list=membranes, model=model))
        n += 1
    avg = {f"{prefix}/{k}": v / max(n, 1) for k, v in sums.items()}
    metrics = {f"{prefix}/acc": metric_sum / max(n, 1), f"{prefix}_acc": metric_sum / max(n, 1)}
    return avg, metrics, finalize_layer_stats(stats, prefix=prefix)


def save_new(path, obj):
    """torch.save to a temporary file, synced, then linked under its name (never replacing)."""
    directory = os.path.dirname(path)
    fd, tmp = tempfile.mkstemp(prefix=".", suffix=".tmp", dir=directory)
    with os.fdopen(fd, "wb") as f:
        torch.save(obj, f)
        f.flush()
        os.fsync(f.fileno())
    os.link(tmp, path)
    os.unlink(tmp)
    dir_fd = os.open(directory, os.O_RDONLY)
    os.fsync(dir_fd)
    os.close(dir_fd)


def run_hand(directory):
    model, opt, ckdir = fresh(directory)
    model.to("cpu")
    best, best_dir = float("inf"), None
    for e in range(1, EPOCHS + 1):
        model.train()
        t_avg, t_met, t_layers = hand_pass(model, opt, TRAIN, True, "train")
        model.eval()
        with torch.no_grad():
            v_avg, v_met, v_layers = hand_pass(model, opt, VAL, False, "val")
        report = {"epoch": e, "train_loss": t_avg["train/total"], "val_loss": v_avg["val/total"],
                  "lr": opt.param_groups[0]["lr"], **t_avg, **v_avg, **t_met, **v_met, **t_layers, **v_layers}
        states = {"model_state_dict": model.state_dict(), "optimizer_state_dict": opt.state_dict(),
                  "scheduler_state_dict": None, "surrogate_scheduler_state_dict": None, "sign_annealer_state": None}
        if report["epoch"] < best:
            best = report["epoch"]
            os.makedirs(ckdir, exist_ok=True)
            tmp = tempfile.mkdtemp(prefix=f".epoch_{e}.", suffix=".tmp", dir=ckdir)
            save_new(os.path.join(tmp, "best_model.pt"), {
                **states, "best_selected_metric": best, "selection_metric": "epoch", "selection_mode": "min",
                "epoch": e, "config": {"trainer.epochs": EPOCHS}})
            best_dir = os.path.join(ckdir, f"epoch_{e}")
            os.rename(tmp, best_dir)
        report["best_selected_metric"] = best
        unit = tempfile.mkdtemp(prefix=f".checkpoint_{e}.", suffix=".tmp", dir=ckdir)
        os.link(os.path.join(best_dir, "best_model.pt"), os.path.join(unit, "best_model.pt"))
        save_new(os.path.join(unit, "trial_state.pt"), {
            "epoch": e, **states, "best_selected_metric": best, "best_epoch": 1, "best_model_dir": "epoch_1",
            "early_stop_best": float("inf"), "early_stop_bad_epochs": 0})
        tune.report(report, checkpoint=tune.Checkpoint.from_directory(unit))
        shutil.rmtree(unit)


def vectorised(w, block_size=5, eps=1e-12):
    rows, cols = w.shape
    pad = (-rows) % block_size
    blocks = torch.cat([w, w.new_zeros(pad, cols)]).view(-1, block_size, cols)
    side = torch.where(blocks.sum(1, keepdim=True) >= 0, 1.0, -1.0).to(w.dtype)
    a = blocks.abs()
    coherent, total = (a * (torch.sign(blocks) == side)).sum(), a.sum()
    t = float(total)
    return 100.0 if t <= eps else float(coherent / (total + eps)) * 100.0


def paired(name, ours, reference, rounds):
    ours_t, ref_t, ratios = [], [], []
    for r in range(rounds):
        order = [(ours, ours_t), (reference, ref_t)]
        if r % 2:
            order.reverse()
        times = {}
        for fn, bucket in order:
            start = time.perf_counter()
            fn()
            times[id(bucket)] = time.perf_counter() - start
            bucket.append(times[id(bucket)])
        ratios.append(times[id(ours_t)] / times[id(ref_t)])
    return statistics.median(ours_t), statistics.median(ref_t), statistics.median(ratios)


def main():
    tune.report = lambda metrics, checkpoint=None: reported.append(len(metrics))
    tune.get_checkpoint = lambda: None
    tune.Checkpoint = SimpleNamespace(from_directory=lambda path: path)
    with tempfile.TemporaryDirectory() as tmp:
        run_kit(os.path.join(tmp, "warm_kit"))
        run_hand(os.path.join(tmp, "warm_hand"))
        counter = iter(range(10 ** 6))
        kit, hand, ratio = paired(
            "loop", lambda: run_kit(os.path.join(tmp, "k%d" % next(counter))),
            lambda: run_hand(os.path.join(tmp, "h%d" % next(counter))), rounds=15)
    print(f"loop       per epoch: train_one_trial {kit / EPOCHS * 1e3:8.3f} ms | hand-written "
          f"{hand / EPOCHS * 1e3:8.3f} ms | ratio {ratio:.3f}")

    torch.manual_seed(0)
    w = torch.randn(4096, 512)
    assert abs(HS._row_block_sign_coherence_pct(w) - block_loop(w)) < 1e-3
    assert abs(vectorised(w) - block_loop(w)) < 1e-3
    for label, reference in (("block loop", block_loop), ("vectorised", vectorised)):
        ours, ref, ratio = paired("coherence", lambda: HS._row_block_sign_coherence_pct(w),
                                  lambda: reference(w), rounds=31)
        print(f"coherence  [4096, 512]: C++ {ours * 1e3:8.3f} ms | torch {label} {ref * 1e3:8.3f} ms | "
              f"ratio {ratio:.3f}")


if __name__ == "__main__":
    main()
