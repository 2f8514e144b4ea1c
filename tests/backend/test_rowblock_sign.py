"""RowBlockSignParam: shapes, initial latents, the weight formula and its gradients, the
sharpness and hardening operations, and its place in torch's parametrizations."""
import inspect
import math
import re

import pytest
import torch
import torch.nn as nn
from torch.nn.utils import parametrize

import sign_support as ref
from qalixsdk.backend import rowblock_sign
from qalixsdk.backend.rowblock_sign import RowBlockSignParam, inverse_sigmoid

LOW = math.log(0.0001 / 0.9999)


def test_module_and_class():
    assert issubclass(RowBlockSignParam, nn.Module) and RowBlockSignParam.__bases__ == (nn.Module,)
    assert str(inspect.signature(RowBlockSignParam)) == "(W_init, block_size=5, max_abs=0.9, alpha_init=0.5)"
    assert str(inspect.signature(inverse_sigmoid)) == "(x, eps=1e-06)"
    assert rowblock_sign.__doc__ is None
    doc = RowBlockSignParam.__doc__
    assert "[0, max_abs]" in doc and "block of 5 rows" in doc and "tanh(alpha * a[g, c])" in doc
    assert not hasattr(RowBlockSignParam, "right_inverse")


@pytest.mark.parametrize("rows, cols, block_size, n_blocks", [
    (12, 4, 5, 3),     # last block: rows 10-11
    (10, 3, 5, 2),
    (7, 3, 7, 1),      # a block as high as the rows
    (7, 3, 1000, 1),   # ... or much higher
    (6, 2, 1, 6),      # one sign per weight
    (1, 5, 5, 1),
])
def test_shape_table(rows, cols, block_size, n_blocks):
    p = RowBlockSignParam(torch.randn(rows, cols), block_size=block_size)
    assert (p.rows, p.cols, p.block_size, p.n_blocks) == (rows, cols, block_size, n_blocks)
    assert all(type(v) is int for v in (p.rows, p.cols, p.n_blocks))
    assert p.theta_m.shape == (rows, cols) and p.a.shape == (n_blocks, cols)
    s_block = torch.arange(n_blocks * cols, dtype=torch.float32).view(n_blocks, cols)
    expanded = p.expand_block_sign(s_block)
    assert expanded.shape == (rows, cols)
    for r in range(rows):
        assert torch.equal(expanded[r], s_block[r // block_size])
    assert p.constrained_weight().shape == (rows, cols)


@pytest.mark.parametrize("block_size, error, text", [
    (2.5, TypeError, "'float' object cannot be interpreted as an integer"),
    ("5", TypeError, "'str' object cannot be interpreted as an integer"),
    (None, TypeError, "'NoneType' object cannot be interpreted as an integer"),
    (0, ValueError, "block_size must be a positive integer, got 0"),
    (-1, ValueError, "block_size must be a positive integer, got -1"),
    (2**64, OverflowError, f"block_size does not fit a 64-bit integer: {2**64}"),
])
def test_block_size_errors(block_size, error, text):
    with pytest.raises(error) as info:
        RowBlockSignParam(torch.randn(7, 3), block_size=block_size)
    assert str(info.value) == text


def test_a_max_abs_beyond_64_bits_is_a_float():
    p = RowBlockSignParam(torch.tensor([[1.0, -2.0]]), max_abs=2**70)
    assert p.max_abs == 2**70
    torch.testing.assert_close(p.constrained_weight(hard=True),
                               torch.tensor([[1.0, -1.0]]) * 2.0**70 * torch.sigmoid(p.theta_m))
    with pytest.raises(OverflowError, match="^int too large to convert to float$"):
        RowBlockSignParam(torch.ones(1, 2), max_abs=10**400)


def test_block_size_of_an_index_type_is_stored_as_int():
    import numpy as np
    p = RowBlockSignParam(torch.randn(7, 3), block_size=np.int64(3))
    assert type(p.block_size) is int and (p.block_size, p.n_blocks) == (3, 3)


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16])
def test_half_precision_latents_are_finite(dtype):
    W = torch.tensor([[0.0, 0.9, -2.0], [1e-3, -0.5, 0.95]], dtype=dtype)
    p = RowBlockSignParam(W, block_size=2, max_abs=0.9)
    assert p.theta_m.dtype == dtype and torch.isfinite(p.theta_m).all()
    # The same logits as a float32 start, rounded once to the dtype.
    assert torch.equal(p.theta_m, RowBlockSignParam(W.float(), block_size=2, max_abs=0.9).theta_m.to(dtype))
    theta, a, _ = p.state_from_constrained_weight(W)
    assert theta.dtype == a.dtype == dtype
    assert torch.isfinite(theta).all() and torch.isfinite(a).all()
    x = torch.tensor([0.0, 0.9999, 1.0], dtype=dtype)
    y = inverse_sigmoid(x)
    assert y.dtype == dtype and torch.isfinite(y).all()
    assert torch.equal(y, inverse_sigmoid(x.float()).to(dtype))


