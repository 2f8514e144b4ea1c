"""Z7v1Layer's CPU step, state, build_Q and the soft-spike PL mode."""
import math

import pytest
import torch

from qalixsdk.layers import net_setup
from qalixsdk.surrogate import atan

from z7_layer_support import run_serial, set_, z7v1_sequence

PREPARE = ("Before feeding data you have to prepare the network (net_setup(self) inside the "
           "forward pass of the module).")


def make(v1, n=4, taus=0.01, dt=0.001, **kw):
    return v1.Z7v1Layer(n, taus, dt, **kw)


def reference(layer, x, **kw):
    Q = layer.Q_syn if layer.layer_topology.upper() == "RC" else None
    h = layer.hwp
    return z7v1_sequence(x, layer.Vleak, layer.spike_grad, Q, C=h.C, vth=h._vth, vt=h.vt, **kw)


# ------------------------------------------------------------------ hand cases

def test_rest_stays_at_zero(v1):
    layer = make(v1, n=3)
    for _ in range(3):
        spk, mem = layer(torch.zeros(2, 3))
    assert torch.equal(mem, torch.zeros(2, 3)) and torch.equal(spk, torch.zeros(2, 3))


def test_threshold_equality_spike_and_reset(v1):
    layer = make(v1, n=3)
    layer._vt = torch.tensor(0.25)  # 25 / C = 0.25 exactly: the membrane lands on it
    spk, mem = layer(torch.tensor([[25.0, 30.0, 10.0]]))
    assert spk.tolist() == [[0.0, 1.0, 0.0]]
    assert mem[0, 0].item() == 0.25 and mem[0, 1].item() == 0.0
    assert mem[0, 2].item() == pytest.approx(0.1)
    layer._free_mem = True
    layer.reset()
    spk, mem = layer(torch.tensor([[25.0, 30.0, 10.0]]))
    assert spk.tolist() == [[0.0, 1.0, 0.0]] and mem[0, 1].item() == pytest.approx(0.3)


def test_leak_of_the_second_step(v1):
    layer = make(v1, n=2, taus=[0.01, 0.005])
    layer(torch.tensor([[15.0, 15.0]]))
    spk, mem = layer(torch.tensor([[1.0, 0.0]]))
    vleak = (13.6 / torch.tensor([0.01, 0.005])) * 0.001 / 100.0
    expected = 0.15 - vleak * (1 - torch.exp(torch.tensor(-0.15 * 0.9 / 0.0252))) + torch.tensor([0.01, 0.0])
    assert torch.allclose(mem[0], expected, atol=1e-7) and spk.sum() == 0


def test_one_dimensional_input_is_a_batch_of_one(v1):
    layer = make(v1, n=3)
    spk, mem = layer(torch.tensor([5.0, 25.0, 1.0]))
    assert spk.shape == mem.shape == (1, 3) and layer.state["mem"].shape == (1, 3)


def test_state_is_one_dictionary_with_history(v1):
    layer = make(v1, n=3)
    x = torch.full((2, 3), 12.0, requires_grad=True)
    layer(x)
    state = layer.state
    assert set(state) == {"mem", "spk"}
    spk, mem = layer(torch.zeros(2, 3))
    assert layer.state is state and state["mem"] is mem and state["spk"] is spk
    mem.sum().backward()  # the second step's membrane reaches the first step's input
    assert x.grad is not None and x.grad.abs().sum() > 0
    layer.reset()
    assert layer.state is None


def test_float64_input_keeps_its_dtype(v1):
    layer = make(v1, n=3)
    spk, mem = layer(torch.rand(2, 3, dtype=torch.float64) * 30)
    assert spk.dtype == mem.dtype == layer.state["mem"].dtype == torch.float64


@pytest.mark.parametrize("topology", ["FF", "RC"])
def test_steps_match_the_plain_recurrence(v1, topology):
    torch.manual_seed(2)
    layer = make(v1, n=6, taus=torch.linspace(0.005, 0.05, 6).tolist(), layer_topology=topology,
                 spike_grad=atan(3.0))
    if topology == "RC":
        set_(layer.recurrent_weights, torch.randn(6, 6) * 0.3)
    net_setup(layer)
    x = (torch.rand(3, 15, 6) * 12).requires_grad_()
    spk, mem = run_serial(layer, x)
    rspk, rmem = reference(layer, x)
    assert torch.equal(spk, rspk) and torch.equal(mem, rmem)
    assert 0 < spk.mean() < 0.6
    g = torch.autograd.grad((mem.sum() + spk.sum()), x)[0]
    r = torch.autograd.grad((rmem.sum() + rspk.sum()), x)[0]
    assert torch.allclose(g, r, rtol=1e-4, atol=1e-6)  # the leak node rounds its own way


