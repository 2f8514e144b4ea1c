"""Row-block sign coherence of weights: the scorer of one tensor and the collector over a
model's parametrized weights."""
import inspect
import math

import pytest
import torch
from torch import nn
from torch.nn.utils import parametrize

from hpo_support import HS

score = HS._row_block_sign_coherence_pct
collect = HS._collect_sign_topology_metrics


def reference(w, block_size=5, eps=1e-12):
    """The score block by block, as plain PyTorch."""
    if w.dim() != 2:
        return 0.0
    coherent = torch.zeros((), dtype=w.dtype)
    total = torch.zeros((), dtype=w.dtype)
    for start in range(0, w.shape[0], block_size):
        block = w[start:start + block_size]
        side = torch.where(block.sum(0) >= 0, 1.0, -1.0).to(block.dtype).expand_as(block)
        coherent = coherent + (block.abs() * (torch.sign(block) == side)).sum()
        total = total + block.abs().sum()
    if float(total) <= eps:
        return 100.0
    return float(coherent / (total + eps)) * 100.0


WORKED = torch.tensor([[1.0, -1.0], [1.0, 2.0], [-3.0, 0.0]])


@pytest.mark.parametrize("weight, block_size, expected", [
    (WORKED, 5, 62.5),
    (WORKED, 2, 87.5),
    (torch.tensor([[0.5], [-0.5]]), 5, 50.0),              # a zero sum counts as positive
    (torch.tensor([[0.2], [0.2], [-0.3]]), 5, 0.4 / 0.7 * 100),
    (torch.tensor([[0.0, 1.0], [0.0, -2.0]]), 5, 2 / 3 * 100),  # zeros add nothing
    (torch.tensor([[1.0, -2.0], [3.0, -4.0]]), 1, 100.0),   # single-signed cells: exactly 100
    (torch.rand(9, 4) + 0.1, 5, 100.0),
    (torch.zeros(4, 3), 5, 100.0),
    (torch.zeros(0, 3), 5, 100.0),
    (torch.zeros(3, 0), 5, 100.0),
    (torch.tensor([[1.0], [-2.0]]), -1, 100.0),             # a negative size gives no blocks
    (torch.ones(5), 5, 0.0),
    (torch.ones(2, 2, 2), 5, 0.0),
    (torch.tensor(3.0), 5, 0.0),
])
def test_scores(weight, block_size, expected):
    assert score(weight, block_size) == pytest.approx(expected, rel=1e-6)
    if expected in (62.5, 87.5, 100.0, 0.0):
        assert score(weight, block_size) == expected


def test_rows_beyond_a_whole_block_form_a_shorter_last_block():
    # rows 0-4 are one cell of negative sum, rows 5-6 one of positive sum
    w = torch.tensor([[-1.0]] * 4 + [[1.0]] + [[2.0], [-1.0]])
    assert score(w, 5) == 75.0
    # a block size of the row count or above gives one block of all rows (sum -2)
    assert score(w, 7) == score(w, 99) == 62.5


@pytest.mark.parametrize("shape, block_size, dtype", [
    ((7, 3), 5, torch.float32), ((23, 11), 4, torch.float64), ((40, 16), 5, torch.float32),
    ((10, 4), 3, torch.float16), ((6, 5), 6, torch.float64), ((5, 2), 1, torch.float32)])
def test_against_the_block_loop(shape, block_size, dtype):
    torch.manual_seed(sum(shape) + block_size)
    w = torch.randn(shape).to(dtype)
    assert score(w, block_size) == pytest.approx(reference(w, block_size), rel=1e-3 if dtype == torch.float16 else 1e-6)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.float16])
@pytest.mark.parametrize("bad", [float("nan"), float("inf"), -float("inf")])
def test_non_finite_entries_score_nan(bad, dtype):
    w = torch.randn(6, 3, dtype=dtype)
    w[2, 1] = bad
    assert math.isnan(score(w))
    assert math.isnan(reference(w))


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.float16, torch.bfloat16])
def test_dtypes_and_layouts(dtype):
    torch.manual_seed(1)
    w = torch.randn(13, 6, dtype=torch.float64)
    expected = reference(w, 4)
    tol = 1e-6 if dtype in (torch.float32, torch.float64) else 2e-2
    assert score(w.to(dtype), 4) == pytest.approx(expected, rel=tol)
    assert score(w.t().contiguous().t().to(dtype), 4) == score(w.to(dtype), 4)  # strided
    assert score(w[:, ::2].to(dtype), 4) == pytest.approx(reference(w[:, ::2], 4), rel=tol)
    single = w.abs().to(dtype)
    if dtype == torch.float64:  # eps added in double precision changes the total
        total = float(single.sum())
        assert score(single, 4) == pytest.approx(100 * total / (total + 1e-12), rel=1e-15) != 100.0
    else:
        assert score(single, 4) == 100.0  # single-signed, exactly


