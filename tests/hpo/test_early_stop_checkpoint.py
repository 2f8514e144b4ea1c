"""Early stopping, best-model selection and the checkpoints of the standard training
function: settings checks, stop decisions, the ten-entry checkpoint, files written whole and
never replaced, and a trial resumed from Ray's checkpoint."""
import math
import os

import pytest
import torch

from hpo_support import HS
from trial_support import FakeCheckpoint, Probe, Scripted, batches, make_ctx, session  # noqa: F401
from test_train_loop import FakeRamp, FakeTempering

CKPT_KEYS = ["model_state_dict", "optimizer_state_dict", "scheduler_state_dict",
             "surrogate_scheduler_state_dict", "sign_annealer_state", "best_selected_metric",
             "selection_metric", "selection_mode", "epoch", "config"]


class Moved(Probe):
    """A Probe that records the devices it is moved to."""

    def __init__(self):
        super().__init__()
        self.moves = []

    def to(self, *args, **kwargs):
        self.moves.append(args)
        return super().to(*args, **kwargs)


def scripted_ctx(values, epochs=None, **changes):
    """A trial whose validation metric "score" follows `values`, one per epoch."""
    return make_ctx(metrics={"score": Scripted(values)}, val_loader=batches(1),
                    trainer_config={"epochs": len(values) if epochs is None else epochs}, **changes)


def load(path):
    return torch.load(path, weights_only=True)


@pytest.mark.parametrize("cfg, error, message", [
    ({"policy": "bogus", "mode": "up"}, ValueError, "^early_stop.mode must be 'min' or 'max', got 'up'.$"),
    ({"policy": "patience", "mode": None}, ValueError, "got 'none'"),
    ({"policy": "Bogus"}, ValueError, r"^Unsupported early stop policy 'bogus'. Use one of: none, threshold, patience.$"),
    ({"policy": "Threshold"}, ValueError, r"^early_stop.policy='threshold' requires 'early_stop.value'.$"),
    ({"policy": "threshold", "value": None}, TypeError, ""),
    ({"policy": "no-improve", "patience": 0}, ValueError, "^early_stop.patience must be >= 1.$"),
    ({"policy": "patience", "min_delta": "x"}, ValueError, "could not convert"),
    ({"policy": "off", "min_epoch": "x"}, ValueError, "invalid literal"),  # converted also when off
])
def test_settings_errors_come_before_training(session, cfg, error, message):
    model = Moved()
    with pytest.raises(error, match=message or None):
        HS.train_one_trial(make_ctx(model=model, early_stop_config=cfg))
    assert model.moves == [] and session.reports == []


@pytest.mark.parametrize("cfg", [None, {}, {"policy": "none"}, {"policy": None}, {"policy": False},
                                 {"policy": "OFF", "mode": "sideways"}, {"policy": "disabled", "patience": 0}])
def test_early_stopping_off(session, cfg):
    HS.train_one_trial(make_ctx(early_stop_config=cfg, trainer_config={"epochs": 3}))
    assert session.epochs() == [1, 2, 3]
    assert not any(k.startswith("early_stop") for r, _ in session.reports for k in r)


@pytest.mark.parametrize("cfg, values, counts, bests", [
    ({"patience": 3}, [1.0, 0.9, 0.95, 0.92, 0.91, 0.5], [0, 0, 1, 2, 3], [1.0, 0.9, 0.9, 0.9, 0.9]),
    ({"min_delta": 0.05}, [1.0, 0.97, 0.9, 0.88, 0.87], [0, 1, 0, 1, 2], [1.0, 1.0, 0.9, 0.9, 0.9]),
    ({}, [1.0, 0.97, 0.9, 0.88, 0.87], [0, 0, 0, 0, 0], [1.0, 0.97, 0.9, 0.88, 0.87]),
    ({"patience": 2, "min_epoch": 5}, [1.0, 2.0, 2.0, 2.0, 2.0, 0.1], [0, 1, 2, 3, 4], [1.0] * 5),
    ({"patience": "2", "mode": "MAX", "policy": "Plateau"}, [1.0, 2.0, 2.0, 1.5, 3.0], [0, 0, 1, 2], [1.0, 2.0, 2.0, 2.0]),
    ({"patience": 1, "min_epoch": 9}, [1.0, 2.0, 3.0], [0, 1, 2], [1.0] * 3),  # never reaches min_epoch
])
def test_patience(session, cfg, values, counts, bests):
    HS.train_one_trial(scripted_ctx(values, early_stop_config={"policy": "patience", "metric": "val_score", **cfg}))
    reports = [r for r, _ in session.reports]
    assert [r["early_stop_bad_epochs"] for r in reports] == counts
    assert [r["early_stop_best_metric"] for r in reports] == bests
    assert [r["early_stop_metric_value"] for r in reports] == values[:len(counts)]
    stopped = len(counts) < len(values)
    assert [r["early_stop_triggered"] for r in reports] == [0] * (len(counts) - 1) + [int(stopped)]
    assert list(reports[0])[-5:] == ["early_stop_metric_value", "early_stop_bad_epochs", "early_stop_best_metric",
                                     "early_stop_triggered", "best_selected_metric"]


