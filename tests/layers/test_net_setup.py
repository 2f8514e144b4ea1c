"""Network preparation: order and presence rules on a network of small test layers."""
import inspect
import pickle
import sys

import pytest
import torch
from torch import nn

import qalixsdk.layers as layers
from qalixsdk.layers import net_setup
from qalixsdk.layers.SpikeStats import SpikeStats

ALL = ("reset", "apply_mismatch", "build_Q", "enable_metrics", "reset_metrics")


def recorder(name, log, answers):
    """A module class answering to the method names in `answers`, logging every call."""
    ns = {}
    for method in answers:
        def call(self, *args, _m=method):
            log.append((self.tag, _m) + args)
            return "ignored"
        ns[method] = call
    return type(name, (nn.Module,), ns)


def make(cls, tag, *children):
    m = cls()
    m.tag = tag
    for i, c in enumerate(children):
        m.add_module(str(i), c)
    return m


@pytest.fixture
def log():
    return []


@pytest.fixture
def net(log):
    Layer = recorder("Layer", log, ALL)             # like a hardware layer
    Synapse = recorder("Synapse", log, ("apply_mismatch", "build_Q"))
    Root = recorder("Root", log, ("build_Q",))
    shared = make(recorder("Shared", log, ("reset",)), "shared")
    block = make(nn.Module, "block", make(Synapse, "syn1"), make(Layer, "lay1", shared))
    return make(Root, "root", block, make(Synapse, "syn2"), make(Layer, "lay2", shared), nn.ReLU())


def test_order_within_and_across_modules(net, log):
    assert net_setup(net) is None
    assert log == [
        ("root", "build_Q"),
        ("syn1", "apply_mismatch"), ("syn1", "build_Q"),
        ("lay1", "reset"), ("lay1", "apply_mismatch"), ("lay1", "build_Q"),
        ("lay1", "enable_metrics", False), ("lay1", "reset_metrics"),
        ("shared", "reset"),                       # a shared submodule is visited once
        ("syn2", "apply_mismatch"), ("syn2", "build_Q"),
        ("lay2", "reset"), ("lay2", "apply_mismatch"), ("lay2", "build_Q"),
        ("lay2", "enable_metrics", False), ("lay2", "reset_metrics"),
    ]


@pytest.mark.parametrize("args, kwargs, enable_arg, resets", [
    ((), {}, False, True),
    ((True,), {}, True, True),
    ((), {"collect_metrics": 1}, 1, True),
    ((1, 0), {}, 1, False),
    ((), {"reset_metrics": 0}, False, False),
    ((), {"collect_metrics": "x", "reset_metrics": []}, "x", False),
])
def test_metric_arguments(log, args, kwargs, enable_arg, resets):
    layer = make(recorder("Layer", log, ALL), "l")
    net_setup(layer, *args, **kwargs)                # a layer alone is a network of one
    enabled = [c for c in log if c[1] == "enable_metrics"]
    assert len(enabled) == 1 and enabled[0][2] is enable_arg
    assert (("l", "reset_metrics") in log) is resets


def test_flag_is_tested_for_every_module(log):
    class Flag:
        calls = 0

        def __bool__(self):
            Flag.calls += 1
            return True

    net = make(nn.Module, "a", make(nn.Module, "b"), make(nn.Module, "c"))
    net_setup(net, False, Flag())
    assert Flag.calls == 3


def test_plain_modules_pass_unchanged():
    net = nn.Sequential(nn.Linear(2, 3), nn.ReLU())
    before = {k: v.clone() for k, v in net.state_dict().items()}
    assert net_setup(net) is None
    assert all(torch.equal(before[k], v) for k, v in net.state_dict().items())


def test_list_of_layers_raises_attribute_error_and_prepares_nothing(log):
    layer = make(recorder("Layer", log, ALL), "l")
    with pytest.raises(AttributeError):
        net_setup([layer])
    assert log == []


@pytest.mark.parametrize("modules", [5, lambda: 5])
def test_modules_that_cannot_be_called_or_iterated(modules):
    class Obj:
        pass

    obj = Obj()
    obj.modules = modules
    with pytest.raises(TypeError):
        net_setup(obj)


def test_any_object_with_modules_works(log):
    Layer = recorder("Layer", log, ("reset",))

    class Holder:
        def modules(self):
            return iter([make(Layer, "x"), make(Layer, "y")])

    net_setup(Holder())
    assert log == [("x", "reset"), ("y", "reset")]


def test_lookup_errors_and_call_errors(log):
    class Odd(nn.Module):
        @property
        def reset(self):
            raise AttributeError("absent after all")

        def build_Q(self):
            log.append(("odd", "build_Q"))

    class Broken(nn.Module):
        @property
        def apply_mismatch(self):
            raise RuntimeError("lookup failed")

    Layer = recorder("Layer", log, ALL)
    net = nn.Sequential(Odd(), make(Layer, "before"), Broken(), make(Layer, "after"))
    with pytest.raises(RuntimeError, match="lookup failed"):
        net_setup(net)
    assert ("odd", "build_Q") in log and ("before", "reset_metrics") in log
    assert not [c for c in log if c[0] == "after"]

    class NotCallable(nn.Module):
        reset = 5

    with pytest.raises(TypeError):
        net_setup(NotCallable())


def test_namespace_binds_the_function():
    assert layers.net_setup is net_setup
    assert pickle.loads(pickle.dumps(net_setup)) is net_setup
    assert callable(layers.net_setup)
    assert type(sys.modules["qalixsdk.layers.net_setup"]).__name__ == "module"
    assert str(inspect.signature(net_setup)) == "(obj, collect_metrics=False, reset_metrics=True)"
    with pytest.raises(TypeError):
        net_setup()
    with pytest.raises(TypeError):
        net_setup(nn.ReLU(), False, True, 1)
    mod = sys.modules["qalixsdk.layers.net_setup"]
    assert {n for n in vars(mod) if not n.startswith("__")} == {"net_setup"}


class Stat(SpikeStats, nn.Module):
    def __init__(self):
        nn.Module.__init__(self)
        SpikeStats.__init__(self)
        self.enable_metrics(False)


def feed(layer, ones):
    layer._update_metrics_nograd(torch.cat([torch.ones(ones), torch.zeros(10 - ones)]))


def test_statistics_through_net_setup():
    layer = Stat()
    net = nn.Sequential(layer)
    layer.enable_metrics(True)
    net_setup(net)                                   # default: switched off again
    assert layer._metrics_enabled is False
    feed(layer, 4)
    assert layer._spk_count.item() == 0

    net_setup(net, collect_metrics=True)             # on, counters cleared each pass
    feed(layer, 4)
    net_setup(net, collect_metrics=True)
    feed(layer, 3)
    assert (layer._spk_count.item(), layer._n_obs.item()) == (3, 10)

    net_setup(net, True, False)                      # keep counting across passes
    feed(layer, 5)
    assert (layer._spk_count.item(), layer._n_obs.item()) == (8, 20)
    assert layer.get_metrics()["spike_rate_running"].item() == pytest.approx(0.4)
