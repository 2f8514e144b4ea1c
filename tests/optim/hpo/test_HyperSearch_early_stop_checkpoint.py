"""Early stopping, best-model selection and the checkpoints of the standard training
function: settings checks, stop decisions, the ten-entry best model, the checkpoint handed to
Ray Tune in every epoch, files written whole and never replaced, and trials resumed from Ray's
checkpoints."""
import math
import multiprocessing
import os
import shutil

import pytest
import torch

import helpers_demo
from qalixsdk.utils._files import atomic_write_path

from hpo_support import HS
from trial_support import FakeCheckpoint, Paused, Probe, Scripted, batches, make_ctx, session  # noqa: F401
from test_HyperSearch_train_loop import FakeRamp, FakeTempering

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


STATE_KEYS = ["epoch", "model_state_dict", "optimizer_state_dict", "scheduler_state_dict",
              "surrogate_scheduler_state_dict", "sign_annealer_state", "best_selected_metric", "best_epoch",
              "best_model_dir", "early_stop_best", "early_stop_bad_epochs", "rng_state"]
BASE = os.path.join("checkpoints", "trial_t")


def load(path):
    return torch.load(path, weights_only=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def every_file_loads(session):
    """Every file of every reported checkpoint loads with weights_only=True; returns the
    loaded trial states, one per report."""
    states = []
    for _, checkpoint in session.reports:
        for name in os.listdir(checkpoint.path):
            loaded = load(os.path.join(checkpoint.path, name))
            if name == "trial_state.pt":
                states.append(loaded)
    assert len(states) == len(session.reports)
    return states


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
    # the trial's folder holds one directory per improving epoch, with the one file
    # best_model.pt, and nothing else
    assert sorted(os.listdir(BASE)) == sorted("epoch_%d" % e for e in improving)
    for e in improving:
        assert os.listdir(os.path.join(BASE, "epoch_%d" % e)) == ["best_model.pt"]
        saved = load(os.path.join(BASE, "epoch_%d" % e, "best_model.pt"))
        assert (saved["epoch"], saved["best_selected_metric"]) == (e, values[e - 1])
    # every epoch hands Ray a checkpoint: the trial's state, and the best model so far
    states = every_file_loads(session)
    assert [s["epoch"] for s in states] == list(range(1, len(values) + 1))
    for e, (state, files) in enumerate(zip(states, session.files()), 1):
        best = max([i for i in improving if i <= e], default=None)
        assert (state["best_epoch"], state["best_selected_metric"]) == (best, bests[e - 1])
        assert files == (["trial_state.pt"] if best is None else ["best_model.pt", "trial_state.pt"])
        if best is not None:
            assert state["best_model_dir"] == "epoch_%d" % best
            assert read(os.path.join(session.checkpoints()[e - 1], "best_model.pt")) == \
                read(os.path.join(BASE, "epoch_%d" % best, "best_model.pt"))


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
                                selection_mode="max", metrics={"snap": snapshot}, val_loader=batches(1),
                                early_stop_config={"policy": "patience", "metric": "val_loss"}))
    trial_states = every_file_loads(session)
    for e in (1, 2):
        saved = load(os.path.join(BASE, "epoch_%d" % e, "best_model.pt"))
        assert list(saved) == CKPT_KEYS
        assert torch.equal(saved["model_state_dict"]["w"], states[3 * e - 1]["w"])  # after the epoch's passes
        assert saved["optimizer_state_dict"]["state"][0]["step"] == 2 * e
        assert saved["scheduler_state_dict"]["last_epoch"] == e - 1  # before the scheduler's step
        assert saved["surrogate_scheduler_state_dict"] == {"last_step": e - 1}
        sign = {"alpha_start": 1.0, "alpha_end": 4.0, "total_epochs": 3,
                "current_alpha": session.reports[e - 1][0]["sign_alpha"]}
        assert saved["sign_annealer_state"] == sign
        assert (saved["best_selected_metric"], saved["selection_metric"], saved["selection_mode"], saved["epoch"]) == (
            e, "epoch", "max", e)
        assert saved["config"] == config
        # the trial's state at the end of the epoch: after the scheduler's step
        state = trial_states[e - 1]
        assert list(state) == STATE_KEYS
        assert torch.equal(state["model_state_dict"]["w"], saved["model_state_dict"]["w"])
        assert state["optimizer_state_dict"]["state"][0]["step"] == 2 * e
        assert state["scheduler_state_dict"]["last_epoch"] == e
        assert state["surrogate_scheduler_state_dict"] == {"last_step": e - 1}
        assert state["sign_annealer_state"] == sign
        report = session.reports[e - 1][0]
        assert (state["epoch"], state["best_selected_metric"], state["best_epoch"], state["best_model_dir"]) == (
            e, e, e, "epoch_%d" % e)
        assert (state["early_stop_best"], state["early_stop_bad_epochs"]) == (
            report["early_stop_best_metric"], report["early_stop_bad_epochs"])
        # the random states after the epoch (lists of batches have no generator of their own)
        rng = state["rng_state"]
        assert list(rng) == ["torch", "torch_cuda", "numpy", "python", "loaders"]
        assert rng["torch"].dtype == torch.uint8 and rng["torch_cuda"] == []
        assert list(rng["numpy"]) == ["bit_generator", "key", "pos", "has_gauss", "cached_gaussian"]
        assert rng["numpy"]["bit_generator"] == "MT19937" and len(rng["numpy"]["key"]) == 624
        assert rng["python"][0] == 3 and len(rng["python"][1]) == 625
        assert rng["loaders"] == {"train": [], "val": []}
    assert torch.equal(trial_states[1]["rng_state"]["torch"], torch.get_rng_state())
    assert np.random.get_state()[1].tolist() == trial_states[1]["rng_state"]["numpy"]["key"]
    plain = load(os.path.join(BASE, "epoch_1", "best_model.pt"))
    assert plain["sign_annealer_state"]["current_alpha"] == 2.0
    # the modules' versions, which loading a state dict reads, are kept
    assert plain["model_state_dict"]._metadata == model.state_dict()._metadata == {"": {"version": 1}}
    assert trial_states[0]["model_state_dict"]._metadata == model.state_dict()._metadata