def test_patience_defaults_follow_the_selection(session):
    values = [5.0] + [6.0] * 10 + [1.0]
    HS.train_one_trial(scripted_ctx(values, early_stop_config={"policy": "patience"},
                                    selection_metric="val_score", selection_mode="min"))
    assert session.epochs() == list(range(1, 12))  # patience 10, min_epoch 1
    assert session.reports[-1][0]["early_stop_triggered"] == 1


@pytest.mark.parametrize("cfg, values, stop_at", [
    ({"mode": "min", "min_epoch": 3}, [0.1, 0.1, 0.3, 0.15, 0.1], 4),
    ({"mode": "min"}, [0.3, 0.2, 0.1], 2),
    ({"mode": "max", "value": "0.5"}, [0.1, 0.6, 0.1], 2),
    ({"mode": "min", "min_epoch": 10}, [0.1, 0.1, 0.1], None),
])
def test_threshold(session, cfg, values, stop_at):
    HS.train_one_trial(scripted_ctx(values, early_stop_config={"policy": "Threshold", "value": 0.2,
                                                               "metric": "val_score", **cfg}))
    reports = [r for r, _ in session.reports]
    assert len(reports) == (stop_at or len(values))
    assert [r["early_stop_triggered"] for r in reports] == [int(i + 1 == stop_at) for i in range(len(reports))]
    threshold = float(cfg.get("value", 0.2))
    assert all(r["early_stop_target_value"] == threshold and "early_stop_bad_epochs" not in r for r in reports)


def test_early_stop_metric_must_be_reported(session, monkeypatch):
    monkeypatch.setattr(HS, "finalize_layer_stats", lambda stats, prefix: {})
    with pytest.raises(KeyError, match=r"^\"Early-stop metric 'nope' was not reported. Available metrics: "
                                       r"\['epoch', 'lr', 'train/total', 'train_loss', 'val/total', 'val_loss'\]\"$"):
        HS.train_one_trial(make_ctx(early_stop_config={"policy": "threshold", "value": 1, "metric": "nope"}))
    assert session.reports == [] and not os.path.exists("checkpoints/trial_t/epoch_1")


@pytest.mark.parametrize("mode, values, improving, bests", [
    ("min", [2.0, 2.0, 1.0, math.nan, 1.0, 0.5], [1, 3, 6], [2.0, 2.0, 1.0, 1.0, 1.0, 0.5]),
    ("max", [1.0, math.nan, 3.0, 3.0, 2.0], [1, 3], [1.0, 1.0, 3.0, 3.0, 3.0]),
    ("MAX", [1.0, 3.0, 0.5], [1, 3], [1.0, 1.0, 0.5]),  # not lower-cased: compared as "min"
    ("min", [math.nan, math.nan], [], [math.inf, math.inf]),
])
def test_selection_and_checkpoints(session, mode, values, improving, bests):
    out = HS.train_one_trial(scripted_ctx(values, selection_metric="val_score", selection_mode=mode))
    reports = [r for r, _ in session.reports]
    assert [r["best_selected_metric"] for r in reports] == bests and out["best_selected_metric"] == bests[-1]
    expected = [os.path.join("checkpoints", "trial_t", "epoch_%d" % e) if e in improving else None
                for e in range(1, len(values) + 1)]
    assert session.checkpoints() == expected
    written = os.listdir("checkpoints/trial_t") if improving else []
    assert sorted(written) == sorted("epoch_%d" % e for e in improving)
    assert improving or not os.path.exists("checkpoints")
    for e in improving:
        saved = load("checkpoints/trial_t/epoch_%d/best_model.pt" % e)
        assert (saved["epoch"], saved["best_selected_metric"]) == (e, values[e - 1])


