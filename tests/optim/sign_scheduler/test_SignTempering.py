"""SignTempering installation, schedule and walkers on small modules with a 2-D weight and a
quantization record; failed installations leave the network as it was."""
import inspect
import math
from types import SimpleNamespace

import pytest
import torch
import torch.nn as nn
from torch.nn.utils import parametrize

from sign_support import Net, Recurrent, Synapse
from qalixsdk.backend.rowblock_sign import RowBlockSignParam
from qalixsdk.layers.frontend import Z7v1Frontend, Z7v2Frontend
from qalixsdk.layers.lif import LIFSynapse
from qalixsdk.optim.sign_scheduler import SignTempering as module
from qalixsdk.optim.sign_scheduler.SignTempering import SignTempering


def sign_param(layer, name="weight"):
    return getattr(layer.parametrizations, name)[0]


def tempered(net):
    return [(n, m, w) for n, m, w, _ in SignTempering._iter_rowblock_params(net)]


class Foreign(nn.Module):
    """A parametrization of another class, with its own set_alpha."""

    def __init__(self):
        super().__init__()
        self.alphas = []

    def forward(self, w):
        return w

    def set_alpha(self, alpha):
        self.alphas.append((alpha, torch.is_grad_enabled()))


class Frontend2(Z7v2Frontend):
    pass


def frontend(cls):
    f = cls(4)
    f.weight = nn.Parameter(torch.randn(4, 3))
    f.qp = SimpleNamespace(w_max=0.9)
    return f


def test_module_contents():
    assert module.__doc__ is None and SignTempering.__doc__ is None
    assert SignTempering.__bases__ == (nn.Module,)
    assert module.RowBlockSignParam is RowBlockSignParam
    assert (module.Z7v1Frontend, module.Z7v2Frontend) == (Z7v1Frontend, Z7v2Frontend)
    assert module.parametrize is parametrize and module.OrderedDict.__name__ == "OrderedDict"
    assert str(inspect.signature(SignTempering)) == \
        "(net, total_epochs, alpha_start=0.5, alpha_end=10.0, save_hard=False)"
    assert isinstance(inspect.getattr_static(SignTempering, "alpha_schedule"), staticmethod)
    assert isinstance(inspect.getattr_static(SignTempering, "_iter_rowblock_params"), staticmethod)
    assert [f.hw_family for f in (Z7v1Frontend, Z7v2Frontend)] == ["z7v1", "z7v2"]
    assert Z7v1Frontend.hw_module_kind == Z7v2Frontend.hw_module_kind == "frontend"


def test_installation_on_a_synapse_and_recurrent_layer():
    net = Net(w_max=(0.7, 1.25))
    weight, rec = net.fc1.weight, net.rec.recurrent_weights
    t = SignTempering(net, total_epochs=5, alpha_start=0.8)
    assert (t.alpha_start, t.alpha_end, t.total_epochs, t.save_hard) == (0.8, 10.0, 5, False)
    assert list(t.state_dict()) == [] and list(t.children()) == []
    fc1, r = sign_param(net.fc1), sign_param(net.rec, "recurrent_weights")
    assert (fc1.n_blocks, fc1.max_abs, r.n_blocks, r.max_abs) == (2, 0.7, 4, 1.25)
    assert net.fc1.parametrizations.weight.original is weight
    assert net.rec.parametrizations.recurrent_weights.original is rec
    assert fc1.alpha.item() == r.alpha.item() == pytest.approx(0.8)
    ref = RowBlockSignParam(weight.detach(), max_abs=0.7, alpha_init=0.8)
    assert torch.equal(fc1.a, ref.a) and torch.equal(fc1.theta_m, ref.theta_m)
    assert tempered(net) == [("fc1", net.fc1, "weight"), ("rec", net.rec, "recurrent_weights")]
    items = list(SignTempering._iter_rowblock_params(net))
    assert items[0][3] is fc1 and items[1][3] is r
    assert t._state_dict_hook_handle is not None and t._load_state_dict_pre_hook_handle is not None


class Plain(nn.Module):
    """Modules that stay plain."""

    def __init__(self):
        super().__init__()
        self.ff = nn.Module()                                     # no weight at all
        self.f1, self.f2, self.f3 = frontend(Z7v1Frontend), frontend(Z7v2Frontend), frontend(Frontend2)
        self.shadow = Recurrent(6)                               # a 1-D weight shadows ...
        self.shadow.weight = nn.Parameter(torch.randn(6))          # ... a 2-D recurrent_weights
        self.none = Synapse(3, 3)
        del self.none.weight
        self.none.weight = None
        self.cube = Synapse(3, 3)
        self.cube.weight = nn.Parameter(torch.randn(2, 3, 3))


def test_modules_that_stay_plain():
    net = Plain()
    SignTempering(net, 3)
    assert not parametrize.is_parametrized(net) and tempered(net) == []
    assert not any(parametrize.is_parametrized(m) for m in net.modules())


