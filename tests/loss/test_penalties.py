"""Firing-rate target, weight-magnitude and balanced population penalties."""
import inspect
import subprocess
import sys
from typing import Sequence, Union

import pytest
import torch
from torch import nn
from torch.nn.utils import parametrize

from qalixsdk.loss.activity import activity_rate
from qalixsdk.loss.activity.activity_rate import activity_rate_target_mse_loss as rate_loss
from qalixsdk.loss.population.population_objective import balanced_population_mse
from qalixsdk.loss.weights.magnitude import weight_magnitude_loss

P = inspect.Parameter


def kinds(fn):
    return [(p.name, p.kind, p.default, p.annotation) for p in inspect.signature(fn).parameters.values()]


def test_signatures():
    assert kinds(rate_loss) == [
        ("spikes_list", P.POSITIONAL_OR_KEYWORD, P.empty, P.empty),
        ("offsets", P.KEYWORD_ONLY, P.empty, P.empty),
        ("multipliers", P.KEYWORD_ONLY, P.empty, P.empty)]
    assert inspect.signature(rate_loss).return_annotation is P.empty
    assert kinds(weight_magnitude_loss) == [
        ("model", P.POSITIONAL_OR_KEYWORD, P.empty, nn.Module),
        ("limit", P.POSITIONAL_OR_KEYWORD, 0.9, float)]
    assert inspect.signature(weight_magnitude_loss).return_annotation is torch.Tensor
    assert weight_magnitude_loss.__doc__ == (
        "Penalize weight magnitudes that exceed `limit` (size invariant).\nReturns a scalar tensor.")
    names = ["spk", "targets", "num_classes", "neurons_per_class", "correct_rate", "incorrect_rate"]
    assert kinds(balanced_population_mse) == [
        (n, P.POSITIONAL_OR_KEYWORD if i < 2 else P.KEYWORD_ONLY, P.empty, P.empty)
        for i, n in enumerate(names)]
    assert activity_rate.SpikeLike == Union[torch.Tensor, Sequence[torch.Tensor]]


# ------------------------------------------------------------------ firing-rate target

def spikes(shape, n_spikes, dtype=torch.float32):
    s = torch.zeros(shape, dtype=dtype)
    s.view(-1)[:n_spikes] = 1
    return s


def test_rate_worked_examples():
    assert rate_loss([spikes((2, 4, 5), 8)], offsets=[0.1], multipliers=[2]).item() == pytest.approx(0.04)
    layers = [spikes((2, 5, 2), 6), spikes((4, 5, 1), 1)]  # rates 0.3 and 0.05
    out = rate_loss(layers, offsets=[0.1, 0.1], multipliers=[1, 10])
    assert out.item() == pytest.approx(0.29) and out.dtype == torch.float32 and out.dim() == 0


def test_rate_reference_and_gradient():
    torch.manual_seed(0)
    layers = [torch.rand(3, 7, 4, requires_grad=True), torch.rand(3, 5, requires_grad=True)]
    offsets, mults = (0.2, torch.tensor(0.4)), ["3", -0.5]
    out = rate_loss(iter(layers), offsets=offsets, multipliers=mults)  # a generator, strings
    ref = sum(((s.mean(1).mean() - float(o)) * float(m)) ** 2
              for s, o, m in zip(layers, offsets, mults))
    assert torch.allclose(out, ref)
    out.backward()
    for s, o, m in zip(layers, offsets, mults):
        expected = 2 * float(m) ** 2 * (s.mean() - float(o)) / s.numel()
        assert torch.allclose(s.grad, expected.expand_as(s))


def test_rate_multipliers():
    layer = [spikes((2, 4, 5), 8)]
    base = rate_loss(layer, offsets=[0.1], multipliers=[1]).item()
    assert rate_loss(layer, offsets=[0.1], multipliers=[0]).item() == 0
    assert rate_loss(layer, offsets=[0.1], multipliers=[-1]).item() == base
    assert rate_loss(layer, offsets=[0.1], multipliers=[2]).item() == pytest.approx(4 * base)


def test_rate_empty_gives_cpu_zero():
    out = rate_loss([], offsets=[], multipliers=[])
    assert out.device.type == "cpu" and out.dim() == 0 and out.item() == 0
    assert not out.requires_grad and out.dtype == torch.get_default_dtype()


def test_rate_bare_tensor_is_one_layer_per_slice():
    t = torch.rand(3, 4, 6)
    out = rate_loss(t, offsets=[0.1, 0.2, 0.3], multipliers=[1, 1, 1])
    ref = sum((s.mean(1).mean() - o) ** 2 for s, o in zip(t, [0.1, 0.2, 0.3]))
    assert torch.allclose(out, ref)
    with pytest.raises(ValueError, match=r"len\(offsets\)=1 but got 3 spike tensors"):
        rate_loss(t, offsets=[0.1], multipliers=[1])