def test_checkpoint_entries(session):
    model = Probe()
    opt = torch.optim.Adam(model.parameters(), lr=0.1)
    sched = torch.optim.lr_scheduler.MultiStepLR(opt, milestones=[1, 5])
    ramp, tempering = FakeRamp(), FakeTempering(3, alpha_start=1.0, alpha_end=4.0)
    config = {"trainer.epochs": 2, "model.hidden": [4, 8], "x": None}
    states = []

    def snapshot(**kw):
        states.append({k: v.clone() for k, v in model.state_dict().items()})
        return 0.0
    HS.train_one_trial(make_ctx(model=model, optimizer=opt, scheduler=sched, surrogate_scheduler=ramp,
                                sign_annealer=tempering, config=config, selection_metric="epoch",
                                selection_mode="max", metrics={"snap": snapshot}, val_loader=batches(1)))
    for e in (1, 2):
        saved = load(os.path.join("checkpoints", "trial_t", "epoch_%d" % e, "best_model.pt"))
        assert list(saved) == CKPT_KEYS
        assert torch.equal(saved["model_state_dict"]["w"], states[3 * e - 1]["w"])  # after the epoch's passes
        assert saved["optimizer_state_dict"]["state"][0]["step"] == 2 * e
        assert saved["scheduler_state_dict"]["last_epoch"] == e - 1  # before the scheduler's step
        assert saved["surrogate_scheduler_state_dict"] == {"last_step": e - 1}
        assert saved["sign_annealer_state"] == {"alpha_start": 1.0, "alpha_end": 4.0, "total_epochs": 3,
                                                "current_alpha": session.reports[e - 1][0]["sign_alpha"]}
        assert (saved["best_selected_metric"], saved["selection_metric"], saved["selection_mode"], saved["epoch"]) == (
            e, "epoch", "max", e)
        assert saved["config"] == config
    plain = load(os.path.join("checkpoints", "trial_t", "epoch_1", "best_model.pt"))
    assert plain["sign_annealer_state"]["current_alpha"] == 2.0


def test_checkpoint_without_schedules(session):
    HS.train_one_trial(make_ctx(trainer_config={"epochs": 1}))
    saved = load("checkpoints/trial_t/epoch_1/best_model.pt")
    assert [saved[k] for k in CKPT_KEYS[2:5]] == [None, None, None]


def test_a_failed_write_leaves_no_file(session, monkeypatch):
    def broken_save(obj, f, *args, **kwargs):
        f.write(b"partial")
        raise OSError("disk full")

    monkeypatch.setattr(torch, "save", broken_save)
    with pytest.raises(OSError, match="disk full"):
        HS.train_one_trial(make_ctx())
    assert os.listdir("checkpoints/trial_t/epoch_1") == [] and session.reports == []


def test_existing_files_are_never_replaced(session):
    for name in ("epoch_1", "epoch_1_1", "epoch_2"):
        os.makedirs(os.path.join("checkpoints", "trial_t", name))
    for path in ("epoch_1/best_model.pt", "epoch_1_1/trial_state.pt", "epoch_2/stale.tmp"):
        with open(os.path.join("checkpoints", "trial_t", path), "wb") as f:
            f.write(b"earlier run")
    HS.train_one_trial(make_ctx(selection_metric="epoch", selection_mode="max"))
    base = os.path.join("checkpoints", "trial_t")
    assert session.checkpoints() == [os.path.join(base, "epoch_1_2"), os.path.join(base, "epoch_2")]
    for path in ("epoch_1/best_model.pt", "epoch_1_1/trial_state.pt"):
        with open(os.path.join(base, path), "rb") as f:
            assert f.read() == b"earlier run"
    assert sorted(os.listdir(os.path.join(base, "epoch_1_2"))) == ["best_model.pt", "trial_state.pt"]
    assert load(os.path.join(base, "epoch_2", "best_model.pt"))["epoch"] == 2