def test_detach_reset_changes_gradients_only(v1):
    torch.manual_seed(3)
    x = (torch.rand(2, 12, 5) * 15).requires_grad_()
    results = []
    for detach in (False, True):
        layer = make(v1, n=5, detach_reset=detach)
        spk, mem = run_serial(layer, x)
        results.append((spk, mem, torch.autograd.grad(mem.sum(), x)[0]))
    (s0, m0, g0), (s1, m1, g1) = results
    assert torch.equal(s0, s1) and torch.equal(m0, m1) and s0.sum() > 0
    assert not torch.allclose(g0, g1)


# ------------------------------------------------------------------ recurrent layers

def test_recurrent_guard_and_rows(v1):
    layer = make(v1, n=3, layer_topology="rc")
    with pytest.raises(RuntimeError) as info:
        layer(torch.zeros(1, 3))
    assert str(info.value) == PREPARE and layer.state is None
    with pytest.raises(AttributeError, match="Q_syn"):
        layer.forward_ff(torch.zeros(1, 3))
    set_(layer.recurrent_weights, torch.tensor([[0.0, 0.1, 0.2], [0.0, 0.0, 0.0], [0.0, 0.0, 0.0]]))
    net_setup(layer)
    layer(torch.tensor([[30.0, 0.0, 0.0]]))  # neuron 0 spikes
    _, mem = layer(torch.zeros(1, 3))
    # Row 0 of Q_syn is the charge neuron 0's spike delivers to every neuron.
    assert torch.allclose(mem[0], layer.Q_syn[0] / 100.0)
    layer.reset()
    layer(torch.zeros(1, 3))  # prepared once, it keeps stepping on the same matrix


def test_build_q_is_the_cubic_transfer(v1):
    torch.manual_seed(4)
    layer = make(v1, n=4, layer_topology="RC")
    w = layer.recurrent_weights
    layer.build_Q()
    fo, to = layer.dsp.fo, layer.dsp.to
    assert torch.equal(layer.Q_syn, fo * w - to * w ** 3)
    assert layer.Q_syn.dtype == torch.float32 and layer.Q_syn.is_contiguous()
    layer.Q_syn.sum().backward()
    assert torch.allclose(w.grad, fo - 3 * to * w.detach() ** 2)


def test_build_q_quantizes_then_adds_the_noise(v1):
    torch.manual_seed(5)
    layer = make(v1, n=4, layer_topology="RC", quantization_bit=3, stddev=0.05)
    set_(layer.recurrent_weights, torch.randn(4, 4) * 0.5)
    net_setup(layer)
    levels = torch.linspace(layer.qp.w_min, layer.qp.w_max, 8)
    wq = layer.fake_quant(layer.recurrent_weights).detach()
    assert torch.isclose(wq.unsqueeze(-1), levels).any(-1).all()
    fo, to = layer.dsp.fo, layer.dsp.to
    assert torch.allclose(layer.Q_syn, fo * wq - to * wq ** 3 + layer.Q_syn_mismatch)
    assert layer.Q_syn_mismatch.abs().sum() > 0


# ------------------------------------------------------------------ PL mode

def test_set_pltemperature(v1):
    layer = make(v1, n=3, layer_topology="RC")
    assert not hasattr(layer, "pl_temperature")
    layer.set_pltemperature(0.5)
    assert layer.pl_temperature.dtype == torch.float32 and layer.pl_temperature.item() == 0.5
    assert layer.calib.slope0.shape == (3,) and layer.calib.slopesK.shape == (3, 6)
    assert list(layer.state_dict()) == ["recurrent_weights", "pl_temperature", "calib.bias",
                                        "calib.slope0", "calib.slopesK", "calib.knots"]
    set_(layer.calib.slope0, torch.ones(3))
    layer.set_pltemperature(2)
    assert layer.pl_temperature.dtype == torch.int64 and layer.pl_temperature.item() == 2
    assert torch.equal(layer.calib.slope0, torch.zeros(3))  # a fresh calibrator