def test_foreign_parametrization_is_skipped_but_reached_by_set_alpha():
    net = Net()
    foreign = Foreign()
    parametrize.register_parametrization(net.fc1, "weight", foreign)
    t = SignTempering(net, 5)
    assert len(net.fc1.parametrizations.weight) == 1
    assert tempered(net) == [("rec", net.rec, "recurrent_weights")]
    assert foreign.alphas == [(0.5, True)]
    t.step(net, 2)
    assert foreign.alphas[-1] == (pytest.approx(math.sqrt(20) / 2), False)
    SignTempering.set_alpha_all(net, 3)
    assert foreign.alphas[-1] == (3, True)


def test_single_synapse_and_empty_network():
    syn = Synapse(12, 4)
    SignTempering(syn, 4)
    items = list(SignTempering._iter_rowblock_params(syn))
    assert [i[:3] for i in items] == [("", syn, "weight")] and items[0][3].n_blocks == 3
    empty = nn.Sequential(nn.ReLU())
    before = {k: v.clone() for k, v in empty.state_dict().items()}
    t = SignTempering(empty, 4)
    t.step(empty, 3)
    SignTempering.set_alpha_all(empty, 2.0)
    assert tempered(empty) == [] and empty.state_dict().keys() == before.keys()


def test_walker_is_lazy():
    seen = []

    class Logged(nn.Module):
        def __init__(self):
            super().__init__()
            self.a, self.b, self.c = Synapse(4, 2), Synapse(4, 2), Synapse(4, 2)

        def named_modules(self, *args, **kwargs):
            for item in super().named_modules(*args, **kwargs):
                seen.append(item[0])
                yield item

    net = Logged()
    SignTempering(net, 3)
    seen.clear()
    walker = SignTempering._iter_rowblock_params(net)
    assert iter(walker) is walker and seen == []
    assert next(walker)[0] == "a" and seen == ["", "a"]
    assert [item[0] for item in walker] == ["b", "c"]
    with pytest.raises(StopIteration):
        next(walker)


def test_first_weight_name_wins():
    layer = Recurrent(10)
    layer.weight = nn.Parameter(torch.randn(10, 3))
    SignTempering(layer, 3)
    assert parametrize.is_parametrized(layer, "weight")
    assert not parametrize.is_parametrized(layer, "recurrent_weights")
    both = Recurrent(10)
    both.weight = nn.Parameter(torch.randn(10, 4))
    parametrize.register_parametrization(both, "recurrent_weights",
                                         RowBlockSignParam(both.recurrent_weights.detach().clone()))
    SignTempering(both, 3)
    assert [i[2] for i in SignTempering._iter_rowblock_params(both)] == ["weight", "recurrent_weights"]


# ---------------------------------------------------------------------- schedule

SCHEDULE = [
    # epoch, total_epochs, alpha_start, alpha_end, expected
    (0, 5, 0.5, 10.0, 0.5), (1, 5, 0.5, 10.0, 1.0573712634405641), (2, 5, 0.5, 10.0, 2.23606797749979),
    (3, 5, 0.5, 10.0, 4.728708045015879), (4, 5, 0.5, 10.0, 10.0), (9, 5, 0.5, 10.0, 10.0),
    (-3, 5, 0.5, 10.0, 0.5), (0.5, 5, 0.5, 10.0, 0.7271077167244768),
    (0, 2, 0.5, 10.0, 0.5), (1, 2, 0.5, 10.0, 10.0), (7, 2, 0.5, 10.0, 10.0),
    (float("nan"), 5, 0.5, 10.0, 0.5),
]


@pytest.mark.parametrize("epoch, total, start, end, expected", SCHEDULE)
def test_alpha_schedule(epoch, total, start, end, expected):
    assert SignTempering.alpha_schedule(epoch, total, start, end) == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("total", [1, 0, -3, 1.0])
def test_short_schedules_return_alpha_end_itself(total):
    end = 7
    out = SignTempering.alpha_schedule(3, total, 0.5, end)
    assert out is end and type(out) is int
    marker = object()
    assert SignTempering.alpha_schedule(0, total, None, marker) is marker


def test_schedule_errors():
    with pytest.raises(ZeroDivisionError):
        SignTempering.alpha_schedule(1, 5, 0, 10.0)
    with pytest.raises(ZeroDivisionError):
        SignTempering.alpha_schedule(1, 5, 0.0, 10.0)
    assert isinstance(SignTempering.alpha_schedule(2, 5, -0.5, 10.0), complex)
    net = Net()
    t = SignTempering(net, 5, alpha_start=0, alpha_end=10.0)   # construction does not schedule
    with pytest.raises(ZeroDivisionError):
        t.step(net, 1)
    assert sign_param(net.fc1).alpha.item() == 0.0
    opposite = Net()
    t = SignTempering(opposite, 5, alpha_start=-0.5, alpha_end=10.0)
    with pytest.raises(TypeError):
        t.step(opposite, 2)
    assert sign_param(opposite.fc1).alpha.item() == -0.5
    t.step(opposite, 4)
    assert sign_param(opposite.rec, "recurrent_weights").alpha.item() == pytest.approx(10.0)
    t.step(opposite, 0)
    assert sign_param(opposite.fc1).alpha.item() == -0.5