def test_block_size_zero():
    with pytest.raises(ValueError):
        score(WORKED, 0)


@pytest.mark.parametrize("kwargs, message", [
    (dict(block_size=True), "block_size"), (dict(block_size=None), "block_size"),
    (dict(block_size=5.0), "block_size"), (dict(eps="x"), "real number"),
    (dict(eps="x", block_size=None), "real number"),  # eps is converted first
])
def test_argument_types(kwargs, message):
    with pytest.raises(TypeError, match=message):
        score(WORKED, **kwargs)


def test_call_forms():
    assert list(inspect.signature(score).parameters) == ["weight", "block_size", "eps"]
    assert score(WORKED, 5, 0) == score(weight=WORKED, eps=1e-12) == 62.5
    assert score(WORKED, 5, 10.0) == 100.0  # a total not above eps
    with pytest.raises(TypeError):
        score(WORKED, 5, 1e-12, 0)
    with pytest.raises(TypeError):
        score()


def test_weight_is_read_only_and_keeps_its_graph():
    w = torch.randn(6, 4, requires_grad=True)
    before = w.detach().clone()
    assert isinstance(score(w * 2, 3), float)
    assert torch.equal(w.detach(), before) and w.grad is None


class Keep(nn.Module):
    """A parametrization that returns the stored tensor."""

    def forward(self, w):
        return w


class Flip(nn.Module):
    """A parametrization whose result differs from the stored tensor."""

    def forward(self, w):
        return -w.abs()


class Recurrent(nn.Module):
    def __init__(self, n, weight=None):
        super().__init__()
        self.recurrent_weights = nn.Parameter(torch.randn(n, n))
        if weight is not None:
            self.weight = nn.Parameter(weight)


class Model(nn.Module):
    def __init__(self):
        super().__init__()
        self.syn = nn.Linear(6, 4)
        self.rec = Recurrent(4)
        self.both = Recurrent(3, weight=torch.randn(7, 3))
        self.plain = nn.Linear(3, 3)
        self.bias_only = nn.Linear(3, 3)
        self.alias = self.syn  # the same module under a second name
        for module, name, p in [(self.syn, "weight", Keep()), (self.rec, "recurrent_weights", Flip()),
                                (self.both, "recurrent_weights", Keep()), (self.both, "weight", Keep()),
                                (self.bias_only, "bias", Keep())]:
            parametrize.register_parametrization(module, name, p)


def test_collector_walks_the_parametrized_weights():
    torch.manual_seed(0)
    model = Model()
    out = collect(model)
    assert list(out) == ["sign_topology/syn/weight_coherence_pct",
                         "sign_topology/rec/recurrent_weights_coherence_pct",
                         "sign_topology/both/weight_coherence_pct",
                         "sign_topology/both/recurrent_weights_coherence_pct"]
    # the tensors as their parametrizations compute them
    assert out["sign_topology/rec/recurrent_weights_coherence_pct"] == 100.0
    assert out["sign_topology/syn/weight_coherence_pct"] == pytest.approx(reference(model.syn.weight.detach()))
    assert all(type(v) is float for v in out.values())
    two = collect(model, block_size=2)
    assert two["sign_topology/both/weight_coherence_pct"] == pytest.approx(reference(model.both.weight.detach(), 2))
    assert all(p.grad is None for p in model.parameters())


def test_collector_labels_and_empty_results():
    layer = nn.Linear(4, 2)
    assert collect(layer) == {} and collect(nn.Sequential(nn.Linear(2, 2))) == {}
    parametrize.register_parametrization(layer, "weight", Keep())
    # the model itself is labelled with its class name (which parametrizing has changed)
    assert list(collect(layer)) == ["sign_topology/%s/weight_coherence_pct" % type(layer).__name__]
    assert type(layer).__name__ == "ParametrizedLinear"
    flat = nn.Linear(4, 1)
    parametrize.register_parametrization(flat, "bias", Keep())
    one_d = nn.Module()
    one_d.weight = nn.Parameter(torch.ones(3))
    parametrize.register_parametrization(one_d, "weight", Keep())
    assert collect(nn.ModuleList([flat, one_d])) == {}


@pytest.mark.parametrize("block_size", [True, None, 2.0, "5"])
def test_collector_block_size_type(block_size):
    with pytest.raises(TypeError, match="block_size"):
        collect(nn.Linear(2, 2), block_size=block_size)


def test_collector_errors_propagate():
    class Broken(nn.Module):
        def forward(self, w):
            raise RuntimeError("cannot compute")

    layer = nn.Linear(2, 2)
    parametrize.register_parametrization(layer, "weight", Broken(), unsafe=True)
    with pytest.raises(RuntimeError, match="cannot compute"):
        collect(layer)