def test_checkpoint_without_schedules(session):
    HS.train_one_trial(make_ctx(trainer_config={"epochs": 1}))
    saved = load(os.path.join(BASE, "epoch_1", "best_model.pt"))
    assert [saved[k] for k in CKPT_KEYS[2:5]] == [None, None, None]
    (state,) = every_file_loads(session)
    assert [state[k] for k in STATE_KEYS[3:6]] == [None, None, None]


class Opaque:
    def __repr__(self):
        return "Opaque()"


np = pytest.importorskip("numpy")


@pytest.mark.parametrize("value, plain", [
    (np.float64(0.25), 0.25), (np.float32(0.5), 0.5), (np.int64(3), 3), (np.uint8(7), 7), (np.bool_(True), True),
    (np.str_("adam"), "adam"), (np.array([1.5, 2.5]), [1.5, 2.5]), (np.arange(4).reshape(2, 2), [[0, 1], [2, 3]]),
    ([np.int32(1), (np.float16(0.5), None)], [1, (0.5, None)]),
    ({"a": np.float64(1.0), "b": {"c": [np.bool_(False), "x"]}}, {"a": 1.0, "b": {"c": [False, "x"]}}),
    ((1, "s", None, True, 2.5), (1, "s", None, True, 2.5)),
    (Opaque(), "Opaque()"),  # no plain value: its text
])
def test_configuration_values_are_stored_plain(session, value, plain):
    config = {"optim.lr": value, "trainer.epochs": 1}
    HS.train_one_trial(make_ctx(config=config, trainer_config={"epochs": 1}))
    stored = load(os.path.join(BASE, "epoch_1", "best_model.pt"))["config"]["optim.lr"]
    assert stored == plain and type(stored) is type(plain)
    if isinstance(plain, (list, tuple)) and plain and isinstance(plain[0], (list, tuple)):
        assert all(type(a) is type(b) for a, b in zip(stored, plain))
    assert config["optim.lr"] is value  # the trial's own configuration is left as it is