@pytest.mark.parametrize("dtype", [torch.float16, torch.bool, torch.float64, torch.int64])
def test_rate_dtypes(dtype):
    s = spikes((2, 4, 5), 8)
    out = rate_loss([s.to(dtype)], offsets=[0.1], multipliers=[2])
    assert out.dtype == torch.float32
    assert out.item() == rate_loss([s], offsets=[0.1], multipliers=[2]).item()


@pytest.mark.filterwarnings("ignore:Converting a tensor with requires_grad=True")
def test_rate_offsets_carry_no_gradient():
    s = torch.rand(2, 3, 4, requires_grad=True)
    off = torch.tensor([0.1], requires_grad=True)
    rate_loss([s], offsets=off, multipliers=torch.tensor([2.0])).backward()
    assert off.grad is None and s.grad is not None


def test_rate_on_the_spikes_device():
    out = rate_loss([torch.empty(2, 3, 4, device="meta")], offsets=[0.1], multipliers=[1])
    assert out.device.type == "meta" and out.dtype == torch.float32


@pytest.mark.parametrize("kwargs, error, text", [
    ({"spikes_list": [], "offsets": [0.1, 0.2], "multipliers": [1, 2]}, ValueError,
     "activity_rate_target_mse_loss: len(offsets)=2 but got 0 spike tensors. Expected one offset per layer."),
    ({"spikes_list": [torch.ones(1, 2)], "offsets": [0.1], "multipliers": []}, ValueError,
     "activity_rate_target_mse_loss: len(multipliers)=0 but got 1 spike tensors. Expected one multiplier per layer."),
    ({"spikes_list": [torch.ones(1, 2)], "offsets": [], "multipliers": []}, ValueError,
     "activity_rate_target_mse_loss: len(offsets)=0 but got 1 spike tensors. Expected one offset per layer."),
    ({"spikes_list": [], "multipliers": []}, TypeError,
     "activity_rate_target_mse_loss() missing 1 required keyword-only argument: 'offsets'"),
    ({"spikes_list": [torch.ones(1, 2)], "offsets": 0.1, "multipliers": [1]}, TypeError,
     "object of type 'float' has no len()"),
])
def test_rate_argument_errors(kwargs, error, text):
    with pytest.raises(error) as info:
        rate_loss(**kwargs)
    assert str(info.value) == text


@pytest.mark.parametrize("layers, offsets, error", [
    ([torch.ones(4)], [0.1], IndexError),           # no dimension 1
    ([[1.0, 0.0]], [0.1], AttributeError),          # not a tensor
    ([torch.ones(2, 2)], [torch.ones(2)], (ValueError, RuntimeError, TypeError)),  # multi-element offset
    ([torch.ones(2, 2)], [None], TypeError),
])
def test_rate_layer_errors(layers, offsets, error):
    with pytest.raises(error):
        rate_loss(layers, offsets=offsets, multipliers=[1])


def test_rate_offsets_are_keyword_only():
    with pytest.raises(TypeError, match="takes 1 positional argument but 3 were given"):
        rate_loss([], [], [])


# ------------------------------------------------------------------ weight magnitude

class Holder(nn.Module):
    def __init__(self, weight=None, recurrent=None):
        super().__init__()
        self.weight = weight
        if recurrent is not None:
            self.recurrent_weights = recurrent


def test_magnitude_worked_examples():
    m = Holder(nn.Parameter(torch.tensor([2.0, 0.5, -1.0, 0.0])))
    assert weight_magnitude_loss(m).item() == pytest.approx(0.305)
    net = nn.Sequential(Holder(torch.full((10,), 0.5)), Holder(torch.tensor([1.4, -1.4])))
    assert weight_magnitude_loss(net).item() == pytest.approx(0.5 / 12)


def test_magnitude_reference_and_gradient():
    torch.manual_seed(1)
    net = nn.Sequential(nn.Linear(6, 5), nn.ReLU(), Holder(torch.randn(3, 3), torch.randn(4, 4) * 2))
    net[2].weight.requires_grad_(True)
    ws = [net[0].weight, net[0].bias, net[2].weight, net[2].recurrent_weights]
    ws = [net[0].weight, net[2].weight, net[2].recurrent_weights]
    out = weight_magnitude_loss(net, limit=0.3)
    ref = sum((torch.relu(w.abs() - 0.3) ** 2).sum() for w in ws) / sum(w.numel() for w in ws)
    assert torch.allclose(out, ref)
    out.backward()
    w = net[0].weight
    expected = 2 * torch.relu(w.abs() - 0.3) * w.sign() / sum(w.numel() for w in ws)
    assert torch.allclose(w.grad, expected)


