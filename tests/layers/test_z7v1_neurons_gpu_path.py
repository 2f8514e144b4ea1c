"""Z7v1Layer's whole-sequence GPU path and to_gpu, run on the CPU through the host build of
the Z7v1 kernels (fixture gpu_on_cpu), against T steps of forward_serial."""
import pytest
import torch

from qalixsdk.layers import net_setup
from qalixsdk.layers.ext.hw import z7_autograd

from z7_layer_support import (SURROGATE_CASES, Recorder, moved_behind_parametrization,
                             run_serial, set_, storage)

GPU_TEXT = " requested GPU execution, but torch.cuda.is_available() is False."


def make(v1, n=16, topology="FF", **kw):
    return v1.Z7v1Layer(n, torch.linspace(0.005, 0.05, n).tolist(), 0.001, layer_topology=topology, **kw)


def with_pl(layer, seed=0):
    """PL mode with a calibrator that is not the identity."""
    g = torch.Generator().manual_seed(seed)
    n = layer.n_neurons
    layer.set_pltemperature(0.6)
    set_(layer.calib.slope0, torch.randn(n, generator=g) * 0.5)
    set_(layer.calib.slopesK, torch.randn(n, 6, generator=g) * 0.5)
    set_(layer.calib.bias, torch.randn(n, generator=g))
    return layer


@pytest.mark.parametrize("topology, detach, surrogate", SURROGATE_CASES)
def test_gpu_path_equals_serial_steps(v1, gpu_on_cpu, topology, detach, surrogate):
    torch.manual_seed(7)
    B, T, N = 3, 40, 16
    layer = make(v1, N, topology, detach_reset=detach, spike_grad=surrogate(4.0))
    if topology == "RC":
        set_(layer.recurrent_weights, torch.randn(N, N) * 0.15)
    check_against_serial(layer, B, T)


@pytest.mark.parametrize("topology", ["FF", "RC"])
def test_pl_gpu_path_equals_serial_steps(v1, gpu_on_cpu, topology):
    torch.manual_seed(8)
    layer = with_pl(make(v1, 16, topology))  # the CPU PL step propagates through the reset
    if topology == "RC":
        set_(layer.recurrent_weights, torch.randn(16, 16) * 0.15)
    check_against_serial(layer, 3, 30)


def check_against_serial(layer, B, T):
    net_setup(layer)
    N = layer.n_neurons
    x = (torch.rand(B, T, N) * 14).requires_grad_()
    # Spike gradients travel as float16 on the GPU path: coefficients float16 holds exactly.
    cm, cs, cz = torch.randn(B, T, N), torch.randn(B, T, N).half().float(), torch.randn(B, T, N)
    params = [x] + ([layer.recurrent_weights] if layer.layer_topology == "RC" else [])

    def loss(out):
        return sum((o * c).sum() for o, c in zip(out, (cs, cm, cz)))

    ref = run_serial(layer, x)
    ref_grads = torch.autograd.grad(loss(ref), params, retain_graph=True)  # Q_syn is shared
    got = layer.forward_gpu(x)
    grads = torch.autograd.grad(loss(got), params)

    assert len(got) == len(ref) and all(g.dtype == torch.float32 for g in got)
    assert torch.equal(got[0], ref[0]) and 0.05 < ref[0].mean() < 0.6
    assert torch.allclose(got[1], ref[1], rtol=1e-5, atol=1e-6)  # float32 rounding
    if len(got) == 3:
        # z = calib(r) - calib(0) on the CPU, where sums of up to ~20 cancel: their rounding.
        assert torch.allclose(got[2], ref[2], rtol=1e-5, atol=1e-5)
    for name, g, r in zip(["x", "recurrent_weights"], grads, ref_grads):
        assert torch.allclose(g, r, rtol=1e-4, atol=1e-5 * r.abs().max().item()), name


def test_tensors_reach_the_binding_unconverted(v1, monkeypatch):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    monkeypatch.setattr(v1, "_GPU_DEVICE", "cpu")
    fake = Recorder()
    monkeypatch.setattr(z7_autograd, "hw_ext", fake)
    ff, rc = make(v1, 4), make(v1, 4, "RC")
    net_setup(rc)
    x = torch.rand(2, 5, 4, dtype=torch.float64)
    ff.forward_gpu(x)
    rc.forward_gpu(x)
    (b1, a1), (b2, a2) = fake.calls
    assert b1 == "forward_ff_binding" and a1[1] is ff.Vleak and a1[2] == 256
    assert b2 == "forward_rc_binding" and a2[1] is rc.Vleak and a2[2] is rc.Q_syn
    assert a1[0].dtype == torch.float32 and a1[0].is_contiguous() and torch.equal(a1[0], x.float())
    for layer in (with_pl(ff), with_pl(rc)):
        layer.forward_gpu(x)
    (b3, a3), (b4, a4) = fake.calls[2:]
    assert b3 == "forward_ff_pl_binding" and a3[1] is ff.Vleak and a3[2] is ff.calib.slope0
    assert a3[3] is ff.calib.slopesK and a3[4].shape == (6,) and a3[5] == pytest.approx(0.6)
    assert b4 == "forward_rc_pl_binding" and a4[2] is rc.Q_syn