def alphas(net):
    return [p.alpha.item() for *_, p in SignTempering._iter_rowblock_params(net)]


def test_step_follows_the_schedule():
    net = Net()
    t = SignTempering(net, 5)
    got = []
    for epoch in range(1, 6):                      # epochs numbered from 1
        t.step(net, epoch)
        got.append(alphas(net))
    expected = [1.0573712634405641, 2.23606797749979, 4.728708045015879, 10.0, 10.0]
    assert got == [[pytest.approx(e, rel=1e-6)] * 2 for e in expected]
    t.alpha_end = 40.0                              # read anew at every step
    t.step(net, 4)
    assert alphas(net) == [pytest.approx(40.0)] * 2
    other = Net()
    SignTempering(other, 5)
    t.step(other, 2)                               # the network passed is the one changed
    assert alphas(other) == [pytest.approx(math.sqrt(40 / 0.5) * 0.5)] * 2
    assert alphas(net) == [pytest.approx(40.0)] * 2
    assert t.step(net, 0) is None


def test_second_tempering():
    net = Net()
    first = SignTempering(net, 5, alpha_start=0.5)
    first.step(net, 4)
    params = [p for *_, p in SignTempering._iter_rowblock_params(net)]
    second = SignTempering(net, 5, alpha_start=2.0)
    assert [p for *_, p in SignTempering._iter_rowblock_params(net)] == params
    assert all(len(getattr(m.parametrizations, w)) == 1 for _, m, w in tempered(net))
    assert alphas(net) == [2.0, 2.0]
    assert len(net._state_dict_hooks) == 2 and len(net._load_state_dict_pre_hooks) == 2
    assert second._state_dict_hook_handle.id != first._state_dict_hook_handle.id


# ---------------------------------------------------------------------- training flags


def modes(net):
    return {name: m.training for name, m in net.named_modules()}


@pytest.mark.parametrize("training", [True, False])
def test_training_flags_are_restored(training):
    net = nn.Sequential(Net(), Synapse(16, 4))
    net.train(training)
    net[0].rec.eval()                                # frozen in evaluation mode
    before = modes(net)
    SignTempering(net, 3)
    after = modes(net)
    assert {k: after[k] for k in before} == before
    for name, layer in [("0.fc1", net[0].fc1), ("0.rec", net[0].rec), ("1", net[1])]:
        for sub in layer.parametrizations.modules():
            assert sub.training == before[name]


# ---------------------------------------------------------------------- failed construction


def snapshot(net):
    return {
        "classes": [type(m) for m in net.modules()],
        "params": [(n, p) for n, p in net.named_parameters()],
        "values": {n: p.detach().clone() for n, p in net.named_parameters()},
        "modes": modes(net),
        "hooks": (len(net._state_dict_hooks), len(net._load_state_dict_pre_hooks)),
        "keys": list(net.state_dict()),
    }


def same(a, b):
    return (a["classes"] == b["classes"] and a["modes"] == b["modes"] and a["hooks"] == b["hooks"]
            and a["keys"] == b["keys"] and len(a["params"]) == len(b["params"])
            and all(n1 == n2 and p1 is p2 for (n1, p1), (n2, p2) in zip(a["params"], b["params"]))
            and all(torch.equal(a["values"][k], b["values"][k]) for k in a["values"]))


class PlainTensor(nn.Module):
    def __init__(self):
        super().__init__()
        self.weight = torch.randn(4, 4)      # neither a parameter nor a buffer
        self.qp = SimpleNamespace(w_max=0.9)


def broken(kind):
    """A network whose installation fails after it has parametrized fc1 (and, for the last
    kind, every weight)."""
    net = nn.Sequential()
    net.add_module("head", Net())
    if kind == "linear":
        net.add_module("bad", nn.Linear(4, 3))
    elif kind == "lif":
        net.add_module("bad", LIFSynapse(4, 3))
    elif kind == "no w_max":
        net.add_module("bad", Synapse(4, 3))
        net.bad.qp = SimpleNamespace()
    elif kind == "plain tensor":
        net.add_module("bad", PlainTensor())
    elif kind == "set_alpha":
        bad = Synapse(4, 3)
        parametrize.register_parametrization(bad, "weight", nn.Identity())
        net.add_module("bad", bad)
    net.add_module("tail", Synapse(6, 2))
    net.train()
    net.head.rec.eval()
    return net


@pytest.mark.parametrize("kind, error, text", [
    ("linear", AttributeError, "qp"),
    ("lif", AttributeError, "qp"),
    ("no w_max", AttributeError, "w_max"),
    ("plain tensor", ValueError, "does not have a parameter"),
    ("set_alpha", AttributeError, "set_alpha"),
])
def test_failed_construction_leaves_the_network_as_it_was(kind, error, text):
    net = broken(kind)
    before = snapshot(net)
    with pytest.raises(error, match=text):
        SignTempering(net, 5)
    assert same(before, snapshot(net))
    assert tempered(net) == []
    SignTempering(net.head, 5)                      # a sound part still tempers
    assert [n for n, *_ in tempered(net.head)] == ["fc1", "rec"]