@pytest.mark.parametrize("limit, f", [(0, lambda w: w ** 2), (-0.5, lambda w: (w.abs() + 0.5) ** 2),
                                      (torch.tensor([1]), lambda w: torch.relu(w.abs() - 1) ** 2)])
def test_magnitude_limits(limit, f):
    w = torch.tensor([2.0, -0.25, 0.0, 1.5])
    assert torch.allclose(weight_magnitude_loss(Holder(w), limit), f(w).mean())


def test_magnitude_no_tensor_gives_cpu_zero():
    for model in (nn.ReLU(), Holder(None), Holder([1.0, 2.0])):
        out = weight_magnitude_loss(model)
        assert out.device.type == "cpu" and out.dim() == 0 and out.item() == 0
        assert not out.requires_grad
    assert weight_magnitude_loss(nn.ReLU().to("meta")).device.type == "cpu"


def test_magnitude_within_limit_is_a_connected_zero():
    w = nn.Parameter(torch.tensor([0.5, -0.9, 0.1]))
    out = weight_magnitude_loss(Holder(w))
    assert out.item() == 0 and out.requires_grad
    out.backward()
    assert torch.equal(w.grad, torch.zeros(3))
    meta = weight_magnitude_loss(nn.Linear(3, 2).to("meta"))
    assert meta.device.type == "meta"


def test_magnitude_only_empty_tensors():
    out = weight_magnitude_loss(Holder(torch.empty(0)))
    assert out.item() == 0 and out.dim() == 0


def test_magnitude_examined_tensors():
    w, r = torch.tensor([2.0]), torch.tensor([0.0, 0.0, 3.0])
    both = weight_magnitude_loss(Holder(w, r), 1.0)
    assert both.item() == pytest.approx((1 + 4) / 4)
    shared = Holder(w)
    tied = nn.Sequential(shared, Holder(w), shared)  # a module object counts once
    assert weight_magnitude_loss(tied, 1.0).item() == pytest.approx(1.0)
    lin = nn.Linear(2, 2)
    parametrize.register_parametrization(lin, "weight", _Scale())
    lin.weight = torch.tensor([[2.0, 0.0], [0.0, 0.0]])  # stored 1.0, seen 2.0
    assert weight_magnitude_loss(lin, 1.0).item() == pytest.approx(0.25)


class _Scale(nn.Module):
    def forward(self, w):
        return 2 * w

    def right_inverse(self, w):
        return w / 2


def test_magnitude_lookup_errors():
    class Raising(nn.Module):
        @property
        def weight(self):
            raise RuntimeError("broken parametrization")

    class Missing(nn.Module):
        @property
        def weight(self):
            raise AttributeError("absent")

    with pytest.raises(RuntimeError, match="broken parametrization"):
        weight_magnitude_loss(nn.Sequential(Raising()))
    assert weight_magnitude_loss(Missing()).device.type == "cpu"
    with pytest.raises(AttributeError):
        weight_magnitude_loss(object())


@pytest.mark.parametrize("call", [
    lambda: weight_magnitude_loss(nn.Linear(2, 2), "0.9"),
    lambda: weight_magnitude_loss(nn.Linear(2, 2), None),
    lambda: weight_magnitude_loss(object(), "0.9"),  # before any work
    lambda: weight_magnitude_loss(),
    lambda: weight_magnitude_loss(nn.Linear(2, 2), 0.9, 1),
])
def test_magnitude_argument_errors(call):
    with pytest.raises(TypeError):
        call()


# ------------------------------------------------------------------ balanced population

SETTINGS = dict(num_classes=2, neurons_per_class=2, correct_rate=0.5, incorrect_rate=0.1)


def counts_as_spikes(counts, T=10):
    """A [B, T, O] 0/1 tensor whose sums over time are `counts`."""
    counts = torch.as_tensor(counts)
    t = torch.arange(T).view(1, T, 1)
    return (t < counts.unsqueeze(1)).float()


def population_reference(spk, targets, num_classes, neurons_per_class, correct_rate, incorrect_rate):
    B, T, O = spk.shape
    counts = spk.sum(1)
    target = torch.full_like(counts, incorrect_rate * T)
    for b in range(B):
        c = int(targets[b])
        if 0 <= c < num_classes:
            target[b, c * neurons_per_class:(c + 1) * neurons_per_class] = correct_rate * T
    return ((counts - target) ** 2).mean()