class Loaded(Probe):
    """A Probe that notes when its state is loaded, beside the tempering's alpha settings."""

    def __init__(self, events):
        super().__init__()
        self.events = events

    def load_state_dict(self, *args, **kwargs):
        self.events.append("load")
        return super().load_state_dict(*args, **kwargs)


class NotedTempering(FakeTempering):
    def __init__(self, events, *args):
        super().__init__(*args)
        self.events = events

    def set_alpha_all(self, net, alpha):
        self.events.append("alpha")
        super().set_alpha_all(net, alpha)


def train_and_keep(session, values, epochs, **changes):
    """Runs a trial whose every epoch improves the selection ("epoch", max) and whose
    early-stop metric follows `values`; returns its objects."""
    events = []
    model = Loaded(events)
    opt = torch.optim.Adam(model.parameters(), lr=0.1)
    sched = torch.optim.lr_scheduler.StepLR(opt, step_size=1, gamma=0.5)
    ramp, tempering = FakeRamp(), NotedTempering(events, 4)
    ctx = scripted_ctx(values, epochs, model=model, optimizer=opt, scheduler=sched, surrogate_scheduler=ramp,
                       sign_annealer=tempering, selection_metric="epoch", selection_mode="max",
                       early_stop_config={"policy": "patience", "patience": 2, "metric": "val_score", "mode": "min"},
                       **changes)
    return ctx, HS.train_one_trial(ctx)


def test_resume_from_the_trial_checkpoint(session):
    first, _ = train_and_keep(session, [1.0, 2.0], 2)
    base = os.path.join("checkpoints", "trial_t")
    files = {}
    for name in ("epoch_1", "epoch_2"):
        with open(os.path.join(base, name, "best_model.pt"), "rb") as f:
            files[name] = f.read()
    session.reports.clear()
    session.resume_from = FakeCheckpoint(os.path.join(base, "epoch_2"))

    # a fresh trial as Ray rebuilds it; epoch 3 gives the second bad epoch in a row
    ctx, out = train_and_keep(session, [3.0, 0.5], 4)
    assert session.epochs() == [3]
    report = session.reports[0][0]
    assert (report["early_stop_bad_epochs"], report["early_stop_best_metric"], report["early_stop_triggered"]) == (2, 1.0, 1)
    assert report["lr"] == 0.1 * 0.5 ** 2 and report["best_selected_metric"] == 3
    assert ctx.surrogate_scheduler.steps == [2] and ctx.sign_annealer.steps == [3]
    assert ctx.sign_annealer.restored == first.sign_annealer.alpha_schedule(2, 4, 0.5, 10.0)
    assert ctx.model.events == ["alpha", "load"]  # the saved sharpness is set before the weights load
    assert ctx.optimizer.state_dict()["state"][0]["step"] == 2 * 3
    assert out["best_selected_metric"] == 3
    for name, data in files.items():  # nothing written before is replaced
        with open(os.path.join(base, name, "best_model.pt"), "rb") as f:
            assert f.read() == data
    assert load(os.path.join(base, "epoch_3", "best_model.pt"))["epoch"] == 3


def test_resume_restores_the_model(session):
    first, _ = train_and_keep(session, [1.0, 2.0], 2)
    session.resume_from = FakeCheckpoint(os.path.join("checkpoints", "trial_t", "epoch_2"))
    ctx, out = train_and_keep(session, [], 2)  # nothing left to run
    assert torch.equal(ctx.model.w, first.model.w) and ctx.model.calls == []
    # the scheduler step that followed the saved state is made again
    assert ctx.scheduler.last_epoch == first.scheduler.last_epoch == 2
    assert ctx.optimizer.param_groups[0]["lr"] == first.optimizer.param_groups[0]["lr"] == 0.025
    assert ctx.surrogate_scheduler.last_step == 1
    assert out == {"best_selected_metric": 2, "last_val_loss": None}


def test_resume_from_a_checkpoint_without_the_model_file(session, tmp_path):
    exits = []

    class Directory:
        def __enter__(self):
            return str(tmp_path)

        def __exit__(self, *exc):
            exits.append(exc[0])
            return False

    session.resume_from = type("Checkpoint", (), {"as_directory": lambda self: Directory()})()
    with pytest.raises(FileNotFoundError):
        HS.train_one_trial(make_ctx())
    assert exits == [FileNotFoundError] and session.reports == []