def test_state_layout_and_stored_arguments():
    W = torch.randn(12, 4, dtype=torch.float64)
    p = RowBlockSignParam(W, 5, 1.25, 2)
    assert list(p.state_dict()) == ["theta_m", "a", "alpha"]
    assert [n for n, _ in p.named_parameters()] == ["theta_m", "a"]
    assert [n for n, _ in p.named_buffers()] == ["alpha"]
    assert p.max_abs == 1.25 and p.block_size == 5
    assert p.alpha.dim() == 0 and p.alpha.dtype == torch.float64 and float(p.alpha) == 2.0
    assert p.theta_m.dtype == p.a.dtype == torch.float64
    assert p.theta_m.requires_grad and p.a.requires_grad and not p.alpha.requires_grad


def test_alpha_lands_on_the_default_device():
    W = torch.randn(4, 3)
    torch.set_default_device("meta")
    try:
        p = RowBlockSignParam(W)
    finally:
        torch.set_default_device(None)
    assert p.theta_m.device.type == "cpu" and p.a.device.type == "cpu"
    assert p.alpha.device.type == "meta"


@pytest.mark.parametrize("column, expected_a", [
    ([0.3, -0.3], 1.0),                          # mean exactly 0
    ([0.0, 0.0, 0.0], 1.0),
    ([-0.1, 0.05], -1.0),
    ([float("nan"), 1.0], -1.0),                 # a mean that is not a number
])
def test_initial_block_sign_examples(column, expected_a):
    p = RowBlockSignParam(torch.tensor(column).unsqueeze(1))
    assert p.a.tolist() == [[expected_a]]


def test_initial_weight_examples():
    zero = RowBlockSignParam(torch.zeros(7, 3))
    assert torch.equal(zero.a, torch.ones(2, 3))
    torch.testing.assert_close(zero.theta_m, torch.full((7, 3), LOW))
    torch.testing.assert_close(zero.constrained_weight(), torch.full((7, 3), math.tanh(0.5) * 0.9 * 0.0001))
    half = RowBlockSignParam(torch.full((6, 2), 0.45))
    torch.testing.assert_close(half.constrained_weight(), torch.full((6, 2), math.tanh(0.5) * 0.45))
    big = RowBlockSignParam(torch.tensor([[0.9, -2.0], [5.0, 0.3]], dtype=torch.float64))
    assert big.theta_m[0, 0] == big.theta_m[0, 1] == big.theta_m[1, 0]
    torch.testing.assert_close(big.theta_m[0, 0], torch.tensor(-LOW, dtype=torch.float64))
    W = torch.randn(13, 6) * 0.5
    W0 = RowBlockSignParam(W, alpha_init=0.7).constrained_weight()
    theta, a = ref.initial_latents(W)
    torch.testing.assert_close(W0, torch.repeat_interleave(a, 5, 0)[:13] * math.tanh(0.7) * 0.9 * torch.sigmoid(theta))


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("rows, block_size", [(13, 5), (10, 5), (9, 4), (7, 1), (6, 20)])
def test_initial_latents_equal_the_block_column_loop(dtype, rows, block_size):
    torch.manual_seed(rows * block_size)
    W = (torch.randn(rows, 9) * 0.6).to(dtype)
    W[0:2, 0] = torch.tensor([0.25, -0.25], dtype=dtype)     # a block column summing to 0 ...
    W[2:, 0] = 0.0
    W[:, 1] = torch.randn(rows, dtype=dtype) * 3             # ... and one beyond max_abs
    p = RowBlockSignParam(W, block_size=block_size, max_abs=0.8)
    theta, a = ref.initial_latents(W, block_size, 0.8)
    assert torch.equal(p.a, a)
    assert torch.equal(p.theta_m, theta)
    assert p.a[0, 0] == 1.0


def test_w_init_is_only_read():
    W = torch.randn(6, 3, requires_grad=True)
    before = W.detach().clone()
    p = RowBlockSignParam(W)
    assert torch.equal(W.detach(), before) and W.grad is None
    assert p.theta_m.grad_fn is None and p.theta_m.data_ptr() != W.data_ptr()


@pytest.mark.parametrize("hard", [False, True])
@pytest.mark.parametrize("rows, block_size", [(12, 5), (10, 5), (3, 5), (5, 1)])
def test_weight_and_gradients_equal_the_formula(hard, rows, block_size):
    torch.manual_seed(7)
    p = RowBlockSignParam(torch.randn(rows, 4, dtype=torch.float64), block_size=block_size, max_abs=0.75)
    with torch.no_grad():
        p.theta_m.normal_()
        p.a.normal_()
        p.a[0, 0] = 0.0
        p.set_alpha(1.7)
    grad_out = torch.randn(rows, 4, dtype=torch.float64)
    W = p.constrained_weight(hard=hard)
    W.backward(grad_out)

    theta = p.theta_m.detach().clone().requires_grad_()
    a = p.a.detach().clone().requires_grad_()
    expected = ref.weight(theta, a, torch.tensor(1.7, dtype=torch.float64), block_size, 0.75, hard=hard)
    expected.backward(grad_out)
    torch.testing.assert_close(W, expected, rtol=1e-12, atol=1e-14)
    torch.testing.assert_close(p.theta_m.grad, theta.grad, rtol=1e-12, atol=1e-14)
    if hard:
        assert p.a.grad is None
        assert W[0, 0] > 0                                      # a = 0 counts as +1
    else:
        torch.testing.assert_close(p.a.grad, a.grad, rtol=1e-12, atol=1e-14)
        assert (W[: min(block_size, rows), 0] == 0).all()     # tanh(alpha * 0) = 0
    assert p.alpha.grad is None
    assert (W.detach().abs() <= 0.75).all()


