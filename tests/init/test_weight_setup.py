"""Initialiser specifications and the hardware-aware weight initialiser."""
import collections
import inspect
import typing
from types import SimpleNamespace

import pytest
import torch
from torch import nn

from qalixsdk.init import hardware, weight_setup
from qalixsdk.init.hardware import init_weights
from qalixsdk.init.weight_setup import InitSpec, _apply_init


class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, t, *args, **kwargs):
        self.calls.append((t, args, kwargs))
        t.fill_(7.0)
        return "ignored"


Named2 = collections.namedtuple("Named2", "fn kwargs")


@pytest.mark.parametrize("make_spec, args, kwargs", [
    (lambda f: f, (), {}),
    (lambda f: (f, {}), (), {}),
    (lambda f: (f, (), {}), (), {}),
    (lambda f: (f, {"gain": 2, "mode": "x"}), (), {"gain": 2, "mode": "x"}),
    (lambda f: (f, (1, 2), {"k": 3}), (1, 2), {"k": 3}),
    (lambda f: Named2(f, {"a": 1}), (), {"a": 1}),
    (lambda f: (f, collections.OrderedDict(b=2)), (), {"b": 2}),
])
def test_apply_init_forms(make_spec, args, kwargs):
    f = Recorder()
    t = torch.zeros(2, 2)
    assert _apply_init(t, make_spec(f)) is None
    assert len(f.calls) == 1
    got_t, got_args, got_kwargs = f.calls[0]
    assert got_t is t and got_args == args and got_kwargs == kwargs
    assert torch.all(t == 7.0)


def test_apply_init_with_a_torch_initialiser():
    torch.manual_seed(3)
    t = torch.zeros(40, 30)
    assert _apply_init(t, nn.init.xavier_uniform_) is None
    bound = (6 / 70) ** 0.5
    assert t.abs().max() <= bound and t.std() > bound / 3
    _apply_init(t, (nn.init.constant_, {"val": 0.5}))
    assert torch.all(t == 0.5)
    _apply_init(t, (nn.init.uniform_, (2.0, 3.0), {}))
    assert t.min() >= 2.0 and t.max() <= 3.0


F = Recorder()


@pytest.mark.parametrize("spec", [
    None, [F, {}], (F, (1, 2)), (F, {}, {}), (F, [1, 2], {}), (F,), (F, (), {}, {}),
    ("not callable", {}), (F, {}.items()), 3,
])
def test_apply_init_refusals(spec):
    t = torch.zeros(2)
    with pytest.raises(TypeError) as info:
        _apply_init(t, spec)
    assert str(info.value) == ("init must be a callable, (callable, kwargs_dict), "
                               "or (callable, args_tuple, kwargs_dict)")
    assert torch.all(t == 0)


def test_apply_init_callable_first_and_no_result_used():
    class CallableTuple(tuple):
        def __call__(self, t):
            t.fill_(1.0)

    t = torch.zeros(2)
    _apply_init(t, CallableTuple((5, 6, 7)))
    assert torch.all(t == 1.0)
    _apply_init(t, lambda x: torch.full_like(x, 9.0))      # returns a new tensor: t unchanged
    assert torch.all(t == 1.0)


def test_apply_init_errors_of_the_initialiser_propagate():
    with pytest.raises(TypeError):
        _apply_init(torch.zeros(2, 2), (nn.init.xavier_uniform_, {"nonsense": 1}))
    with pytest.raises(TypeError, match="keywords must be strings"):
        _apply_init(torch.zeros(2), (Recorder(), {1: 2}))


def test_weight_setup_module():
    assert str(inspect.signature(_apply_init)) == "(t, init)"
    assert _apply_init.__doc__ == ("Supports:\n    - init(tensor)\n    - (init_fn, kwargs)\n"
                                   "    - (init_fn, args, kwargs)")
    assert typing.get_origin(InitSpec) is typing.Union
    callable_form, pair, triple = typing.get_args(InitSpec)
    assert callable_form == typing.Callable[[torch.Tensor], torch.Tensor]
    assert pair == typing.Tuple[typing.Callable[..., torch.Tensor], typing.Dict[str, typing.Any]]
    assert triple == typing.Tuple[typing.Callable[..., torch.Tensor], typing.Tuple[typing.Any, ...],
                                  typing.Dict[str, typing.Any]]
    assert {n for n in vars(weight_setup) if not n.startswith("__")} == {"InitSpec", "_apply_init"}
    assert hardware.InitSpec is InitSpec and hardware._apply_init is _apply_init
    assert str(inspect.signature(init_weights)) == "(layer, init, lif_threshold=1.0)"


# ------------------------------------------------------------------ init_weights

class HwLayer(nn.Module):
    def __init__(self, hwp, dsp, shape=(4, 3), attr="weight"):
        super().__init__()
        self.hwp, self.dsp = hwp, dsp
        setattr(self, attr, nn.Parameter(torch.empty(*shape)))


def reference(draw, hwp, dsp, threshold):
    return (hwp.C * draw * (hwp.vt / threshold) - dsp.b) / dsp.m


def drawn(init, shape, seed=11):
    torch.manual_seed(seed)
    t = torch.zeros(shape)
    _apply_init(t, init)
    return t


