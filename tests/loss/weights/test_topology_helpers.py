"""Row-block sign-topology penalty: make_groups, block scores and column_mismatch."""
import inspect
from typing import List, Sequence

import pytest
import torch

from qalixsdk.loss.weights import topology_helpers as th
from qalixsdk.loss.weights.topology_helpers import column_mismatch, make_groups, sign_alignment

block_pen = th._column_mismatch_block_pen


def reference(W, groups, eps=1e-12):
    """The per-group sum, in order, written with tensor operators."""
    total = W.new_tensor(0.0)
    for g in groups:
        block = W[g, :]
        total = total + (1.0 - block.sum(dim=0).abs() / (block.abs().sum(dim=0) + eps)).sum()
    return total


def test_signatures_and_docs():
    sig = inspect.signature(make_groups)
    assert [(p.name, p.default, p.annotation) for p in sig.parameters.values()] == [
        ("n_units", inspect.Parameter.empty, int), ("group_size", 5, int)]
    assert sig.return_annotation == List[List[int]]
    assert str(inspect.signature(block_pen)) == "(block: torch.Tensor, eps: float = 1e-12) -> torch.Tensor"
    for fn in (column_mismatch, sign_alignment):
        sig = inspect.signature(fn)
        assert list(sig.parameters) == ["W", "groups", "eps"]
        assert sig.parameters["groups"].annotation == Sequence[Sequence[int]]
        assert sig.parameters["eps"].default == 1e-12 and sig.return_annotation is torch.Tensor
    assert make_groups.__doc__ == "Non-overlapping contiguous index groups."
    assert block_pen.__doc__ == ("Measure sign mismatch down each output column in one row block.\n"
                                 "block expected shape: [row_block, columns].")
    assert column_mismatch.__doc__.splitlines() == [
        "Penalize sign disagreement down columns within each row block.",
        "W is expected [in, out]; every group indexes incoming rows, and each",
        "output column is checked independently."]
    assert sign_alignment.__doc__ == "Backward-compatible alias for column_mismatch."


@pytest.mark.parametrize("args, expected", [
    ((12,), [[0, 1, 2, 3, 4], [5, 6, 7, 8, 9], [10, 11]]),
    ((10,), [[0, 1, 2, 3, 4], [5, 6, 7, 8, 9]]),
    ((3,), [[0, 1, 2]]),
    ((7, 1), [[i] for i in range(7)]),
    ((0,), []),
    ((-4,), []),
    ((5, -2), []),
    ((7, 3), [[0, 1, 2], [3, 4, 5], [6]]),
    ((7, 2**62), [list(range(7))]),
    ((-10, -3), [[], [], [], []]),                   # range(0, -10, -3): four empty groups
    ((-2**63, -2**62 - 1), [[], []]),                # steps down to the 64-bit limit
])
def test_make_groups(args, expected):
    groups = make_groups(*args)
    assert groups == expected
    assert all(type(g) is list and all(type(i) is int for i in g) for g in groups)


@pytest.mark.parametrize("args, name, given", [
    ((12.0,), "n_units", "float"),
    ((None,), "n_units", "NoneType"),
    ((12, None), "group_size", "NoneType"),
    ((None, None), "n_units", "NoneType"),
    ((12, 2.5), "group_size", "float"),
])
def test_make_groups_type_errors(args, name, given):
    with pytest.raises(TypeError) as info:
        make_groups(*args)
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected int, got {given})"


@pytest.mark.parametrize("args, name, value", [
    ((2**63,), "n_units", 2**63), ((-2**63 - 1,), "n_units", -2**63 - 1), ((12, 2**64), "group_size", 2**64),
])
def test_make_groups_beyond_64_bits(args, name, value):
    with pytest.raises(OverflowError) as info:
        make_groups(*args)
    assert str(info.value) == f"{name} does not fit a 64-bit integer: {value}"


@pytest.mark.parametrize("args, name", [((True,), "n_units"), ((12, False), "group_size")])
def test_make_groups_bool_refused(args, name):
    with pytest.raises(TypeError) as info:
        make_groups(*args)
    assert str(info.value) == (f"Argument '{name}' has incorrect type (expected int, got bool). "
                               "Subclasses of built-in types are refused.")


def test_make_groups_zero_size():
    with pytest.raises(ValueError):
        make_groups(12, 0)


def test_block_scores():
    assert block_pen(torch.tensor([[0.5, 0.2], [0.3, -0.2]])).item() == 1.0  # exactly, in float32
    b64 = torch.tensor([[0.5, 0.2], [0.3, -0.2]], dtype=torch.float64)
    assert block_pen(b64).item() == pytest.approx(1 + 1e-12 / (0.8 + 1e-12), abs=0, rel=1e-15)
    column = torch.tensor([[0.6], [-0.2], [0.2], [0.0], [0.4]])
    assert block_pen(column).item() == pytest.approx(1 - 1.0 / 1.4)
    assert block_pen(torch.zeros(5, 3)).item() == 3.0
    assert block_pen(torch.tensor([[0.0], [0.3], [0.0]])).item() == pytest.approx(0, abs=1e-10)
    one_d = torch.tensor([0.6, -0.2, 0.2, 0.0, 0.4])  # one column
    assert block_pen(one_d).item() == pytest.approx(2 * 0.2 / 1.4)
    assert block_pen(torch.tensor([[0.3], [-0.3]]), eps=torch.tensor([0.4])).item() == pytest.approx(1.0)
    assert torch.isnan(block_pen(torch.zeros(2, 2), eps=0))
    assert block_pen(b64).dtype == torch.float64


