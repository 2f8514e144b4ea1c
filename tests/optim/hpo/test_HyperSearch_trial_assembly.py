"""One trial's assembly from its flat configuration (_run_hpo_trial) and the TrialContext
record handed to the training function."""
import dataclasses
import os
import pickle
from collections import OrderedDict

import pytest
import torch

from hpo_support import HS
from trial_support import Probe, batches, session  # noqa: F401  (fixture)

FIELDS = ["config", "model_config", "loss_config", "metric_config", "optim_config",
          "sched_config", "trainer_config", "data_config", "early_stop_config", "model",
          "losses", "metrics", "optimizer", "scheduler", "train_loader", "val_loader", "device",
          "checkpoint_dir", "selection_metric", "selection_mode", "surrogate_scheduler",
          "sign_annealer"]
ANNOTATIONS = ["dict"] * 9 + ["Any", "dict", "dict", "Any", "Any", "Any", "Any", "str", "str",
                                "str", "str", "Any", "Any"]


def test_trial_context_is_a_plain_dataclass():
    cls = HS.TrialContext
    assert dataclasses.is_dataclass(cls) and cls.__bases__ == (object,)
    assert (cls.__module__, cls.__qualname__) == ("qalixsdk.optim.hpo.HyperSearch", "TrialContext")
    fields = dataclasses.fields(cls)
    assert [f.name for f in fields] == FIELDS
    assert [f.type for f in fields] == ANNOTATIONS
    assert all(f.default is dataclasses.MISSING for f in fields[:20])
    assert [f.default for f in fields[20:]] == [None, None]
    ctx = cls(*range(20))
    assert (ctx.config, ctx.selection_mode, ctx.surrogate_scheduler, ctx.sign_annealer) == (0, 19, None, None)
    ctx.device = "cpu"  # writable
    assert ctx == cls(*range(16), "cpu", 17, 18, 19) and pickle.loads(pickle.dumps(ctx)) == ctx
    with pytest.raises(TypeError):
        cls(*range(19))


class Log(list):
    """Names of the calls made, in order."""

    def wrap(self, name, fn=None, result=None):
        def call(*args, **kwargs):
            self.append(name)
            return fn(*args, **kwargs) if fn else result
        return call


def state(log, **changes):
    """An hpo_state of recording builders around a Probe model and constant loaders."""
    values = dict(
        model_builder=log.wrap("model", lambda cfg: Probe()),
        dataset_builder=log.wrap("data", lambda path, cfg: (batches(), batches())),
        loss_builders={"main": log.wrap("loss main", lambda p: ("main", p)),
                       "aux": log.wrap("loss aux", lambda p: ("aux", p))},
        metric_builders={"acc": log.wrap("metric acc", lambda p: ("acc", p))},
        optimizer_builder=None,
        scheduler_builder=log.wrap("scheduler", lambda opt, cfg: ("sched", opt, cfg)),
        metric="val/acc", mode="max",
        train_fn=log.wrap("train_fn", lambda ctx: log.append(ctx) or {"ignored": 1}))
    values.update(changes)
    return values


BASE = {"trainer.device": "cpu", "data.dataset_path": "/data"}


@pytest.fixture
def log(monkeypatch, session):
    log = Log()
    for name in ("_extract_namespace", "_build_surrogate_scheduler", "_build_sign_annealer",
                 "_validate_model_contract", "_default_optimizer_builder", "_default_scheduler_builder",
                 "TrialContext"):
        original = getattr(HS, name)

        def call(*args, _name=name, _fn=original, **kwargs):
            log.append(_name + (":" + args[1] if _name == "_extract_namespace" else ""))
            return _fn(*args, **kwargs)
        monkeypatch.setattr(HS, name, call)
    get_context = HS.tune.get_context
    monkeypatch.setattr(HS.tune, "get_context", log.wrap("trial id", get_context))
    makedirs = os.makedirs

    def record_makedirs(path, *args, **kwargs):
        if "trial_" in str(path):  # not PyTorch's own directories, nor the parents
            log.append("makedirs")
        return makedirs(path, *args, **kwargs)
    monkeypatch.setattr(os, "makedirs", record_makedirs)
    return log