def test_numpy_numbers_in_the_optimizer_and_the_report(session):
    # a learning rate from a NumPy grid reaches the optimizer's and the scheduler's state;
    # a selection value from a NumPy metric becomes the best value
    model = Probe()
    opt = torch.optim.Adam(model.parameters(), lr=np.float64(0.1), betas=(np.float64(0.9), 0.999))
    sched = torch.optim.lr_scheduler.StepLR(opt, step_size=1, gamma=np.float64(0.5))
    HS.train_one_trial(make_ctx(model=model, optimizer=opt, scheduler=sched, val_loader=batches(1),
                                metrics={"score": lambda **kw: np.float32(0.5)}, selection_metric="val_score",
                                config={"optim.lr": np.float64(0.1)}))
    saved = load(os.path.join(BASE, "epoch_1", "best_model.pt"))
    assert type(saved["optimizer_state_dict"]["param_groups"][0]["lr"]) is float
    assert saved["optimizer_state_dict"]["param_groups"][0]["betas"] == (0.9, 0.999)
    assert type(saved["scheduler_state_dict"]["gamma"]) is float
    states = every_file_loads(session)
    assert [s["optimizer_state_dict"]["param_groups"][0]["lr"] for s in states] == [0.05, 0.025]


def test_a_failed_write_leaves_no_file(session, monkeypatch):
    def broken_save(obj, f, *args, **kwargs):
        f.write(b"partial")
        raise OSError("disk full")

    monkeypatch.setattr(torch, "save", broken_save)
    with pytest.raises(OSError, match="disk full"):
        HS.train_one_trial(make_ctx())
    assert os.listdir(BASE) == [] and session.reports == []


def test_a_failed_state_write_reports_nothing(session, monkeypatch):
    saves = []
    real_save = torch.save

    def second_save_fails(obj, f, *args, **kwargs):
        saves.append(sorted(obj))
        if len(saves) == 2:
            raise OSError("disk full")
        real_save(obj, f, *args, **kwargs)

    monkeypatch.setattr(torch, "save", second_save_fails)
    with pytest.raises(OSError, match="disk full"):
        HS.train_one_trial(make_ctx())
    assert saves == [sorted(CKPT_KEYS), sorted(STATE_KEYS)]
    # the best model is complete; the unfinished checkpoint is gone and was not reported
    assert os.listdir(BASE) == ["epoch_1"] and session.reports == []


def test_existing_files_are_never_replaced(session):
    for name in ("epoch_1", "epoch_1_1", "epoch_2"):
        os.makedirs(os.path.join(BASE, name))
    for path in ("epoch_1/best_model.pt", "epoch_1_1/trial_state.pt", "epoch_2/notes.txt"):
        with open(os.path.join(BASE, path), "wb") as f:
            f.write(b"earlier run")
    HS.train_one_trial(make_ctx(selection_metric="epoch", selection_mode="max"))
    for path in ("epoch_1/best_model.pt", "epoch_1_1/trial_state.pt", "epoch_2/notes.txt"):
        assert read(os.path.join(BASE, path)) == b"earlier run"
    assert sorted(os.listdir(BASE)) == ["epoch_1", "epoch_1_1", "epoch_1_2", "epoch_2", "epoch_2_1"]
    states = every_file_loads(session)
    assert [s["best_model_dir"] for s in states] == ["epoch_1_2", "epoch_2_1"]
    assert load(os.path.join(BASE, "epoch_2_1", "best_model.pt"))["epoch"] == 2


def die_writing(path, kind):
    """Child: starts writing a temporary for `path` and dies before it takes its name."""
    if kind == "file":
        atomic_write_path(path).__enter__()
    else:
        helpers_demo.temporary_directory(os.path.dirname(path), os.path.basename(path))
    os._exit(0)


