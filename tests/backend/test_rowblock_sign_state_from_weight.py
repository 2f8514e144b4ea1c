"""state_from_constrained_weight: latents of a plain weight, against the literal per-block-
column loop and the worked examples, with its checks and its promise to change nothing."""
import math
import re

import pytest
import torch

import sign_support as ref
from qalixsdk.backend.rowblock_sign import RowBlockSignParam

EPS = 1e-4
D = torch.float64


def param(rows, cols=1, dtype=D, **kw):
    return RowBlockSignParam(torch.zeros(rows, cols, dtype=dtype), **kw)


def soft_and_hard(p, W, **kw):
    theta, a, alpha = p.state_from_constrained_weight(W, **kw)
    return (ref.weight(theta, a, alpha, p.block_size, p.max_abs),
            ref.weight(theta, a, alpha, p.block_size, p.max_abs, hard=True), a)


# (column, soft form of the result, hard form of the result, a); max_abs 0.9, alpha 0.5.
CASES = {
    "worked example": ([0.45, 0.2, 0.09, 0.0, 0.0],
                       [0.45 * (1 - EPS), 0.2, 0.09, 0.45 * EPS, 0.45 * EPS],
                       [0.9 * (1 - EPS), 0.4, 0.18, 0.9 * EPS, 0.9 * EPS],
                       math.atanh(0.5) / 0.5),
    "sum exactly 0": ([0.3, -0.3], [0.3 * (1 - EPS)] * 2, [0.9 * (1 - EPS)] * 2, None),
    "all zero": ([0.0] * 5, [(1 - EPS) * EPS * 0.9] * 5, [EPS * 0.9] * 5, math.atanh(1 - EPS) / 0.5),
    "largest exactly eps": ([EPS, -EPS / 2], [(1 - EPS) * EPS, (1 - EPS) * EPS * 0.9], [EPS, EPS * 0.9],
                            math.atanh(1 - EPS) / 0.5),
    "negative below eps": ([-5e-5, -8e-5, -1e-5], [(1 - EPS) * EPS * 0.9] * 3, [EPS * 0.9] * 3, None),
    "above max_abs": ([1.5, 0.3], [(1 - EPS) ** 2 * 0.9, 0.3], [0.9 * (1 - EPS), 0.3 / (1 - EPS)], None),
    "mixed signs": ([-0.4, 0.1, -0.2], [-0.4 * (1 - EPS), -0.1, -0.2], [-0.9 * (1 - EPS), -0.225, -0.45], None),
}


@pytest.mark.parametrize("column, soft, hard, a", CASES.values(), ids=CASES.keys())
def test_edge_cases(column, soft, hard, a):
    p = param(len(column))
    W = torch.tensor(column, dtype=D).unsqueeze(1)
    got_soft, got_hard, got_a = soft_and_hard(p, W)
    torch.testing.assert_close(got_soft.squeeze(1), torch.tensor(soft, dtype=D), rtol=1e-9, atol=1e-12)
    torch.testing.assert_close(got_hard.squeeze(1), torch.tensor(hard, dtype=D), rtol=1e-9, atol=1e-12)
    if a is not None:
        torch.testing.assert_close(got_a, torch.tensor([[a]], dtype=D))


def test_just_above_eps_takes_the_general_path():
    p = param(2)
    soft, _, a = soft_and_hard(p, torch.tensor([[1.01e-4], [-2e-5]], dtype=D))
    torch.testing.assert_close(a, torch.tensor([[math.atanh(1.01e-4 / 0.9) / 0.5]], dtype=D))
    torch.testing.assert_close(soft.squeeze(1), torch.tensor([1.01e-4 * (1 - EPS), 2e-5], dtype=D))


def test_sharpness_floor_and_returned_alpha():
    p = param(3)
    p.set_alpha(0)
    theta, a, alpha = p.state_from_constrained_weight(torch.tensor([[0.45], [0.1], [0.0]], dtype=D))
    torch.testing.assert_close(a, torch.tensor([[math.atanh(0.5) / EPS]], dtype=D))
    assert alpha.item() == 0.0 and alpha is not p.alpha
    p.set_alpha(-1.0)
    torch.testing.assert_close(p.state_from_constrained_weight(torch.full((3, 1), 0.45, dtype=D))[1],
                               torch.full((1, 1), math.atanh(0.5) / EPS, dtype=D))
    p.set_alpha(2.0)
    _, a, _ = p.state_from_constrained_weight(torch.full((3, 1), 0.45, dtype=D), eps=0.01)
    torch.testing.assert_close(a, torch.full((1, 1), math.atanh(0.5) / 2.0, dtype=D))


