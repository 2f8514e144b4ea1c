"""cast_to_tensor (utils.param_check)."""
import inspect

import numpy as np
import pytest
import torch

from qalixsdk.utils.param_check import cast_to_tensor


@pytest.mark.parametrize("value, expected", [
    (0.02, [0.02, 0.02, 0.02]),
    (2, [2.0, 2.0, 2.0]),
    ([1, 2, 3], [1.0, 2.0, 3.0]),
    ((0.5,), [0.5, 0.5, 0.5]),
    (np.array([1.0, 2.0, 3.0]), [1.0, 2.0, 3.0]),
    (np.float64(0.25), [0.25, 0.25, 0.25]),
    (torch.tensor(4.0, dtype=torch.float64), [4.0, 4.0, 4.0]),
    (torch.tensor([1, 2, 3]), [1.0, 2.0, 3.0]),
])
def test_cast_to_tensor_values(value, expected):
    out = cast_to_tensor(value, 3, "tau")
    assert out.dtype == torch.float32 and out.shape == (3,) and out.is_contiguous()
    assert torch.equal(out, torch.tensor(expected, dtype=torch.float32))
    assert out.expand(5, 3).shape == (5, 3)  # broadcasts against [B, N]


def test_cast_to_tensor_copies_and_detaches():
    t = torch.ones(3, requires_grad=True)
    out = cast_to_tensor(t, 3, "thresholds")
    assert out.data_ptr() != t.data_ptr() and not out.requires_grad
    a = np.ones(3, dtype=np.float32)
    out = cast_to_tensor(a, 3, "thresholds")
    a[0] = 7.0
    assert out[0].item() == 1.0
    assert cast_to_tensor(1.0, np.int64(2), "x").shape == (2,)
    assert str(inspect.signature(cast_to_tensor)) == "(value, n, name)"


@pytest.mark.parametrize("value, n, exc, text", [
    ([1.0, 2.0], 3, ValueError, "tau must have 1 or 3 values, got 2"),
    (torch.ones(2, 3), 3, ValueError, "tau must be a scalar or one-dimensional, got 2 dimensions"),
    (True, 3, TypeError, "tau must be a number, a sequence of numbers or a tensor, got <class 'bool'>"),
    (None, 3, TypeError, "tau must be a number, a sequence of numbers or a tensor, got <class 'NoneType'>"),
    ("0.02", 3, TypeError, "tau must be a number, a sequence of numbers or a tensor, got <class 'str'>"),
    ([object()], 3, TypeError, "tau must be a number, a sequence of numbers or a tensor, got <class 'list'>"),
    (1.0, 3.0, TypeError, "n must be an int, got <class 'float'>"),
    (1.0, True, TypeError, "n must be an int, got <class 'bool'>"),
    (1.0, -1, ValueError, "n must be non-negative, got -1"),
])
def test_cast_to_tensor_errors(value, n, exc, text):
    with pytest.raises(exc) as info:
        cast_to_tensor(value, n, "tau")
    assert str(info.value) == text