def test_temporaries_of_killed_writers_are_removed(session):
    # what writers of an earlier run of the trial left when they were killed; a temporary of
    # a writer that is alive (here this very process) stays, as do names of no writer
    ctx = multiprocessing.get_context("fork")
    os.makedirs(os.path.join(BASE, "epoch_1"))
    for path, kind in [("epoch_1/best_model.pt", "file"), ("epoch_3", "folder"), ("checkpoint_2", "folder")]:
        child = ctx.Process(target=die_writing, args=(os.path.join(BASE, path), kind))
        child.start()
        child.join()
    live = helpers_demo.temporary_directory(BASE, "checkpoint_9")
    kept = ["epoch_1/.keep", "notes.tmp", ".hidden", ".epoch_3.a1b2.tmp"]
    for path in kept:
        with open(os.path.join(BASE, path), "wb") as f:
            f.write(b"left by a kill")
    assert len(os.listdir(BASE)) == 7 and len(os.listdir(os.path.join(BASE, "epoch_1"))) == 2
    HS.train_one_trial(make_ctx(trainer_config={"epochs": 1}))
    for path in kept:
        assert read(os.path.join(BASE, path)) == b"left by a kill"
    assert sorted(os.listdir(BASE)) == sorted([".epoch_3.a1b2.tmp", ".hidden", os.path.basename(live), "epoch_1",
                                               "epoch_1_1", "notes.tmp"])
    assert os.listdir(os.path.join(BASE, "epoch_1")) == [".keep"]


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


# the selection ("val_score", min) improves in epochs 1, 3 and 5; early stopping watches the
# same key with a margin and a patience that the six epochs never reach
SCORES = [1.0, 2.0, 0.5, 0.7, 0.2, 0.9]


def trial(session, scores, epochs=6, **changes):
    """A trial of six epochs with every schedule, whose selection metric follows `scores`;
    returns its context and summary, or its context and None when it was paused."""
    events = []
    model = Loaded(events)
    opt = torch.optim.Adam(model.parameters(), lr=0.1)
    sched = torch.optim.lr_scheduler.StepLR(opt, step_size=1, gamma=0.5)
    ramp, tempering = FakeRamp(), NotedTempering(events, 4)
    ctx = scripted_ctx(scores, epochs, model=model, optimizer=opt, scheduler=sched, surrogate_scheduler=ramp,
                       sign_annealer=tempering, selection_metric="val_score", selection_mode="min",
                       early_stop_config={"policy": "patience", "patience": 10, "min_delta": 0.05}, **changes)
    try:
        return ctx, HS.train_one_trial(ctx)
    except Paused:
        return ctx, None


@pytest.mark.parametrize("pauses", [[2], [4], [1, 2], [2, 4, 5]])
def test_a_paused_trial_continues_with_the_next_epoch(session, pauses):
    """Paused after non-improving (2, 4) and improving (1, 5) epochs and resumed each time
    from the last reported checkpoint, a trial reports epochs 1..6 in order, and reports and
    weights are those of the same trial run without a pause."""
    straight, summary = trial(session, SCORES)
    expected = [r for r, _ in session.reports]
    assert [r["early_stop_bad_epochs"] for r in expected] == [0, 1, 0, 1, 0, 1]
    best_files = {name: read(os.path.join(BASE, name, "best_model.pt")) for name in os.listdir(BASE)}
    shutil.rmtree("checkpoints")
    session.reports.clear()

    runs = []
    for stop in pauses + [None]:
        session.pause_after = stop
        done = len(session.reports)
        ctx, out = trial(session, SCORES[done:])
        runs.append(ctx)
        if done:
            assert session.reports[done][0]["epoch"] == done + 1  # the epoch after the last one reported
            assert ctx.model.events == ["alpha", "load"]  # the saved sharpness is set before the weights load
            assert ctx.sign_annealer.restored == session.reports[done - 1][0]["sign_alpha"]
            assert ctx.surrogate_scheduler.steps[0] == done
        session.resume_from = session.reports[-1][1]
    assert session.epochs() == [1, 2, 3, 4, 5, 6]
    assert [r for r, _ in session.reports] == expected
    assert out == summary
    assert torch.equal(runs[-1].model.w, straight.model.w)
    assert runs[-1].optimizer.state_dict()["state"][0]["step"] == 2 * 6
    assert runs[-1].scheduler.last_epoch == 6
    # the best models are those of the run without a pause, written once each
    assert {name: read(os.path.join(BASE, name, "best_model.pt")) for name in os.listdir(BASE)}.keys() == \
        best_files.keys() == {"epoch_1", "epoch_3", "epoch_5"}
    for name in best_files:
        assert load(os.path.join(BASE, name, "best_model.pt"))["epoch"] == int(name[len("epoch_"):])
    every_file_loads(session)