def test_call_order(log):
    assert HS._run_hpo_trial(dict(BASE), state(log)) is None
    ctx = log.pop()
    assert log == ["_extract_namespace:" + p for p in ("model", "optim", "sched", "qalix")] + [
        "_extract_namespace:" + p for p in ("trainer", "data", "early_stop")] + [
        "model", "_build_surrogate_scheduler", "_build_sign_annealer", "data",
        "_validate_model_contract", "loss main", "loss aux", "metric acc",
        "_default_optimizer_builder", "scheduler", "trial id", "makedirs", "TrialContext", "train_fn"]
    assert type(ctx.optimizer) is torch.optim.Adam and ctx.scheduler == ("sched", ctx.optimizer, {})


def test_context_fields(session):
    seen = {}
    config = {
        "model.hidden": 8, "model.block.depth": 2, "optim.lr": 0.01, "sched.name": "step",
        "trainer.epochs": 3, "trainer.device": "cpu", "data.dataset_path": "/data",
        "data.batch": 4, "qalix.other": 1, "early_stop.policy": "patience",
        "loss.main.weight": 0.5, "loss.main.w.scale": 2, "loss.orphan.k": 1, "metric.acc.top": 3}
    built = {}

    def model_builder(cfg):
        seen["model_cfg"] = cfg
        return Probe()

    def dataset_builder(path, cfg):
        seen["data"] = (path, cfg)
        return iter([batches(1), batches(3)])  # any iterable of two items

    hpo_state = {
        "model_builder": model_builder, "dataset_builder": dataset_builder,
        "loss_builders": {"main": lambda p: built.setdefault("main", ("L", p)),
                          "extra": lambda p: built.setdefault("extra", ("X", p))},
        "metric_builders": {"acc": lambda p: ("M", p)},
        "optimizer_builder": lambda model, cfg: torch.optim.SGD(model.parameters(), lr=cfg["lr"]),
        "scheduler_builder": 0,  # any false value selects the default builder
        "metric": "val_loss", "mode": "min", "train_fn": lambda ctx: seen.setdefault("ctx", ctx)}
    session.trial_id = 7
    HS._run_hpo_trial(config, hpo_state)
    ctx = seen["ctx"]
    assert ctx.config is config
    assert ctx.model_config == seen["model_cfg"] == {"hidden": 8, "block": {"depth": 2}}
    assert ctx.loss_config == {"main": {"weight": 0.5, "w.scale": 2}, "orphan": {"k": 1}}
    assert ctx.metric_config == {"acc": {"top": 3}}
    assert (ctx.optim_config, ctx.sched_config, ctx.trainer_config) == (
        {"lr": 0.01}, {"name": "step"}, {"epochs": 3, "device": "cpu"})
    assert seen["data"] == ("/data", ctx.data_config) and ctx.data_config == {"dataset_path": "/data", "batch": 4}
    assert ctx.early_stop_config == {"policy": "patience"}
    assert ctx.losses == {"main": ("L", {"weight": 0.5, "w.scale": 2}), "extra": ("X", {})}
    assert ctx.metrics == {"acc": ("M", {"top": 3})}
    assert ctx.optimizer.param_groups[0]["params"] == [ctx.model.w] and ctx.optimizer.param_groups[0]["lr"] == 0.01
    assert type(ctx.scheduler) is torch.optim.lr_scheduler.StepLR and ctx.scheduler.optimizer is ctx.optimizer
    assert len(ctx.train_loader) == 1 and len(ctx.val_loader) == 3
    assert (ctx.device, ctx.selection_metric, ctx.selection_mode) == ("cpu", "val_loss", "min")
    assert ctx.checkpoint_dir == os.path.join("checkpoints", "trial_7") and os.path.isdir(ctx.checkpoint_dir)
    assert (ctx.surrogate_scheduler, ctx.sign_annealer) == (None, None)
    # the same trial again reuses its directory
    open(os.path.join(ctx.checkpoint_dir, "keep"), "w").close()
    HS._run_hpo_trial(config, hpo_state)
    assert os.listdir(ctx.checkpoint_dir) == ["keep"]


