"""Z7v2Layer's CPU step, state and build_Q."""
import pytest
import torch

from qalixsdk.layers import net_setup
from qalixsdk.surrogate import atan

from z7_layer_support import run_serial, set_, z7v2_sequence

PREPARE = "Before feeding data you have to do net_setup(self)."


def make(v2, n=4, taus=0.01, dt=0.001, **kw):
    return v2.Z7v2Layer(n, taus, dt, **kw)


def reference(layer, x):
    Q = layer.Q_syn if layer.layer_topology.upper() == "RC" else None
    return z7v2_sequence(x, layer.Vleak, layer.Vt, layer.spike_grad, Q, vth=layer._vth)


def test_threshold_reset_and_floor_table(v2):
    layer = make(v2, n=6)
    vt = layer.Vt[0].item()
    x = torch.tensor([[vt, vt + 0.01, vt + 0.022, 0.3, -0.5, 0.1]])
    spk, mem = layer(x)
    assert spk.tolist() == [[0.0, 1.0, 1.0, 1.0, 0.0, 0.0]]
    assert mem[0, 0].item() == vt  # on the threshold: no spike, no reset
    assert mem[0, 1].item() == 0.0 and mem[0, 2].item() == 0.0  # overshoot <= 0.022 V
    assert mem[0, 3].item() == pytest.approx(0.3 - vt - 0.022)  # the excess above the drop
    assert mem[0, 4].item() == 0.0 and mem[0, 5].item() == pytest.approx(0.1)
    for _ in range(3):
        _, mem = layer(torch.zeros(1, 6))
    assert mem[0, 1].item() == 0.0  # an empty membrane neither leaks nor moves


def test_neurons_spike_at_their_own_thresholds(v2):
    layer = make(v2, n=2)
    layer._vt_mismatch = torch.tensor([0.18, 0.22])
    layer._slope_mismatch = layer._base_slope.clone()
    layer.compute_threshold()
    spk, mem = layer(torch.tensor([[0.2, 0.2]]))
    assert spk.tolist() == [[1.0, 0.0]] and mem[0, 1].item() == pytest.approx(0.2)


def test_shapes_dtypes_and_state(v2):
    layer = make(v2, n=3)
    spk, mem = layer(torch.tensor([0.1, 0.3, 0.0]))
    assert spk.shape == mem.shape == layer.state["mem"].shape == (1, 3)
    layer.reset()
    spk, mem = layer(torch.rand(2, 3, dtype=torch.float64))
    assert spk.dtype == mem.dtype == layer.state["spk"].dtype == torch.float64
    state = layer.state
    spk, mem = layer(torch.rand(2, 3, dtype=torch.float64))
    assert layer.state is state and state["mem"] is mem and state["spk"] is spk


def test_bptt_through_the_state_cut_by_clearing_it(v2):
    layer = make(v2, n=3, taus=0.03)
    first = torch.full((2, 3), 0.15, requires_grad=True)
    layer(first)
    _, mem = layer(torch.full((2, 3), 0.01))
    (g,) = torch.autograd.grad(mem.sum(), first)
    assert g.abs().sum() > 0
    layer(first)
    layer.state = None
    _, mem = layer(torch.full((2, 3), 0.01))
    assert not mem.requires_grad


@pytest.mark.parametrize("topology", ["FF", "RC"])
def test_steps_match_the_plain_recurrence(v2, topology):
    torch.manual_seed(3)
    layer = make(v2, n=6, taus=torch.linspace(0.003, 0.05, 6).tolist(), layer_topology=topology,
                 ileak_mismatch=True, spike_grad=atan(4.0))
    if topology == "RC":
        set_(layer.recurrent_weights, torch.randn(6, 6) * 0.5)
    net_setup(layer)
    x = (torch.rand(3, 15, 6) * 0.12).requires_grad_()
    spk, mem = run_serial(layer, x)
    rspk, rmem = reference(layer, x)
    assert torch.equal(spk, rspk) and torch.equal(mem, rmem) and 0 < spk.mean() < 0.6
    g = torch.autograd.grad(mem.sum() + spk.sum(), x)[0]
    r = torch.autograd.grad(rmem.sum() + rspk.sum(), x)[0]
    assert torch.allclose(g, r, rtol=1e-4, atol=1e-6)  # the leak node rounds its own way


def test_detach_reset_changes_nothing_on_the_cpu(v2):
    torch.manual_seed(4)
    x = (torch.rand(2, 12, 5) * 0.15).requires_grad_()
    out = []
    for detach in (False, True):
        layer = make(v2, n=5, detach_reset=detach)
        spk, mem = run_serial(layer, x)
        out.append((spk, mem, torch.autograd.grad(mem.sum() + spk.sum(), x)[0]))
    assert all(torch.equal(a, b) for a, b in zip(*out)) and out[0][0].sum() > 0


def test_recurrent_guard_and_rows(v2):
    layer = make(v2, n=3, layer_topology="rc")
    with pytest.raises(RuntimeError) as info:
        layer(torch.zeros(1, 3))
    assert str(info.value) == PREPARE and layer.state is None
    with pytest.raises(AttributeError, match="Q_syn"):
        layer.forward_ff(torch.zeros(1, 3))
    set_(layer.recurrent_weights, torch.tensor([[0.0, 0.4, 0.8], [0.0, 0.0, 0.0], [0.0, 0.0, 0.0]]))
    net_setup(layer)
    _, mem = layer(torch.tensor([[0.3, 0.0, 0.0]]))  # neuron 0 spikes; no recurrent input yet
    assert mem[0, 1:].tolist() == [0.0, 0.0]
    _, mem = layer(torch.zeros(1, 3))
    # Row 0 of Q_syn is what neuron 0's spike adds to every neuron.
    assert torch.allclose(mem[0, 1:], layer.Q_syn[0, 1:])
    layer.reset()
    layer(torch.zeros(1, 3))


@pytest.mark.parametrize("training", [True, False])
def test_build_q_on_the_quantizer_levels(v2, training):
    torch.manual_seed(5)
    layer = make(v2, n=4, layer_topology="RC", quantization_bit=3)
    set_(layer.recurrent_weights, torch.randn(4, 4))
    layer.train(training)
    layer.build_Q()
    levels = torch.linspace(layer.qp.w_min, layer.qp.w_max, 8)
    wq = layer.fake_quant(layer.recurrent_weights).detach()
    assert torch.isclose(wq.unsqueeze(-1), levels).any(-1).all()
    assert torch.equal(layer.Q_syn, layer.dsp.fo * wq)
    assert layer.Q_syn.dtype == torch.float32 and layer.Q_syn.is_contiguous()
    if training:
        layer.Q_syn.sum().backward()
        inside = layer.recurrent_weights.detach().abs() < layer.qp.w_max
        assert torch.equal(layer.recurrent_weights.grad, layer.dsp.fo * inside.float())