@pytest.mark.parametrize("temperature", [0, 0.0, -1.0, math.inf, math.nan])
def test_pltemperature_must_be_finite_and_positive(v1, temperature):
    layer = make(v1, n=3)
    with pytest.raises(ValueError, match="pl_temperature must be a finite positive number"):
        layer.set_pltemperature(temperature)
    assert not hasattr(layer, "pl_temperature") and not hasattr(layer, "calib")
    layer.set_pltemperature(1.0)
    calib = layer.calib
    with pytest.raises(ValueError):
        layer.set_pltemperature(temperature)
    assert layer.calib is calib and layer.pl_temperature.item() == 1.0


@pytest.mark.parametrize("temperature, text", [
    (1e39, "got 1e+39 (stored as inf in torch.float32)"),
    (1e-50, "got 1e-50 (stored as 0.0 in torch.float32)"),
])
def test_pltemperature_is_checked_as_stored(v1, temperature, text):
    layer = make(v1, n=3)
    with pytest.raises(ValueError) as info:
        layer.set_pltemperature(temperature)
    assert str(info.value).startswith("pl_temperature must be a finite positive number, got ")
    assert str(info.value).endswith(text)
    assert not hasattr(layer, "pl_temperature") and not hasattr(layer, "calib")
    layer.set_pltemperature(torch.tensor(1e39, dtype=torch.float64))  # finite in its own dtype
    assert layer.pl_temperature.item() == 1e39


def pl_layer(v1, topology="FF", n=4, detach=False):
    torch.manual_seed(6)
    layer = make(v1, n=n, layer_topology=topology, detach_reset=detach)
    layer.set_pltemperature(0.7)
    c = layer.calib
    set_(c.bias, torch.randn(n))
    set_(c.slope0, torch.randn(n))
    set_(c.slopesK, torch.randn(n, 6))
    net_setup(layer)
    return layer


@pytest.mark.parametrize("topology", ["FF", "RC"])
def test_pl_steps_match_the_plain_recurrence(v1, topology):
    layer = pl_layer(v1, topology)
    x = (torch.rand(2, 10, 4) * 12).requires_grad_()
    spk, mem, z = run_serial(layer, x)
    rspk, rmem, rz = reference(layer, x, pl=(layer.calib, layer.pl_temperature))
    assert torch.equal(spk, rspk) and torch.equal(mem, rmem) and torch.equal(z, rz)
    assert set(spk.unique().tolist()) <= {0.0, 1.0} and spk.sum() > 0
    params = [x, layer.calib.slope0, layer.calib.slopesK]
    g = torch.autograd.grad(mem.sum() + spk.sum() + z.sum(), params)
    r = torch.autograd.grad(rmem.sum() + rspk.sum() + rz.sum(), params)
    assert all(torch.allclose(a, b) for a, b in zip(g, r))
    assert g[1].abs().sum() > 0  # the calibrator trains on the CPU


def test_pl_spike_is_hard_with_the_sigmoid_gradient(v1):
    layer = pl_layer(v1)
    layer._vt = torch.tensor(0.25)
    x = torch.tensor([[25.0, 30.0, 10.0, 5.0]], requires_grad=True)
    spk, mem, z = layer(x)
    assert spk.tolist() == [[0.0, 1.0, 0.0, 0.0]] and z[0, 0].item() == 0.0 and z[0, 3].item() != 0
    # Straight through: the spike's gradient is that of sigmoid(z / T) at rel_mem.
    rel = (x / 100.0 - 0.25).detach().requires_grad_()
    zz = layer.calib.forward(rel) - layer.calib.forward(torch.zeros_like(rel))
    (expected,) = torch.autograd.grad(torch.sigmoid(zz / 0.7).sum(), rel)
    (got,) = torch.autograd.grad(spk.sum(), x)
    assert torch.allclose(got, expected / 100.0)
    assert torch.allclose(z[0], zz.detach()[0])


def test_pl_mode_does_not_read_detach_reset(v1):
    x = (torch.rand(2, 8, 4) * 12).requires_grad_()
    out = []
    for detach in (False, True):
        layer = pl_layer(v1, detach=detach)
        spk, mem, z = run_serial(layer, x)
        out.append((spk, mem, z, torch.autograd.grad(mem.sum() + spk.sum(), x)[0]))
    assert all(torch.equal(a, b) for a, b in zip(*out))
