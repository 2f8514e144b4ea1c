"""The trial scheduler built from a name or a configuration."""
import pytest
from ray import tune

from hpo_support import HS

build = HS._build_tune_scheduler_from_cfg


class Made:
    def __init__(self, cls, kwargs):
        self.cls, self.kwargs = cls, kwargs

    def __eq__(self, other):
        return (self.cls, list(self.kwargs.items())) == (other.cls, list(other.kwargs.items()))

    def __repr__(self):
        return f"{self.cls}({self.kwargs})"


@pytest.fixture
def fake_schedulers(monkeypatch):
    """The four scheduler classes replaced by recorders of their keywords."""
    def recorder(name):
        def make(*args, **kwargs):
            assert args == (), "schedulers take keywords only"
            return Made(name, kwargs)
        return make

    for name in ("ASHAScheduler", "HyperBandScheduler", "MedianStoppingRule", "FIFOScheduler"):
        monkeypatch.setattr(HS, name, recorder(name))


def asha(max_t, grace_period=5, reduction_factor=2):
    return Made("ASHAScheduler", dict(max_t=max_t, grace_period=grace_period, reduction_factor=reduction_factor))


def hyperband(max_t, reduction_factor=3):
    return Made("HyperBandScheduler", dict(max_t=max_t, reduction_factor=reduction_factor))


def median(grace_period=5, min_samples_required=3):
    return Made("MedianStoppingRule", dict(grace_period=grace_period, min_samples_required=min_samples_required))


FIFO = Made("FIFOScheduler", {})


@pytest.mark.parametrize("cfg, space, expected", [
    (None, {"trainer.epochs": 30}, asha(30)),
    (None, {}, asha(50)),
    ({}, {"trainer.epochs": 30}, asha(30)),
    ({"name": None}, {}, asha(50)),
    ("ASHA", {}, asha(50)),
    ({"name": "asha", "max_t": 7, "grace_period": 2, "reduction_factor": 4, "extra": 1}, {}, asha(7, 2, 4)),
    ({"name": "asha", "grace_period": None}, {}, asha(50, None)),
    ("FIFO", {}, FIFO), ("fifo", {}, FIFO), ("None", {}, FIFO), ("NONE", {"trainer.epochs": 0}, FIFO),
    ({"name": "hyperband", "max_t": 100}, {}, hyperband(100)),
    ("HyperBand", {"trainer.epochs": 12}, hyperband(12)),
    ({"name": "hyperband", "reduction_factor": 2}, {}, hyperband(50, 2)),
    ({"name": "median", "max_t": 7}, {}, median()),
    ("median_stopping", {}, median()), ("MedianStopping", {}, median()),
    ({"name": "median", "grace_period": 1.5, "min_samples_required": 2}, {}, median(1.5, 2)),
    # mended: the first rung cannot lie beyond the horizon
    (None, {"trainer.epochs": 3}, asha(3, 3)),
    ({"max_t": 4}, {"trainer.epochs": 30}, asha(4, 4)),
    ({"max_t": 4.5}, {}, asha(4.5, 4.5)),
    # mended: a searched epoch count gives its largest value
    (None, {"trainer.epochs": tune.choice([10, 40, 20])}, asha(40)),
    (None, {"trainer.epochs": {"grid_search": [3, 8]}}, asha(8)),
    (None, {"trainer.epochs": tune.randint(2, 9)}, asha(8)),
    (None, {"trainer.epochs": tune.lograndint(2, 9)}, asha(8)),
    (None, {"trainer.epochs": tune.qrandint(4, 22, 4)}, asha(20)),
    (None, {"trainer.epochs": tune.qrandint(1, 4, 1)}, asha(3, 3)),
    ("hyperband", {"trainer.epochs": tune.uniform(1.0, 30.0)}, hyperband(30.0)),
    ("hyperband", {"trainer.epochs": tune.quniform(2.0, 30.0, 2.0)}, hyperband(30.0)),
    ({"max_t": 9}, {"trainer.epochs": tune.randn()}, asha(9)),
    ("median", {"trainer.epochs": tune.randn()}, median()),
])
def test_scheduler_table(fake_schedulers, cfg, space, expected):
    assert build(cfg, space) == expected


def test_a_ready_scheduler_is_returned_unchanged(fake_schedulers):
    class Ready:
        on_trial_add = None

    class Broken:
        @property
        def on_trial_add(self):
            raise AttributeError("not here")

    ready, space = Ready(), object()  # the space is not read
    assert build(ready, space) is ready
    with pytest.raises(TypeError):
        build(Broken(), {})


@pytest.mark.parametrize("cfg", [5, ["asha"], ("asha",), b"asha"])
def test_other_forms_are_refused(fake_schedulers, cfg):
    with pytest.raises(TypeError) as info:
        build(cfg, {})
    assert str(info.value) == ("Tune scheduler must be a Ray scheduler instance, a scheduler name, "
                               "or a scheduler config dictionary.")


@pytest.mark.parametrize("cfg, message", [
    ("Random", "Unsupported Ray Tune scheduler: random"),
    ("", "Unsupported Ray Tune scheduler: "),
    ({"name": 3}, "Unsupported Ray Tune scheduler: 3"),
])
def test_unknown_names(fake_schedulers, cfg, message):
    with pytest.raises(ValueError) as info:
        build(cfg, {})
    assert str(info.value) == message


@pytest.mark.parametrize("name", ["asha", "hyperband"])
@pytest.mark.parametrize("epochs, message", [
    (0, "'trainer.epochs' must be > 0 to serve as the scheduler's max_t, got 0."),
    (-2.0, "'trainer.epochs' must be > 0 to serve as the scheduler's max_t, got -2.0."),
    (tune.choice([-1, 0]), "'trainer.epochs' must be > 0 to serve as the scheduler's max_t, got 0."),
])
def test_non_positive_epochs(fake_schedulers, name, epochs, message):
    with pytest.raises(ValueError) as info:
        build(name, {"trainer.epochs": epochs})
    assert str(info.value) == message


@pytest.mark.parametrize("epochs", [tune.randn(), tune.sample_from(lambda c: 3), tune.choice(["a", 3]),
                                    {"grid_search": []}, {"epochs": 3}])
def test_epochs_without_a_largest_value(fake_schedulers, epochs):
    with pytest.raises(ValueError, match=r"^Cannot derive the scheduler's max_t from the searched "
                                         r"'trainer.epochs' .*; set 'max_t' in the scheduler configuration\.$"):
        build(None, {"trainer.epochs": epochs})


def test_the_real_schedulers_take_the_keywords():
    a = build(None, {"trainer.epochs": 3})  # before the mend: grace_period 5 > max_t 3 failed
    assert type(a) is HS.ASHAScheduler and a._max_t == 3 and a._brackets[0]._rungs[-1][0] == 3
    assert a._metric is None and a._mode is None
    h = build("hyperband", {"trainer.epochs": tune.randint(1, 11)})
    assert type(h) is HS.HyperBandScheduler and h._max_t_attr == 10 and h._eta == 3
    m = build("median", {})
    assert type(m) is HS.MedianStoppingRule
    # the median rule keeps its own time attribute
    assert (m._time_attr, m._grace_period, m._min_samples_required, m._metric) == ("time_total_s", 5, 3, None)
    assert type(build("fifo", {})) is HS.FIFOScheduler