def test_sign_methods_and_forward():
    p = RowBlockSignParam(torch.randn(7, 3))
    with torch.no_grad():
        p.a.copy_(torch.tensor([[0.0, -0.5, 2.0], [float("nan"), 1.0, -3.0]]))
    assert p.hard_block_sign().tolist() == [[1.0, -1.0, 1.0], [-1.0, 1.0, -1.0]]
    assert p.hard_block_sign().dtype == p.a.dtype
    soft = p.soft_block_sign()
    assert soft[0, 0] == 0.0
    torch.testing.assert_close(soft[0, 1:], torch.tanh(0.5 * torch.tensor([-0.5, 2.0])))
    hard = p.constrained_weight(hard=True)
    torch.testing.assert_close(hard.abs(), 0.9 * torch.sigmoid(p.theta_m.detach()))
    for ignored in (torch.zeros(2, 2), torch.ones(7, 3)):
        torch.testing.assert_close(p(ignored), p.constrained_weight(), rtol=0, atol=0, equal_nan=True)
    assert torch.equal(p.constrained_weight(hard=1), hard)


def test_set_alpha():
    p = RowBlockSignParam(torch.randn(6, 3, dtype=torch.float64))
    buffer = p.alpha
    hard = p.constrained_weight(hard=True)
    p.set_alpha(3)
    assert p.alpha is buffer and p.alpha.dtype == torch.float64 and p.alpha.item() == 3.0
    p.set_alpha(0)
    assert (p.constrained_weight() == 0).all()
    assert torch.equal(p.constrained_weight(hard=True), hard)
    p.set_alpha(-2.0)
    assert torch.equal(torch.sign(p.soft_block_sign()), -p.hard_block_sign())
    for bad, error in [("sharp", ValueError), (1j, TypeError), (None, TypeError)]:
        with pytest.raises(error):
            p.set_alpha(bad)
        assert p.alpha.item() == -2.0


def test_harden_keeps_the_parameters():
    p = RowBlockSignParam(torch.randn(7, 4))
    with torch.no_grad():
        p.a.copy_(torch.tensor([[0.0, -0.2, 0.3, -4.0], [1.0, 0.0, -1e-9, 5.0]]))
    a, theta, alpha = p.a, p.theta_m.detach().clone(), p.alpha.detach().clone()
    p.harden_()
    assert p.a is a and p.a.requires_grad and p.a.grad_fn is None
    assert p.a.tolist() == [[10.0, -10.0, 10.0, -10.0], [10.0, 10.0, -10.0, 10.0]]
    assert torch.equal(p.theta_m, theta) and torch.equal(p.alpha, alpha)
    p.harden_(large_value=2)
    assert p.a.abs().unique().tolist() == [2.0]
    assert (p.soft_block_sign().abs() > 0.76).all()


def test_inverse_sigmoid():
    x = torch.tensor([0.0, 0.25, 0.5, 1.0], dtype=torch.float64)
    expected = torch.tensor([-math.log(999999), math.log(1 / 3), 0.0, math.log(999999)], dtype=torch.float64)
    torch.testing.assert_close(inverse_sigmoid(x), expected)
    torch.testing.assert_close(inverse_sigmoid(x, eps=0.1), torch.logit(x.clamp(0.1, 0.9)))
    torch.testing.assert_close(torch.sigmoid(inverse_sigmoid(x[1:3])), x[1:3])


@pytest.mark.parametrize("shape, text", [((2, 3, 4), "(2, 3, 4)"), ((7,), "(7,)"), ((), "()")])
def test_dimension_assertion(shape, text):
    with pytest.raises(AssertionError, match="^" + re.escape("Expected 2D weight matrix, got shape " + text) + "$"):
        RowBlockSignParam(torch.zeros(shape))


def test_parametrization_keys_and_gradients():
    layer = nn.Linear(3, 12, bias=False)
    original = layer.weight
    parametrize.register_parametrization(layer, "weight", RowBlockSignParam(layer.weight.detach().clone()))
    assert list(layer.state_dict()) == ["parametrizations.weight.original", "parametrizations.weight.0.theta_m",
                                        "parametrizations.weight.0.a", "parametrizations.weight.0.alpha"]
    p = layer.parametrizations.weight[0]
    assert layer.parametrizations.weight.original is original
    layer(torch.randn(2, 3)).sum().backward()
    assert p.theta_m.grad is not None and p.a.grad is not None and original.grad is None
    before = original.detach().clone()
    torch.testing.assert_close(layer.weight, p.constrained_weight())
    assert torch.equal(original, before)