@pytest.mark.parametrize("extra, sched_config", [
    ({"sched.cfg": {"name": "step", "step_size": 5}}, {"name": "step", "step_size": 5}),
    ({"sched.name": "cosine", "sched.cfg": {"name": "step", "step_size": 5}}, {"name": "step", "step_size": 5}),
    ({"sched.cfg": "whole", "sched.gamma": 1}, "whole"),
    ({"sched.name": "none"}, {"name": "none"})])
def test_sched_cfg_replaces_the_namespace(log, extra, sched_config):
    received = []
    hpo_state = state(log, scheduler_builder=lambda opt, cfg: received.append(cfg))
    HS._run_hpo_trial({**BASE, **extra}, hpo_state)
    assert log[-1].sched_config == sched_config and received == [sched_config]


@pytest.mark.parametrize("extra, early_stop_config", [
    ({"early_stop.cfg": {"policy": "patience", "patience": 3}, "early_stop.patience": 7},
     {"policy": "patience", "patience": 7}),
    ({"early_stop.patience": 7, "early_stop.cfg": OrderedDict(policy="threshold", value=1)},
     {"policy": "threshold", "value": 1, "patience": 7}),
    ({"early_stop.cfg": "patience", "early_stop.min_epoch": 2}, {"min_epoch": 2}),
    ({"early_stop.metric": "val_loss"}, {"metric": "val_loss"})])
def test_early_stop_cfg_merges_under_single_keys(log, extra, early_stop_config):
    HS._run_hpo_trial({**BASE, **extra}, state(log))
    assert log[-1].early_stop_config == early_stop_config
    assert list(log[-1].early_stop_config) == list(early_stop_config)


def test_default_device_is_cuda(log, monkeypatch):
    received = []
    monkeypatch.setattr(HS, "_validate_model_contract", lambda **kw: received.append(kw["device"]))
    HS._run_hpo_trial({"data.dataset_path": "/data"}, state(log))
    assert received == ["cuda"] and log[-1].device == "cuda"


@pytest.mark.parametrize("config, changes, error, match", [
    ({**BASE, "loss.main": 1}, {}, ValueError, "not enough values to unpack"),
    ({**BASE, "metric.acc": 1}, {}, ValueError, "not enough values to unpack"),
    (OrderedDict(BASE), {}, TypeError, "config"),
    ({"trainer.device": "cpu"}, {}, KeyError, "dataset_path"),
    (BASE, {"dataset_builder": lambda p, c: (1, 2, 3)}, ValueError, "too many values"),
    (BASE, {"dataset_builder": lambda p, c: 5}, TypeError, "int"),
    (BASE, {"loss_builders": None}, AttributeError, "items"),
    (BASE, {"model_builder": lambda cfg: torch.nn.Identity()}, AssertionError, "two objects"),
])
def test_assembly_errors(log, config, changes, error, match):
    hpo_state = state(log, **changes)
    with pytest.raises(error, match=match):
        HS._run_hpo_trial(config, hpo_state)
    assert "train_fn" not in log
    if error is ValueError and "unpack" in match and "dataset" not in str(changes):
        assert "model" not in log  # raised before any builder ran


def test_missing_state_entry(log):
    hpo_state = state(log)
    del hpo_state["train_fn"]
    with pytest.raises(KeyError, match="train_fn"):
        HS._run_hpo_trial(dict(BASE), hpo_state)
    assert os.path.isdir(os.path.join("checkpoints", "trial_t_00001"))
