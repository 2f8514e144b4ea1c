"""The default optimizer and learning-rate scheduler of a trial, and the surrogate ramp and
sign tempering built from the trial's "qalix" settings."""
import sys
import types
from collections import Counter

import pytest
import torch
from torch import nn

from hpo_support import HS
from trial_support import SpikeNet

RAMP_MODULE = "qalixsdk.optim.surrogate_scheduler.SurrogateRamp"
SIGN_MODULE = "qalixsdk.optim.sign_scheduler.SignTempering"


class Recorder:
    """Stands in for a class: records its arguments and returns itself."""

    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self


@pytest.fixture
def model():
    return nn.Linear(3, 2)


@pytest.mark.parametrize("cfg, cls, lr", [
    ({}, torch.optim.Adam, 0.001), ({"name": "Adamax", "lr": 0.01}, torch.optim.Adamax, 0.01),
    ({"name": "ADAM", "lr": 0.5, "weight_decay": 0.1}, torch.optim.Adam, 0.5)])
def test_default_optimizer(model, cfg, cls, lr):
    opt = HS._default_optimizer_builder(model, cfg)
    assert type(opt) is cls
    group = opt.param_groups[0]
    assert group["lr"] == lr and group["params"] == list(model.parameters())
    assert group["weight_decay"] == 0  # nothing but the rate is passed


@pytest.mark.parametrize("cfg, error, message", [
    ({"name": "SGD"}, ValueError, "Unsupported optimizer: sgd"),
    ({"name": 3}, AttributeError, "lower")])
def test_default_optimizer_errors(model, cfg, error, message):
    with pytest.raises(error, match=message):
        HS._default_optimizer_builder(model, cfg)


SCHEDULERS = [
    ("plateau", "ReduceLROnPlateau", dict(mode="min", factor=0.3, patience=10, threshold=0.001,
                                          cooldown=1, min_lr=1e-06)),
    ("step", "StepLR", dict(step_size=10, gamma=0.1)),
    ("cosine", "CosineAnnealingLR", dict(T_max=50, eta_min=0.0)),
    ("multistep", "MultiStepLR", dict(milestones=[20, 40], gamma=0.1)),
]


@pytest.mark.parametrize("name, cls, defaults", SCHEDULERS)
def test_default_scheduler_keywords(monkeypatch, model, name, cls, defaults):
    rec = Recorder()
    monkeypatch.setattr(torch.optim.lr_scheduler, cls, rec)
    opt = object()
    assert HS._default_scheduler_builder(opt, {"name": name}) is rec
    changed = {k: ("given", k) for k in defaults}
    HS._default_scheduler_builder(opt, {"name": name, "unrelated": 1, **changed})
    (args, kwargs), (args2, kwargs2) = rec.calls
    assert args == args2 == (opt,)
    assert list(kwargs.items()) == list(defaults.items())
    assert kwargs2 == changed  # each keyword read from the key of its name, unconverted
    if name == "multistep":
        HS._default_scheduler_builder(opt, {"name": name})
        assert rec.calls[2][1]["milestones"] is not kwargs["milestones"]  # a new list each time


def test_default_schedulers_are_built(model):
    opt = torch.optim.SGD(model.parameters(), lr=0.1)
    assert HS._default_scheduler_builder(opt, {}) is None
    assert HS._default_scheduler_builder(opt, {"name": "none", "gamma": 3}) is None
    plateau = HS._default_scheduler_builder(opt, {"name": "plateau", "patience": 2})
    assert (type(plateau), plateau.patience, plateau.factor, plateau.min_lrs) == (
        torch.optim.lr_scheduler.ReduceLROnPlateau, 2, 0.3, [1e-06])
    multi = HS._default_scheduler_builder(opt, {"name": "multistep"})
    assert multi.milestones == Counter([20, 40]) and multi.optimizer is opt


@pytest.mark.parametrize("name", ["Plateau", "STEP", "linear", None, 3])
def test_default_scheduler_names_are_exact(model, name):
    with pytest.raises(ValueError, match="^Unsupported scheduler: %s$" % name):
        HS._default_scheduler_builder(torch.optim.SGD(model.parameters(), lr=0.1), {"name": name})


# ------------------------------------------------------------------ schedules


@pytest.fixture
def fake_schedules(monkeypatch):
    """Recording stand-ins for the two schedule modules."""
    fakes = {}
    for module_name, cls in [(RAMP_MODULE, "SurrogateRamp"), (SIGN_MODULE, "SignTempering")]:
        module = types.ModuleType(module_name)
        setattr(module, cls, Recorder())
        monkeypatch.setitem(sys.modules, module_name, module)
        fakes[cls] = getattr(module, cls)
    return fakes


@pytest.mark.parametrize("qalix_cfg", [{}, {"surrogate": {}, "sign_annealing": None},
                                       {"surrogate": None, "sign_annealing": {}, "other": 1}])
def test_unconfigured_schedules_import_nothing(monkeypatch, model, qalix_cfg):
    # a module entry of None makes any import of it fail
    monkeypatch.setitem(sys.modules, RAMP_MODULE, None)
    monkeypatch.setitem(sys.modules, SIGN_MODULE, None)
    assert HS._build_surrogate_scheduler(model, qalix_cfg, {"epochs": 5}) is None
    assert HS._build_sign_annealer(model, qalix_cfg, {"epochs": 5}) is None
    with pytest.raises(ImportError):
        HS._build_surrogate_scheduler(model, {"surrogate": {"policy": "linear"}}, {})
    with pytest.raises(ImportError):
        HS._build_sign_annealer(model, {"sign_annealing": {"alpha_end": 4.0}}, {})


