"""Fake quantization of weights."""
import copy
import inspect
import pickle

import pytest
import torch

from qalixsdk.backend import quantization as qm
from qalixsdk.backend.Z7.consts import QuantParams
from qalixsdk.backend.quantization import FakeQuantize, check_quant_parameters
from qalixsdk.backend.Z8 import consts as z8


def reference(x, bits, w_min, w_max):
    """Nearest of the 2**bits levels, computed independently in float64."""
    levels = 2 ** bits
    step = (w_max - w_min) / (levels - 1)
    k = torch.round((x.double().clamp(w_min, w_max) - w_min) / step)
    return w_min + k * step


# ---------------------------------------------------------------- parameter check

@pytest.mark.parametrize("bits, text", [(0, "0"), (-3, "-3"), (-0.5, "-0.5")])
def test_check_rejects_non_positive_bits(bits, text):
    with pytest.raises(ValueError) as e:
        check_quant_parameters(bits)
    assert str(e.value) == "bits must be positive, got " + text


@pytest.mark.parametrize("bits", [None, 1, 5, 2.5, True])
def test_check_accepts_none_and_positive_values(bits):
    assert check_quant_parameters(bits) is None


def test_signatures():
    assert str(inspect.signature(check_quant_parameters)) == "(bits)"
    assert str(inspect.signature(FakeQuantize)) == (
        "(bits, quant_params, return_tuple_when_bias_provided=True, stochastic=False, "
        "stochastic_in_eval=False)")
    assert str(inspect.signature(FakeQuantize.forward)) == "(self, x, bias=None)"
    assert str(inspect.signature(FakeQuantize._quant_tensor)) == "(self, x)"
    assert str(inspect.signature(FakeQuantize._stochastic_round)) == "(self, x_scaled)"


# ---------------------------------------------------------------- construction

def test_constructor_state():
    qp = QuantParams()
    fq = FakeQuantize(3, qp)
    assert isinstance(fq, torch.nn.Module) and type(fq).__module__ == "qalixsdk.backend.quantization"
    assert fq.default_quant_params is qp
    assert (fq.bits, fq.w_min, fq.w_max) == (3, -0.9, 0.9)
    assert fq.levels == 8 and type(fq.levels) is int  # the record's own bits (5) is not read
    assert fq.no_quantize is False
    assert fq.return_tuple_when_bias_provided is True
    assert fq.stochastic is False and fq.stochastic_in_eval is False
    assert fq.state_dict() == {} and list(fq.children()) == []
    assert repr(fq) == "FakeQuantize(bits=3, w_min=-0.9000, w_max=0.9000, no_quantize=False)"


def test_range_is_copied_at_construction():
    qp = QuantParams()
    fq = FakeQuantize(5, qp)
    qp.w_max = 0.5
    assert fq.w_max == 0.9
    assert fq(torch.tensor([0.8])).item() == pytest.approx(reference(torch.tensor([0.8]), 5, -0.9, 0.9).item())


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"bits": 4}, TypeError, None),
    ({"bits": 0, "quant_params": QuantParams()}, ValueError, "bits must be positive, got 0"),
    ({"bits": -1.5, "quant_params": QuantParams()}, ValueError, "bits must be positive, got -1.5"),
    ({"bits": 4, "quant_params": object()}, AttributeError, None),
    # Checks that need a whole bit width and a non-empty range come after the ones above.
    ({"bits": 2.5, "quant_params": object()}, AttributeError, None),
    ({"bits": 2.5, "quant_params": QuantParams()}, TypeError, "bits must be an int, got <class 'float'>"),
    ({"bits": True, "quant_params": QuantParams()}, TypeError, "bits must be an int, got <class 'bool'>"),
    ({"bits": None, "quant_params": QuantParams()}, TypeError, "bits must be an int, got <class 'NoneType'>"),
    ({"bits": 4, "quant_params": QuantParams(4, 0.5, 0.5)}, ValueError,
     "w_min must be below w_max, got w_min=0.5, w_max=0.5"),
    ({"bits": 4, "quant_params": QuantParams(4, 0.9, -0.9)}, ValueError,
     "w_min must be below w_max, got w_min=0.9, w_max=-0.9"),
    ({"bits": 4, "quant_params": QuantParams(4, float("nan"), 0.9)}, ValueError,
     "w_min must be below w_max, got w_min=nan, w_max=0.9"),
])
def test_constructor_errors(kwargs, exc, message):
    with pytest.raises(exc) as e:
        FakeQuantize(**kwargs)
    if message is not None:
        assert str(e.value) == message