@pytest.mark.parametrize("threshold, scale", [
    (1.0, [20.4 / 22.3] * 3),
    (2, [10.2 / 22.3] * 3),
    (True, [20.4 / 22.3] * 3),
    (torch.tensor(0.5, dtype=torch.float64), [40.8 / 22.3] * 3),
    (torch.tensor([0.5, 2.0, 1.0]), [1.8295964, 0.4573991, 0.9147982]),
    (nn.Parameter(torch.tensor([1.0, 1.0, 4.0])), [0.9147982, 0.9147982, 0.2286996]),
])
def test_z7v1_scaling(z7v1, threshold, scale):
    hwp, dsp = z7v1
    layer = HwLayer(hwp, dsp)
    torch.manual_seed(11)
    init_weights(layer, nn.init.xavier_uniform_, threshold)
    draw = drawn(nn.init.xavier_uniform_, (4, 3))
    torch.testing.assert_close(layer.weight.detach(), draw * torch.tensor(scale), rtol=1e-6, atol=0)


def test_default_threshold_and_keywords(z7v1):
    layer = HwLayer(*z7v1)
    torch.manual_seed(11)
    init_weights(layer=layer, init=nn.init.xavier_uniform_)
    draw = drawn(nn.init.xavier_uniform_, (4, 3))
    assert torch.equal(layer.weight.detach(), reference(draw, *z7v1, torch.tensor(1.0)))
    assert layer.weight.detach().abs().max() <= (6 / 7) ** 0.5 * 20.4 / 22.3 + 1e-6


def test_z7v2_records_of_plain_numbers():
    hwp = SimpleNamespace(C=3.0, vt=0.25)
    dsp = SimpleNamespace(m=2.0, b=0.1)
    try:
        from qalixsdk.backend.Z8 import consts as z8
        hwp, dsp = z8.HWParams(), z8.SynapticParams()
    except ImportError:
        pass
    layer = HwLayer(hwp, dsp, shape=(5, 6), attr="recurrent_weights")
    init_weights(layer, (nn.init.constant_, {"val": 0.3}), torch.full((6,), 0.8))
    expected = (hwp.C * torch.full((5, 6), 0.3) * (hwp.vt / torch.full((6,), 0.8)) - dsp.b) / dsp.m
    torch.testing.assert_close(layer.recurrent_weights.detach(), expected)


def test_parameter_keeps_its_identity(z7v1):
    layer = HwLayer(*z7v1)
    p = layer.weight
    opt = torch.optim.SGD(layer.parameters(), lr=0.1)
    init_weights(layer, nn.init.ones_)
    assert layer.weight is p and opt.param_groups[0]["params"][0] is p
    assert p.requires_grad and p.grad is None and p.dtype == torch.float32 and p.is_leaf


def test_weight_wins_over_recurrent_weights(z7v1):
    layer = HwLayer(*z7v1)
    layer.recurrent_weights = nn.Parameter(torch.zeros(3, 3))
    init_weights(layer, nn.init.ones_)
    assert torch.all(layer.recurrent_weights == 0) and torch.all(layer.weight != 0)


@pytest.mark.parametrize("threshold, exc, text", [
    (torch.ones(4), ValueError, "lif_threshold must be a scalar or 1D tensor of length 3, got shape (4,)"),
    (torch.ones(1, 3), ValueError, "lif_threshold must be a scalar or 1D tensor of length 3, got shape (1, 3)"),
    ([1.0, 1.0, 1.0], TypeError, "lif_threshold must be a float, int, or torch.Tensor"),
    (None, TypeError, "lif_threshold must be a float, int, or torch.Tensor"),
    ("1.0", TypeError, "lif_threshold must be a float, int, or torch.Tensor"),
])
def test_threshold_refusals(z7v1, threshold, exc, text):
    layer = HwLayer(*z7v1)
    nn.init.constant_(layer.weight, 5.0)
    with pytest.raises(exc) as info:
        init_weights(layer, nn.init.ones_, threshold)
    assert str(info.value) == text and info.value.__cause__ is None
    assert torch.all(layer.weight == 5.0)


def failing_initialiser(t):
    t.fill_(1.0)
    raise ArithmeticError("half done")


@pytest.mark.parametrize("init, cause", [
    ([nn.init.ones_, {}], TypeError),
    ((nn.init.ones_, (1,)), TypeError),
    (failing_initialiser, ArithmeticError),
    ((nn.init.constant_, {"nope": 1}), TypeError),
])
def test_bad_init_spec(z7v1, init, cause):
    layer = HwLayer(*z7v1)
    nn.init.constant_(layer.weight, 5.0)
    with pytest.raises(ValueError) as info:
        init_weights(layer, init)
    assert str(info.value) == "Provided init spec is not a valid torch initializer call"
    assert isinstance(info.value.__cause__, cause)
    assert torch.all(layer.weight == 5.0)


def test_interrupts_are_not_wrapped(z7v1):
    def interrupt(t):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        init_weights(HwLayer(*z7v1), interrupt)


def test_layer_without_a_matrix(z7v1):
    class NoMatrix(nn.Module):
        pass

    with pytest.raises(KeyError) as info:
        init_weights(NoMatrix(), nn.init.ones_, "bad threshold too")
    assert info.value.args[0] == ("init_weights must receive in input a layer class with either "
                                  "'weight' or 'recurrent_weights' parameter")


def test_missing_records_fail_with_the_lookup_error(z7v1):
    layer = HwLayer(*z7v1)
    del layer.dsp
    nn.init.constant_(layer.weight, 5.0)
    with pytest.raises(AttributeError):
        init_weights(layer, nn.init.ones_)
    assert torch.all(layer.weight == 5.0)


def test_zero_threshold_is_not_checked(z7v1):
    layer = HwLayer(*z7v1)
    init_weights(layer, (nn.init.constant_, {"val": 1.0}), 0.0)
    assert torch.all(torch.isinf(layer.weight))
    init_weights(layer, nn.init.zeros_, 0.0)
    assert torch.all(torch.isnan(layer.weight))