@pytest.mark.parametrize("trainer_cfg, steps", [
    ({"epochs": 10}, 9), ({"epochs": 3}, 2), ({"epochs": 2}, 1), ({"epochs": 1}, 1), ({}, 1),
    ({"epochs": 20.0}, 19.0)])
def test_ramp_keywords_and_default_steps(fake_schedules, model, trainer_cfg, steps):
    ramp = fake_schedules["SurrogateRamp"]
    assert HS._build_surrogate_scheduler(model, {"surrogate": {"policy": "exp"}}, trainer_cfg) is ramp
    (args, kwargs), = ramp.calls
    assert args == ()
    assert list(kwargs.items()) == [
        ("target", model), ("policy", "exp"), ("start_value", None), ("end_value", None),
        ("total_steps", steps), ("step_size", 10), ("gamma", 2.0), ("min_value", None),
        ("max_value", None), ("last_step", -1)]
    assert type(kwargs["total_steps"]) is type(steps)


def test_ramp_settings_are_passed_as_given(fake_schedules, model):
    ramp = fake_schedules["SurrogateRamp"]
    target = object()
    settings = dict(target=target, policy="step", start_value=5, end_value="e", total_steps=3,
                    step_size=2, gamma=1, min_value=0.1, max_value=9.0, last_step=4)
    HS._build_surrogate_scheduler(model, {"surrogate": dict(reversed(list(settings.items())))}, {"epochs": 9})
    assert list(ramp.calls[0][1].items()) == list(settings.items())
    # the default step count is computed also when the steps are set
    with pytest.raises(TypeError):
        HS._build_surrogate_scheduler(model, {"surrogate": {"total_steps": 3}}, {"epochs": "9"})


@pytest.mark.parametrize("sign_cfg, trainer_cfg, expected", [
    ({"alpha_end": 4.0}, {"epochs": 6}, dict(total_epochs=6, alpha_start=0.5, alpha_end=4.0)),
    ({"total_epochs": 3, "alpha_start": 1}, {"epochs": 6}, dict(total_epochs=3, alpha_start=1, alpha_end=10.0)),
    ({"x": 0}, {}, dict(total_epochs=1, alpha_start=0.5, alpha_end=10.0))])
def test_sign_tempering_keywords(fake_schedules, model, sign_cfg, trainer_cfg, expected):
    tempering = fake_schedules["SignTempering"]
    assert HS._build_sign_annealer(model, {"sign_annealing": sign_cfg}, trainer_cfg) is tempering
    (args, kwargs), = tempering.calls
    assert args == () and list(kwargs.items()) == [("net", model)] + list(expected.items())


def test_real_ramp_acts_on_the_model():
    net = SpikeNet()
    ramp = HS._build_surrogate_scheduler(net, {"surrogate": {"policy": "linear", "start_value": 2.0,
                                                             "end_value": 8.0}}, {"epochs": 4})
    assert type(ramp).__name__ == "SurrogateRamp" and ramp.total_steps == 3
    assert {s.alpha if hasattr(s, "alpha") else s.slope for s in ramp.surrogates} == {2.0}
    assert ramp.step(3) == 8.0
    with pytest.raises(TypeError, match="start_value"):
        HS._build_surrogate_scheduler(net, {"surrogate": {"start_value": 5}}, {})
    with pytest.raises(TypeError, match="total_steps"):
        HS._build_surrogate_scheduler(net, {"surrogate": {"policy": "linear"}}, {"epochs": 20.0})


def test_real_tempering_parametrizes_the_model():
    from torch.nn.utils import parametrize
    from search_e2e_support import Net
    net = Net()
    tempering = HS._build_sign_annealer(net, {"sign_annealing": {"alpha_end": 8.0}}, {"epochs": 5})
    assert type(tempering).__name__ == "SignTempering"
    assert (tempering.total_epochs, tempering.alpha_start, tempering.alpha_end) == (5, 0.5, 8.0)
    assert [name for name in ("syn1", "syn2") if parametrize.is_parametrized(getattr(net, name), "weight")] == ["syn1", "syn2"]
    assert parametrize.is_parametrized(net.l2, "recurrent_weights")
    # a LIF synapse carries no quantization record
    with pytest.raises(AttributeError, match="qp"):
        HS._build_sign_annealer(SpikeNet(), {"sign_annealing": {"alpha_end": 8.0}}, {})


@pytest.mark.parametrize("method, args", [
    ("_default_optimizer_builder", ("model", "optim_cfg")),
    ("_default_scheduler_builder", ("optimizer", "sched_cfg")),
    ("_build_surrogate_scheduler", ("model", "qalix_cfg", "trainer_cfg")),
    ("_build_sign_annealer", ("model", "qalix_cfg", "trainer_cfg"))])
def test_method_forms_call_the_module_functions(monkeypatch, search, method, args):
    import inspect
    rec = Recorder()
    monkeypatch.setattr(HS, method, rec)
    assert getattr(search, method)(*args) is rec
    assert rec.calls == [(args, {})]
    assert list(inspect.signature(getattr(HS.HyperSearch, method)).parameters) == ["self", *args]