def test_population_worked_example():
    spk = counts_as_spikes([[1, 0, 4, 6]])
    assert balanced_population_mse(spk, torch.tensor([1]), **SETTINGS).item() == pytest.approx(0.75)


@pytest.mark.parametrize("targets", [
    torch.tensor([0, 1, 1, 0]),
    torch.tensor([1, 1, 1, 1]),       # class 0 absent
    torch.tensor([-1, 2, 0, 1]),      # labels outside the classes keep incorrect_rate
    torch.tensor([0.0, 1.0, 1.0, 0.0]),
])
def test_population_against_reference(targets):
    torch.manual_seed(2)
    spk = (torch.rand(4, 10, 4) < 0.3).float().requires_grad_(True)
    out = balanced_population_mse(spk, targets, **SETTINGS)
    ref = population_reference(spk, targets, **SETTINGS)
    assert torch.allclose(out, ref)
    out.backward()
    assert spk.grad is not None and spk.grad.shape == spk.shape


def test_population_zero_rates():
    spk = counts_as_spikes([[1, 0, 4, 6], [2, 2, 0, 0]])
    settings = dict(SETTINGS, correct_rate=0, incorrect_rate=0)
    out = balanced_population_mse(spk, torch.tensor([0, 1]), **settings)
    assert out.item() == pytest.approx((1 + 16 + 36 + 4 + 4) / 8)


def test_population_tiling_assertion():
    with pytest.raises(AssertionError) as info:
        balanced_population_mse(torch.zeros(1, 3, 5), torch.tensor([0]), **SETTINGS)
    assert str(info.value) == "Output neurons must tile classes evenly"


def test_population_without_assertions():
    script = (
        "import torch\n"
        "from qalixsdk.loss.population.population_objective import balanced_population_mse as f\n"
        "s = dict(num_classes=2, neurons_per_class=2, correct_rate=0.5, incorrect_rate=0.1)\n"
        "wide = torch.zeros(1, 10, 5)\n"
        "print(f(wide, torch.tensor([1]), **s).item())\n"          # neuron 4 keeps 1.0
        "narrow = torch.zeros(1, 10, 3)\n"
        "print(f(narrow, torch.tensor([1]), **s).item())\n"        # class 1 cut to one neuron
        "print(f(torch.zeros(1, 10, 1), torch.tensor([1]), **s).item())\n"  # block beyond O
    )
    out = subprocess.run([sys.executable, "-O", "-c", script], capture_output=True, text=True,
                         check=True)
    values = [float(v) for v in out.stdout.split()]
    assert values == pytest.approx([(1 + 1 + 25 + 25 + 1) / 5, (1 + 1 + 25) / 3, 1.0])


@pytest.mark.parametrize("spk, targets, settings, error", [
    (torch.zeros(2, 4), torch.tensor([0, 1]), SETTINGS, ValueError),
    (torch.zeros(1, 2, 4, 1), torch.tensor([0]), SETTINGS, ValueError),
    (torch.zeros(1, 2, 4), torch.tensor([0]), dict(SETTINGS, num_classes=2.0), TypeError),
    (torch.zeros(1, 2, 4), [0], SETTINGS, AttributeError),
    (torch.zeros(2, 2, 4), torch.tensor([0, 1, 1]), SETTINGS, IndexError),
])
def test_population_errors(spk, targets, settings, error):
    with pytest.raises(error):
        balanced_population_mse(spk, targets, **settings)


def balanced_population_mse_like(spk, targets, *, num_classes, neurons_per_class, correct_rate,
                                 incorrect_rate):
    pass


@pytest.mark.parametrize("args, kwargs", [
    ((torch.zeros(1, 2, 4), torch.tensor([0]), 2), SETTINGS),
    ((torch.zeros(1, 2, 4),), SETTINGS),
    ((torch.zeros(1, 2, 4), torch.tensor([0])), dict(SETTINGS, extra=1)),
    ((torch.zeros(1, 2, 4), torch.tensor([0])), {"num_classes": 2}),
])
def test_population_binding_errors_as_python(args, kwargs):
    """Wrong calls fail with the interpreter's own texts for the same signature."""
    with pytest.raises(TypeError) as ours:
        balanced_population_mse(*args, **kwargs)
    with pytest.raises(TypeError) as python:
        balanced_population_mse_like(*args, **kwargs)
    assert str(ours.value) == str(python.value).replace("balanced_population_mse_like", "balanced_population_mse")


def test_population_unpack_message():
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 3, got 2\)"):
        balanced_population_mse(torch.zeros(2, 4), torch.tensor([0, 1]), **SETTINGS)
