"""The PL calibration layer: its map, parameters and construction rules."""
import importlib
import inspect
import math

import pytest
import torch

pl = importlib.import_module("qalixsdk.layers.PLAdjuster")
PLAdjuster = pl.PLAdjuster
LN2 = math.log(2.0)


def reference(module, l):
    """z(l) element by element with the knots as plain numbers."""
    knots = module.knots.flatten().tolist()
    s0 = torch.log1p(torch.exp(module.slope0.detach()))
    s_k = torch.log1p(torch.exp(module.slopesK.detach()))
    z = module.bias.detach() + s0 * l
    for k, knot in enumerate(knots):
        z = z + s_k[:, k] * torch.clamp(l - knot, min=0.0)
    return z


def test_state():
    m = PLAdjuster(3)
    assert list(m.state_dict()) == ["bias", "slope0", "slopesK", "knots"]
    assert [n for n, _ in m.named_parameters()] == ["bias", "slope0", "slopesK"]
    torch.testing.assert_close(m.knots, torch.tensor([[-6.0, -3.6, -1.2, 1.2, 3.6, 6.0]]))
    assert m.bias.shape == (3,) and m.slope0.shape == (3,) and m.slopesK.shape == (3, 6)
    assert all(float(p.detach().abs().sum()) == 0 and p.dtype == torch.float32 for p in m.parameters())
    assert (pl.n_knots, pl.lmin, pl.lmax) == (6, -6.0, 6.0) and type(pl.n_knots) is int
    assert PLAdjuster.__bases__ == (torch.nn.Module,)
    assert str(inspect.signature(PLAdjuster)) == "(n_channels, device='cpu')"


@pytest.mark.parametrize("shape, out", [((3,), (1, 3)), ((5, 3), (5, 3)), ((2, 4, 3), (2, 4, 3)),
                                        ((2, 1), (2, 3))])
def test_shapes(shape, out):
    assert PLAdjuster(3)(torch.randn(shape)).shape == out


def test_fresh_module_slopes_and_value_at_zero():
    m = PLAdjuster(2)
    z0 = m(torch.zeros(2))
    torch.testing.assert_close(z0, torch.full((1, 2), 10.8 * LN2))
    low = (m(torch.full((2,), -7.0)) - m(torch.full((2,), -8.0)))
    high = (m(torch.full((2,), 8.0)) - m(torch.full((2,), 7.0)))
    torch.testing.assert_close(low, torch.full((1, 2), LN2))
    torch.testing.assert_close(high, torch.full((1, 2), 7 * LN2))
    l = torch.linspace(-9, 9, 37).unsqueeze(-1).expand(-1, 2)
    diff = m(l) - m(torch.zeros(2))
    assert torch.equal(torch.sign(diff), torch.sign(l))


def test_matches_reference_for_trained_parameters():
    torch.manual_seed(0)
    m = PLAdjuster(4)
    with torch.no_grad():
        for p in m.parameters():
            p.normal_()
        m.slopesK[0, 2] = 25.0                      # above 20 softplus returns its argument
    l = torch.randn(3, 5, 4) * 5
    torch.testing.assert_close(m(l), reference(m, l))
    big = PLAdjuster(1)
    with torch.no_grad():
        big.slope0.fill_(25.0)
    torch.testing.assert_close(big(torch.tensor([-10.0])) - big(torch.tensor([-11.0])),
                               torch.tensor([[25.0]]))


def test_gradients_reach_every_parameter_and_the_input():
    old = torch.get_default_dtype()
    torch.set_default_dtype(torch.float64)
    try:
        m = PLAdjuster(3)
    finally:
        torch.set_default_dtype(old)
    assert m.knots.dtype == torch.float64 and m.slopesK.dtype == torch.float64
    torch.manual_seed(1)
    with torch.no_grad():
        for p in m.parameters():
            p.normal_()
    l = (torch.randn(2, 3, dtype=torch.float64) * 4).requires_grad_(True)
    torch.autograd.gradcheck(lambda x, *p: m(x), (l,))
    m(l).sum().backward()
    assert all(p.grad is not None and p.grad.abs().sum() > 0 for p in m.parameters())
    # at a knot the lower clamp passes the gradient
    at_knot = PLAdjuster(1)
    x = at_knot.knots[0, 3:4].clone().requires_grad_(True)
    at_knot(x).sum().backward()
    assert at_knot.slopesK.grad[0, 3].item() == 0.0
    assert x.grad.item() == pytest.approx(LN2 * 5)   # slope0 and the knots 0..3


def test_zero_channels_and_device():
    m = PLAdjuster(0, device=torch.device("cpu"))
    assert m.bias.shape == (0,) and m.slopesK.shape == (0, 6) and m.knots.shape == (1, 6)
    assert PLAdjuster(2, "meta").slopesK.device.type == "meta"


@pytest.mark.parametrize("value, suffix", [(True, True), (3.0, False), (None, False), ("3", False)])
def test_n_channels_must_be_exactly_int(value, suffix):
    with pytest.raises(TypeError) as info:
        PLAdjuster(value)
    text = str(info.value)
    assert "'n_channels'" in text and "expected int" in text and type(value).__name__ in text
    assert ("subclasses" in text) is suffix


def test_bad_calls_and_negative_size():
    with pytest.raises(TypeError):
        PLAdjuster()
    with pytest.raises(TypeError):
        PLAdjuster(2, "cpu", 3)
    with pytest.raises(TypeError):
        PLAdjuster(2, colour="red")
    with pytest.raises(RuntimeError):
        PLAdjuster(-1)
    with pytest.raises(RuntimeError):
        PLAdjuster(3)(torch.zeros(2, 4))


def test_module_constants_are_read_at_construction(monkeypatch):
    before = PLAdjuster(1)
    monkeypatch.setattr(pl, "n_knots", 3)
    monkeypatch.setattr(pl, "lmin", -1.0)
    monkeypatch.setattr(pl, "lmax", 1.0)
    after = PLAdjuster(2)
    assert after.knots.tolist() == [[-1.0, 0.0, 1.0]] and after.slopesK.shape == (2, 3)
    assert before.knots.shape == (1, 6)


def test_state_dict_round_trip():
    torch.manual_seed(2)
    a, b = PLAdjuster(3), PLAdjuster(3)
    with torch.no_grad():
        for p in a.parameters():
            p.normal_()
    b.load_state_dict(a.state_dict())
    l = torch.randn(4, 3)
    assert torch.equal(a(l), b(l))