@pytest.mark.parametrize("eps", ["1e-12", None, [1e-12]])
def test_eps_must_be_real(eps):
    for call in (lambda: block_pen(torch.ones(2, 2), eps), lambda: column_mismatch(torch.ones(2, 2), [[0]], eps),
                 lambda: sign_alignment(torch.ones(2, 2), [[0]], eps)):
        with pytest.raises(TypeError, match="eps"):
            call()


def obeying(rows=12, cols=3, seed=3):
    """A [rows, cols] matrix whose block columns of make_groups(rows) share one sign."""
    gen = torch.Generator().manual_seed(seed)
    W = torch.rand(rows, cols, generator=gen, dtype=torch.float64) + 0.1
    for g in make_groups(rows):
        W[g, :] *= torch.where(torch.rand(cols, generator=gen) < 0.5, -1.0, 1.0).double()
    return W


def test_obeying_matrix_scores_about_zero():
    W = obeying()
    groups = make_groups(12)
    out = column_mismatch(W, groups)
    expected = sum(1e-12 / (W[g, c].abs().sum().item() + 1e-12) for g in groups for c in range(3))
    # float64: the eps terms show (in float32 they round away to exactly 0)
    assert 0 < out.item() < 1e-9 and out.item() == pytest.approx(expected, rel=1e-3, abs=0)
    assert column_mismatch(W.float(), groups).item() == pytest.approx(0, abs=1e-6)


def test_one_flipped_sign():
    W = torch.full((5, 1), 0.5)
    W[2, 0] = -0.5
    assert column_mismatch(W, make_groups(5)).item() == pytest.approx(2 * 0.5 / 2.5)


@pytest.mark.parametrize("groups", [
    make_groups(12),
    make_groups(12, 4),
    [[0, 1], [1, 2, 3], [3, 3], [-1, 11], []],       # overlapping, repeated, negative, empty
    [(0, 1, 2), range(3, 8), torch.tensor([8, 9])],  # other index objects
    [[0, 1, 2], (3, 4), [5, 6, 7, 8, 9, 10, 11]],    # mixed
    (g for g in make_groups(12, 3)),                 # any iterable, visited once
])
def test_column_mismatch_equals_per_group_sum(groups):
    groups = list(groups)
    W = torch.randn(12, 6, generator=torch.Generator().manual_seed(4)).requires_grad_(True)
    out = column_mismatch(W, iter(groups))
    ref = reference(W, groups)
    assert torch.equal(out, ref)
    assert torch.equal(sign_alignment(W, groups), out)
    (grad,) = torch.autograd.grad(out, W)
    (ref_grad,) = torch.autograd.grad(ref, W)
    assert torch.allclose(grad, ref_grad, rtol=1e-6, atol=1e-7)


def test_gradient_reaches_only_named_rows():
    W = torch.randn(12, 4, generator=torch.Generator().manual_seed(5)).requires_grad_(True)
    column_mismatch(W, [[0, 1, 2], [7, 8]]).backward()
    named = torch.zeros(12, dtype=torch.bool)
    named[[0, 1, 2, 7, 8]] = True
    assert torch.all(W.grad[~named] == 0) and torch.all(W.grad[named].abs().sum(1) > 0)


def test_empty_groups_and_empty_group():
    W = torch.randn(4, 3, dtype=torch.float64, requires_grad=True)
    zero = column_mismatch(W, [])
    assert zero.item() == 0 and zero.dtype == torch.float64 and not zero.requires_grad
    assert column_mismatch(W, [[]]).item() == 3.0


def test_on_the_weights_device():
    W = torch.empty(10, 4, device="meta")
    for groups in (make_groups(10), [], [(0, 1)]):
        out = column_mismatch(W, groups)
        assert out.device.type == "meta" and out.dim() == 0


@pytest.mark.parametrize("W, groups, error", [
    ([[1.0, 2.0]], [[0]], AttributeError),             # no new_tensor
    (torch.ones(4, 2), 5, TypeError),                 # not iterable
    (torch.ones(4, 2), [[0], [4]], IndexError),        # beyond the rows
    (torch.ones(4), [[0]], IndexError),                # 1-D W
])
def test_column_mismatch_errors(W, groups, error):
    with pytest.raises(error):
        column_mismatch(W, groups)


def test_module_functions_are_read_at_call_time(monkeypatch):
    calls = []
    monkeypatch.setattr(th, "_column_mismatch_block_pen", lambda block, eps: calls.append(eps) or block.sum())
    W = torch.ones(4, 2)
    assert column_mismatch(W, [[0, 1], [2]], 0.5).item() == 6.0 and calls == [0.5, 0.5]
    monkeypatch.setattr(th, "column_mismatch", lambda W, groups, eps: ("called", eps))
    assert sign_alignment(W, [], 2) == ("called", 2.0)