def test_shapes_conversions_and_independent_calls(v1, gpu_on_cpu):
    layer = make(v1, 5, "ff")
    x = torch.rand(3, 5, dtype=torch.float64) * 30
    spk, mem = layer.forward_gpu(x)
    assert spk.shape == mem.shape == (3, 1, 5) and spk.dtype == mem.dtype == torch.float32
    sspk, smem = layer.forward_serial(x.float())
    assert torch.equal(spk[:, 0], sspk) and torch.allclose(mem[:, 0], smem)
    state = layer.state
    seq = torch.rand(2, 7, 5) * 20
    first, second = layer.forward_gpu(seq), layer.forward_gpu(seq)
    assert all(torch.equal(a, b) for a, b in zip(first, second)) and layer.state is state
    with pytest.raises(RuntimeError, match=r"x must have shape \(B,T,N\)"):
        layer.forward_gpu(torch.rand(5))


def test_pl_path_never_consults_the_surrogate(v1, gpu_on_cpu, monkeypatch):
    def refuse(_):
        raise AssertionError("surrogate encoded")

    monkeypatch.setattr(v1, "encode_surrogate", refuse)
    layer = with_pl(make(v1, 4))
    assert len(layer.forward_gpu(torch.rand(2, 3, 4) * 20)) == 3
    with pytest.raises(AssertionError, match="surrogate encoded"):
        make(v1, 4).forward_gpu(torch.rand(2, 3, 4))


def test_gpu_check_and_unprepared_recurrent_layer(v1, gpu_on_cpu, monkeypatch):
    layer = make(v1, 4, "RC")
    with pytest.raises(AttributeError, match="Q_syn"):
        layer.forward_gpu(torch.rand(1, 2, 4))
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    with pytest.raises(RuntimeError) as info:
        layer.forward_gpu(torch.rand(1, 2, 4))
    assert str(info.value) == "Z7v1Layer.forward_gpu" + GPU_TEXT


def test_layer_built_for_the_gpu(v1, gpu_on_cpu):
    layer = make(v1, 4, "RC", device="gpu")
    assert (layer.device, layer.target_device) == ("gpu", "cuda")
    assert layer.forward.__func__ is v1.Z7v1Layer.forward_gpu
    assert layer.Vleak.dtype == torch.float32 and layer.Vleak.is_contiguous()
    net_setup(layer)
    spk, mem = layer(torch.rand(2, 6, 4) * 20)
    assert spk.shape == (2, 6, 4)


# ------------------------------------------------------------------ to_gpu

def test_to_gpu(v1, gpu_on_cpu):
    torch.manual_seed(9)
    layer = with_pl(make(v1, 8, "RC", ileak_mismatch=True, stddev=0.05, quantization_bit=5))
    net_setup(layer)
    layer(torch.rand(2, 8))
    w, params = layer.recurrent_weights, list(layer.parameters())
    opt = torch.optim.Adam(params, lr=1e-3)
    q, noise, drawn = layer.Q_syn, layer.Q_syn_mismatch, layer._Ileak_mismatch
    assert layer.to_gpu() is None
    assert (layer.device, layer.target_device, layer.state) == ("gpu", "cuda", None)
    assert layer.forward.__func__ is v1.Z7v1Layer.forward_gpu
    assert layer.recurrent_weights is w and list(layer.parameters()) == params
    assert layer.Q_syn is not q and torch.equal(layer.Q_syn, q)
    assert torch.equal(layer.Q_syn_mismatch, noise) and torch.equal(layer._Ileak_mismatch, drawn)
    spk, mem, z = layer(torch.rand(2, 5, 8) * 20)
    (mem.sum() + spk.sum()).backward()
    opt.step()
    layer.to_gpu()  # again: the moves are no-ops, Q_syn is rebuilt
    assert layer.recurrent_weights is w


def test_to_gpu_moves_every_tensor(v1, gpu_copies):
    layer = with_pl(make(v1, 4, "RC", ileak_mismatch=True, stddev=0.05))
    net_setup(layer)
    calib = list(layer.calib.parameters())
    tensors = [layer.recurrent_weights, layer.Vleak, layer.Q_syn_mismatch, layer.pl_temperature,
               layer._Ileak_mismatch] + calib
    moved = storage(*tensors)
    nominal = layer._Ileak
    layer.to_gpu()
    assert list(layer.calib.parameters()) == calib and layer._Ileak is nominal
    assert moved(layer.recurrent_weights, layer.Vleak, layer.Q_syn_mismatch, layer.pl_temperature,
                 layer._Ileak_mismatch, *layer.calib.parameters())


def test_to_gpu_moves_a_parametrized_recurrent_matrix(v1, gpu_copies):
    layer = make(v1, 4, "RC")
    w = moved_behind_parametrization(layer, "recurrent_weights")
    assert torch.allclose(layer.Q_syn, layer.dsp.fo * w - layer.dsp.to * w ** 3)


def test_to_gpu_without_gpu_changes_nothing(v1, no_gpu):
    layer = make(v1, 4, "RC")
    with pytest.raises(RuntimeError) as info:
        layer.to_gpu()
    assert str(info.value) == "Z7v1Layer.to_gpu" + GPU_TEXT
    assert layer.device == "cpu" and layer.forward.__func__ is v1.Z7v1Layer.forward_serial
    assert not hasattr(layer, "Q_syn")