# ---------------------------------------------------------------- the grid

@pytest.mark.parametrize("mode", ["train", "eval"])
def test_five_bit_grid_on_the_default_range(mode):
    fq = FakeQuantize(5, QuantParams())
    getattr(fq, mode)()
    x = torch.linspace(-1.5, 1.5, 2001)
    y = fq(x)
    assert y.dtype == torch.float32 and y.shape == x.shape
    torch.testing.assert_close(y.double(), reference(x, 5, -0.9, 0.9), atol=1e-6, rtol=0)
    k = (y.double() + 0.9) / (1.8 / 31)
    torch.testing.assert_close(k, k.round(), atol=1e-5, rtol=0)
    assert y[x < -0.9].eq(torch.tensor(-0.9, dtype=torch.float32)).all()
    assert torch.allclose(y[x > 0.9], torch.tensor(0.9), atol=1e-6)
    zero = fq(torch.tensor([0.0])).item()
    assert zero == pytest.approx(-0.9 + 15 * 1.8 / 31, abs=1e-6)


def test_one_bit_tie_goes_to_the_even_level():
    fq = FakeQuantize(1, QuantParams()).eval()
    out = fq(torch.tensor([0.0, 0.1, -0.1, 2.0]))
    torch.testing.assert_close(out, torch.tensor([-0.9, 0.9, -0.9, 0.9]))


def test_input_dtype_is_kept():
    fq = FakeQuantize(4, QuantParams())
    x = torch.linspace(-1, 1, 11, dtype=torch.float64)
    y = fq(x)
    assert y.dtype == torch.float64
    torch.testing.assert_close(y, reference(x, 4, -0.9, 0.9))


def test_tensor_bounds_give_the_same_grid():
    x = torch.linspace(-1.2, 1.2, 301)
    plain = FakeQuantize(4, QuantParams())(x)
    tens = FakeQuantize(4, QuantParams(4, torch.tensor(-0.9), torch.tensor(0.9)))
    torch.testing.assert_close(tens(x), plain)
    assert repr(tens).endswith("(bits=4, w_min=-0.9000, w_max=0.9000, no_quantize=False)")


@pytest.mark.parametrize("w_min, w_max", [
    (0.0, 1e-44), (torch.tensor(0.0), torch.tensor(1e-44)), (-1e-45, 1e-45),
])
@pytest.mark.parametrize("training", [True, False])
def test_a_range_finer_than_the_dtype_gives_finite_levels(w_min, w_max, training):
    fq = FakeQuantize(5, QuantParams(5, w_min, w_max)).train(training)
    x = torch.tensor([-1.0, 0.0, 1e-45, 0.5, 2.0, float("nan")])
    y = fq(x)
    assert torch.isfinite(y[:-1]).all() and torch.isnan(y[-1])
    # Inside the clamped range: every finite result lies within [w_min, w_max].
    lo, hi = float(w_min), float(w_max)
    assert ((y[:-1] >= torch.tensor(lo)) & (y[:-1] <= torch.tensor(hi))).all()


def test_z8_record_range():
    qp = z8.QuantParams()
    fq = FakeQuantize(4, qp).eval()
    x = torch.linspace(-2, 2, 101) + 0.003  # away from exact midpoints between levels
    torch.testing.assert_close(fq(x).double(), reference(x, 4, qp.w_min, qp.w_max), atol=1e-6, rtol=0)


# ---------------------------------------------------------------- gradients

def test_straight_through_gradient_in_training_and_none_in_eval():
    fq = FakeQuantize(5, QuantParams())
    x = torch.tensor([-1.5, -0.9, -0.3, 0.0, 0.42, 0.9, 1.2], requires_grad=True)
    y_train = fq.train()(x)
    y_train.backward(torch.ones_like(x))
    torch.testing.assert_close(x.grad, torch.tensor([0.0, 1, 1, 1, 1, 1, 0]))

    x.grad = None
    y_eval = fq.eval()(x)
    torch.testing.assert_close(y_eval, y_train.detach(), atol=1e-6, rtol=0)
    y_eval.backward(torch.ones_like(x))
    assert torch.equal(x.grad, torch.zeros_like(x))


