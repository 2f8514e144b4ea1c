"""check_sign_topology: one sign per column within every block of rows."""
import math

import pytest
import torch

from qalixsdk.utils.deploy_check import check_sign_topology

from deploy_support import sign_topology as reference

NAN = math.nan


def column(*values):
    return torch.tensor(values, dtype=torch.float32).unsqueeze(1)


@pytest.mark.parametrize("x, block, expected", [
    (torch.cat([column(1, 2, 3, 4, 5, -1, -2), column(1, 1, 1, 1, 1, 1, 1)], 1), 5, True),
    (column(1, 2, 3, 4, -1, -2, -3), 5, False),
    (torch.zeros(6, 3), 5, True),
    (column(0.0, 0.5), 5, False),
    (column(-0.0, 0.0, 0.0), 5, True),
    (torch.zeros(0, 4), 5, True),
    (torch.zeros(3, 0), 5, True),
    (column(1, 2, -3), 10, False),          # a block taller than the tensor: the whole column
    (column(1, 2, 3), 10, True),
    (column(1, 2, 3), 2**70, True),         # taller than any tensor
    (torch.randn(7, 5), 1, True),
    (torch.tensor([[3, -1], [7, -2], [-1, 0]]), 2, True),     # integers, by their signs
    (torch.tensor([[3, -1], [7, 0], [-1, 0]]), 2, False),
    # NaN fails the block it is in, whatever the block height.
    (column(1, NAN, 1), 5, False),
    (column(1, 1, NAN), 2, False),
    (column(NAN), 1, False),
    (torch.cat([column(1, 1, 1), column(2, 2, NAN)], 1), 1, False),
], ids=lambda v: None if isinstance(v, torch.Tensor) else str(v))
def test_block_rule(x, block, expected):
    got = check_sign_topology(x, block=block)
    assert got is expected
    assert reference(x, min(block, max(x.shape[0], 1))) is expected


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16, torch.float32, torch.float64,
                                   torch.int32])
@pytest.mark.parametrize("shape, block", [((10, 4), 5), ((12, 3), 5), ((9, 6), 4), ((5, 2), 7)])
def test_matches_the_block_loop(dtype, shape, block):
    gen = torch.Generator().manual_seed(sum(shape) * block)
    for trial in range(12):
        # Sign patterns sparse in changes, so that both verdicts occur.
        base = torch.ones(shape)
        flips = torch.rand(shape, generator=gen) < 0.04 * (trial % 4)
        base[flips] = -1.0
        base[torch.rand(shape, generator=gen) < 0.02 * (trial % 3)] = 0.0
        x = (base * torch.randint(1, 5, shape, generator=gen)).to(dtype)
        if dtype.is_floating_point and trial % 5 == 4:
            x[trial % shape[0], trial % shape[1]] = NAN
        assert check_sign_topology(x, block=block) is reference(x, block)
    # A transposed (non-contiguous) view reads the same as its contiguous copy.
    xt = torch.ones(shape[::-1]).to(dtype).t()
    assert check_sign_topology(xt, block) is True


def test_default_block_is_five_and_arguments_bind_by_keyword():
    x = column(1, 1, 1, 1, 1, -1)
    assert check_sign_topology(x) is True
    assert check_sign_topology(x=x, block=6) is False
    with pytest.raises(TypeError):
        check_sign_topology(x, 5, 5)


@pytest.mark.parametrize("x, block, error, text", [
    (torch.zeros(3), 5, ValueError, "Expected a 2D tensor, got shape (3,)"),
    (torch.zeros(2, 3, 4), 5, ValueError, "Expected a 2D tensor, got shape (2, 3, 4)"),
    (torch.tensor(1.0), 5, ValueError, "Expected a 2D tensor, got shape ()"),
    # The type of block is checked before x is looked at.
    (torch.zeros(3), True, TypeError, "Argument 'block' has incorrect type (expected int, got bool)"),
    (torch.zeros(3), 2.0, TypeError, "Argument 'block' has incorrect type (expected int, got float)"),
    # A block below 1 is refused after the dimension check, also for tensors without columns.
    (torch.zeros(3), 0, ValueError, "Expected a 2D tensor, got shape (3,)"),
    (torch.zeros(3, 0), 0, ValueError, "block must be at least 1, got 0"),
    (torch.ones(4, 2), -1, ValueError, "block must be at least 1, got -1"),
    (torch.ones(4, 2), -2**70, ValueError, "block must be at least 1, got -" + str(2**70)),
    ([[1.0, 2.0]], 5, AttributeError, "'list' object has no attribute 'ndim'"),
])
def test_errors(x, block, error, text):
    with pytest.raises(error) as info:
        check_sign_topology(x, block=block)
    assert str(info.value).startswith(text)


def test_complex_tensors_raise_the_sign_error():
    with pytest.raises(RuntimeError, match="sgn"):
        check_sign_topology(torch.ones(2, 2, dtype=torch.complex64))