def test_resume_after_the_last_epoch_runs_nothing(session):
    session.pause_after = 2
    first, _ = trial(session, [1.0, 2.0], epochs=2)
    session.resume_from = session.reports[-1][1]
    session.pause_after = None
    ctx, out = trial(session, [], epochs=2)
    assert session.epochs() == [1, 2] and ctx.model.calls == []
    assert torch.equal(ctx.model.w, first.model.w)
    assert ctx.scheduler.last_epoch == first.scheduler.last_epoch == 2
    assert ctx.optimizer.param_groups[0]["lr"] == first.optimizer.param_groups[0]["lr"] == 0.025
    assert ctx.surrogate_scheduler.last_step == 1
    assert out == {"best_selected_metric": 1.0, "last_val_loss": None}


def test_resume_on_another_machine_brings_the_best_model_along(session):
    # the trial's folder of the first run is not there; the checkpoint carries the best model
    session.pause_after = 2
    trial(session, SCORES)
    best = read(os.path.join(BASE, "epoch_1", "best_model.pt"))
    shutil.rmtree("checkpoints")
    session.resume_from = session.reports[-1][1]
    session.pause_after = None
    trial(session, SCORES[2:])
    assert session.epochs() == [1, 2, 3, 4, 5, 6]
    assert read(os.path.join(BASE, "epoch_1", "best_model.pt")) == best
    assert read(os.path.join(session.checkpoints()[2], "best_model.pt")) != best  # epoch 3 improved
    assert sorted(os.listdir(BASE)) == ["epoch_1", "epoch_3", "epoch_5"]


@pytest.mark.parametrize("files, message", [
    ({"best_model.pt": {"epoch": 1}}, "holds no trial_state.pt"),  # a checkpoint of an older kind
    ({"trial_state.pt": {"epoch": 1}}, "holds a trial_state.pt without 'model_state_dict'"),
    ({"trial_state.pt": [1]}, "holds a trial_state.pt without 'epoch'"),
])
def test_a_checkpoint_without_its_state_cannot_be_resumed(session, tmp_path, files, message):
    folder = tmp_path / "given"
    folder.mkdir()
    for name, obj in files.items():
        torch.save(obj, folder / name)
    session.resume_from = FakeCheckpoint(str(folder))
    with pytest.raises(RuntimeError, match="^The checkpoint in '%s' %s: the trial cannot continue from it.$" % (
            folder, message)):
        HS.train_one_trial(make_ctx())
    assert session.reports == []


def test_a_checkpoint_missing_its_best_model_cannot_be_resumed(session, tmp_path):
    session.pause_after = 1
    trial(session, SCORES)
    shutil.rmtree("checkpoints")
    given = session.reports[-1][1].path
    os.unlink(os.path.join(given, "best_model.pt"))
    session.resume_from = FakeCheckpoint(given)
    with pytest.raises(RuntimeError, match="holds no best_model.pt of epoch 1: the trial cannot continue"):
        trial(session, SCORES[1:])


def test_the_checkpoint_directory_is_left_when_resume_fails(session, tmp_path):
    exits = []

    class Directory:
        def __enter__(self):
            return str(tmp_path)

        def __exit__(self, *exc):
            exits.append(exc[0])
            return False

    session.resume_from = type("Checkpoint", (), {"as_directory": lambda self: Directory()})()
    with pytest.raises(RuntimeError, match="holds no trial_state.pt"):
        HS.train_one_trial(make_ctx())
    assert exits == [RuntimeError] and session.reports == []