def test_gradient_flows_through_a_following_product():
    # The weight reaches a loss through fo * W, as a hardware synapse builds it.
    fq = FakeQuantize(5, QuantParams())
    w = torch.tensor([[0.1, -0.5], [0.95, 0.3]], requires_grad=True)
    (3.0 * fq(w)).sum().backward()
    torch.testing.assert_close(w.grad, torch.tensor([[3.0, 3.0], [0.0, 3.0]]))


# ---------------------------------------------------------------- stochastic rounding

def unit_grid(stochastic=True, stochastic_in_eval=False):
    # Levels 0, 1, ..., 7: the level position equals the value.
    return FakeQuantize(3, QuantParams(3, 0.0, 7.0), stochastic=stochastic,
                        stochastic_in_eval=stochastic_in_eval)


def test_stochastic_rounding_matches_a_seeded_reference():
    fq = unit_grid()
    x = torch.rand(1000) * 7
    torch.manual_seed(7)
    got = fq(x)
    torch.manual_seed(7)
    u = torch.rand_like(x)
    expected = x.floor() + (u < x - x.floor()).float()
    torch.testing.assert_close(got, expected)


def test_stochastic_rounding_probability_and_whole_positions():
    fq = unit_grid()
    out = fq(torch.full((200_000,), 2.25))
    assert set(out.unique().tolist()) <= {2.0, 3.0}
    assert out.sub(2).mean().item() == pytest.approx(0.25, abs=0.005)
    assert fq(torch.full((1000,), 2.0)).eq(2.0).all()
    assert fq._stochastic_round(torch.full((1000,), 4.0)).eq(4.0).all()


@pytest.mark.parametrize("in_eval, expect_random", [(False, False), (True, True)])
def test_stochastic_rounding_in_eval_mode(in_eval, expect_random):
    fq = unit_grid(stochastic_in_eval=in_eval).eval()
    out = fq(torch.full((10_000,), 2.25))
    assert out.eq(3.0).any().item() is expect_random
    assert out.eq(2.0).any()


def test_deterministic_quantizer_draws_no_random_numbers():
    fq = FakeQuantize(5, QuantParams())
    torch.manual_seed(3)
    fq(torch.randn(100))
    after = torch.rand(1)
    torch.manual_seed(3)
    torch.randn(100)
    assert torch.equal(torch.rand(1), after)


# ---------------------------------------------------------------- call forms

def test_call_forms():
    w = torch.tensor([0.1, -0.4])
    b = torch.tensor([0.7])
    fq = FakeQuantize(4, QuantParams())
    assert isinstance(fq(w), torch.Tensor)
    wq, bq = fq(w, b)
    torch.testing.assert_close(wq, fq(w))
    torch.testing.assert_close(bq.double(), reference(b, 4, -0.9, 0.9), atol=1e-6, rtol=0)
    fq.return_tuple_when_bias_provided = False
    out = fq(w, b)
    assert isinstance(out, torch.Tensor)
    torch.testing.assert_close(out, wq)


def test_no_quantize_passes_inputs_through_untouched():
    w, b = torch.randn(3), torch.randn(1)
    fq = FakeQuantize(4, QuantParams())
    fq.no_quantize = True
    assert fq(w) is w
    pair = fq(w, b)
    assert pair[0] is w and pair[1] is b
    fq.return_tuple_when_bias_provided = False
    assert fq(w, b) is w


def test_non_tensor_inputs():
    fq = FakeQuantize(4, QuantParams())
    with pytest.raises(TypeError) as e:
        fq([0.1, 0.2])
    assert str(e.value) == "Input must be a tensor, got <class 'list'>"
    with pytest.raises(TypeError):
        fq(torch.zeros(2), [0.1])


def test_extra_repr_with_a_multi_element_bound_fails():
    fq = FakeQuantize(4, QuantParams())
    fq.w_min = torch.tensor([-0.9, -0.8])
    with pytest.raises(RuntimeError):
        fq.extra_repr()


def test_copy_and_pickle_round_trip():
    fq = FakeQuantize(4, QuantParams(), stochastic=True)
    x = torch.linspace(-1, 1, 9)
    for clone in (copy.deepcopy(fq), pickle.loads(pickle.dumps(fq))):
        assert type(clone) is FakeQuantize and clone.stochastic is True and clone.levels == 16
        torch.testing.assert_close(clone.eval()(x), fq.eval()(x))
    assert pickle.loads(pickle.dumps(qm.check_quant_parameters)) is qm.check_quant_parameters