def random_weight(rows, cols, dtype, seed):
    """Random weights with a short last block, zero sums, empty and out-of-range columns."""
    g = torch.Generator().manual_seed(seed)
    W = torch.randn(rows, cols, generator=g, dtype=dtype) * 0.4
    W[:, 0] = 0.0
    W[:, 1] = torch.randn(rows, generator=g, dtype=dtype) * 1e-5            # empty
    W[:, 2] = torch.randn(rows, generator=g, dtype=dtype).abs() * 3.0       # beyond max_abs
    W[0:2, 3] = torch.tensor([0.375, -0.375], dtype=dtype)                  # sums to 0
    W[2:, 3] = 0.0
    W[:, 4] = -W[:, 4].abs()
    W[-1, 5] = 1e-4
    return W


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("rows, block_size", [(13, 5), (12, 5), (16, 5), (9, 4), (5, 1), (7, 50)])
def test_equals_the_block_column_loop(dtype, rows, block_size):
    W = random_weight(rows, 11, dtype, seed=rows * 31 + block_size)
    p = RowBlockSignParam(torch.randn(rows, 11, dtype=dtype), block_size=block_size, max_abs=0.8)
    p.set_alpha(1.3)
    theta, a, alpha = p.state_from_constrained_weight(W)
    ref_theta, ref_a = ref.latents_of(W, block_size, 0.8, 1.3)
    assert torch.equal(torch.sign(a), torch.sign(ref_a))
    tol = 4 * torch.finfo(dtype).eps
    torch.testing.assert_close(a, ref_a, rtol=tol, atol=tol)
    torch.testing.assert_close(theta, ref_theta, rtol=tol, atol=tol)
    assert theta.dtype == a.dtype == alpha.dtype == dtype
    assert (a[:, 0] > 0).all() and (a[:, 1] > 0).all() and a[0, 3] > 0
    soft = ref.weight(theta, a, alpha, block_size, 0.8)
    assert ref.block_signs_ok(soft, block_size)
    torch.testing.assert_close(soft, ref.reproduced(W, block_size, 0.8), rtol=10 * tol, atol=1e-6)


def test_nan_column_follows_the_loop():
    W = torch.tensor([[0.2, 0.1], [float("nan"), -0.3], [0.1, 0.2]], dtype=D)
    p = param(3, 2)
    theta, a, _ = p.state_from_constrained_weight(W)
    ref_theta, ref_a = ref.latents_of(W, 5, 0.9, 0.5)
    torch.testing.assert_close(a, ref_a, equal_nan=True)
    torch.testing.assert_close(theta, ref_theta, equal_nan=True)


def test_changes_nothing_and_returns_new_tensors():
    p = RowBlockSignParam(torch.randn(12, 4))
    ids = (p.theta_m, p.a, p.alpha)
    values = [t.detach().clone() for t in ids]
    W = torch.randn(12, 4, dtype=D, requires_grad=True)
    before = W.detach().clone()
    theta, a, alpha = p.state_from_constrained_weight(W)
    assert (p.theta_m, p.a, p.alpha) == ids
    assert all(torch.equal(t, v) for t, v in zip(ids, values))
    assert torch.equal(W.detach(), before)
    assert theta.dtype == a.dtype == torch.float32 and a.shape == (3, 4)
    assert not any(t.requires_grad for t in (theta, a, alpha))
    assert not any(t.grad_fn for t in (theta, a, alpha))
    storages = {t.untyped_storage().data_ptr() for t in ids}
    assert not storages & {t.untyped_storage().data_ptr() for t in (theta, a, alpha)}


@pytest.mark.parametrize("shape, message", [
    ((3, 4, 5), "Expected 2D weight matrix, got shape (3, 4, 5)"),
    ((7,), "Expected 2D weight matrix, got shape (7,)"),
    ((), "Expected 2D weight matrix, got shape ()"),
    ((10, 4), "Expected weight shape (12, 4), got (10, 4)"),
    ((12, 5), "Expected weight shape (12, 4), got (12, 5)"),
])
def test_shape_checks(shape, message):
    p = RowBlockSignParam(torch.randn(12, 4))
    with pytest.raises(AssertionError, match="^" + re.escape(message) + "$"):
        p.state_from_constrained_weight(torch.zeros(shape))


def test_conversion_errors():
    p = RowBlockSignParam(torch.randn(6, 2))
    with pytest.raises(ValueError, match="could not convert string to float"):
        p.state_from_constrained_weight(torch.zeros(6, 2), eps="small")
    p.alpha = torch.ones(2)
    with pytest.raises(ValueError, match="only one element tensors"):
        p.state_from_constrained_weight(torch.zeros(6, 2))
