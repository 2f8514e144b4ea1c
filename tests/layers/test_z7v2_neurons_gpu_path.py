"""Z7v2Layer's whole-sequence GPU path and to_gpu, run on the CPU through the host build of
the Z7v2 kernels (fixture gpu_on_cpu), against T steps of forward_serial."""
import pytest
import torch

from qalixsdk.layers import net_setup
from qalixsdk.layers.ext.hw import z8_autograd
from qalixsdk.surrogate import fast_sigmoid

from z7_layer_support import (SURROGATE_CASES, Recorder, moved_behind_parametrization,
                             run_serial, set_, storage)

GPU_TEXT = " requested GPU execution, but torch.cuda.is_available() is False."
NO_EXTENSION = "Z7v2 GPU extension is not available. Compile z8_kernels_hip / z8_kernels_cuda first."
PREPARE_GPU = "Before feeding data you have to net_setup(self)."


def make(v2, n=16, topology="FF", **kw):
    return v2.Z7v2Layer(n, torch.linspace(0.003, 0.05, n).tolist(), 0.001, layer_topology=topology, **kw)


@pytest.mark.parametrize("topology, detach, surrogate", SURROGATE_CASES)
def test_gpu_path_equals_serial_steps_with_mismatch(v2, gpu_on_cpu, topology, detach, surrogate):
    torch.manual_seed(12)
    B, T, N = 3, 40, 16
    layer = make(v2, N, topology, ileak_mismatch=True, detach_reset=detach, spike_grad=surrogate(5.0))
    if topology == "RC":
        set_(layer.recurrent_weights, torch.randn(N, N) * 0.3)
    net_setup(layer)  # draws slopes and thresholds
    assert layer._vt_mismatch is not None
    x = (torch.rand(B, T, N) * 0.12).requires_grad_()
    cm, cs = torch.randn(B, T, N), torch.randn(B, T, N).half().float()
    params = [x] + ([layer.recurrent_weights] if topology == "RC" else [])
    spk, mem = run_serial(layer, x)
    ref = torch.autograd.grad((mem * cm).sum() + (spk * cs).sum(), params, retain_graph=True)
    gspk, gmem = layer.forward_gpu(x)
    got = torch.autograd.grad((gmem * cm).sum() + (gspk * cs).sum(), params)
    assert gspk.dtype == gmem.dtype == torch.float32
    assert torch.equal(gspk, spk) and 0.05 < spk.mean() < 0.6
    assert torch.allclose(gmem, mem, rtol=1e-5, atol=1e-6)
    for name, g, r in zip(["x", "recurrent_weights"], got, ref):
        assert torch.allclose(g, r, rtol=1e-4, atol=1e-5 * r.abs().max().item()), name


def test_shapes_and_conversions(v2, gpu_on_cpu):
    layer = make(v2, 5, "ff")
    for shape, expected in [((5,), (1, 1, 5)), ((3, 5), (3, 1, 5)), ((3, 4, 5), (3, 4, 5))]:
        spk, mem = layer.forward_gpu(torch.rand(shape, dtype=torch.float64) * 0.3)
        assert spk.shape == mem.shape == expected and spk.dtype == mem.dtype == torch.float32
        assert set(spk.unique().tolist()) <= {0.0, 1.0}
    x = torch.rand(2, 5) * 0.3
    spk, mem = layer.forward_gpu(x)
    sspk, smem = layer.forward_serial(x)
    assert torch.equal(spk[:, 0], sspk) and torch.allclose(mem[:, 0], smem)
    with pytest.raises(RuntimeError, match=r"x must have shape \(B,T,N\)"):
        layer.forward_gpu(torch.rand(1, 2, 3, 5))


def test_check_order_of_the_recurrent_path(v2, gpu_on_cpu, monkeypatch):
    layer = make(v2, 4, "RC")
    with pytest.raises(RuntimeError) as info:
        layer.forward_gpu(torch.rand(1, 2, 4))
    assert str(info.value) == PREPARE_GPU
    monkeypatch.setattr(v2, "AGradFF", None)
    with pytest.raises(ImportError) as info:
        layer.forward_gpu(torch.rand(1, 2, 4))
    assert str(info.value) == NO_EXTENSION and info.value.__cause__ is None
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    with pytest.raises(RuntimeError) as info:
        layer.forward_gpu(torch.rand(1, 2, 4))
    assert str(info.value) == "Z7v2Layer.forward_gpu" + GPU_TEXT


def test_tensors_reach_the_binding_as_stored(v2, monkeypatch):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    monkeypatch.setattr(v2, "_GPU_DEVICE", "cpu")
    fake = Recorder()
    monkeypatch.setattr(z8_autograd, "hw_ext", fake)
    ff, rc = make(v2, 4), make(v2, 4, "RC", threads=64)
    net_setup(rc)
    ff.forward_gpu(torch.rand(2, 3, 4))
    rc.forward_gpu(torch.rand(2, 3, 4))
    (b1, a1), (b2, a2) = fake.calls
    assert b1 == "forward_ff_binding" and a1[1] is ff.Vleak and a1[2] is ff.Vt and a1[3] == 256
    assert b2 == "forward_rc_binding" and a2[3] is rc.Q_syn and a2[4] == 64


def test_a_new_surrogate_slope_reaches_the_next_call(v2, gpu_on_cpu):
    surrogate = fast_sigmoid(25.0)
    layer = make(v2, 8, spike_grad=surrogate)
    x = (torch.rand(2, 20, 8) * 0.12).requires_grad_()
    grads = []
    for slope in (25.0, 2.0):
        surrogate.slope = slope
        spk, _ = layer.forward_gpu(x)
        grads.append(torch.autograd.grad(spk.sum(), x)[0])
        spk, _ = run_serial(layer, x)
        assert torch.allclose(grads[-1], torch.autograd.grad(spk.sum(), x)[0], rtol=1e-4, atol=1e-6)
    assert not torch.allclose(*grads)


# ------------------------------------------------------------------ to_gpu

def test_to_gpu_keeps_parameters_matrix_mismatch_and_taus(v2, gpu_on_cpu):
    torch.manual_seed(13)
    layer = make(v2, 8, "RC", ileak_mismatch=True, quantization_bit=5)
    net_setup(layer)
    layer(torch.rand(2, 8) * 0.2)
    w, taus, vt_mean = layer.recurrent_weights, layer.taus, layer._vt_mean
    q, vleak, vt = layer.Q_syn.detach().clone(), layer.Vleak.clone(), layer.Vt.clone()
    opt = torch.optim.Adam([w], lr=1e-3)
    for _ in range(2):  # may run twice
        assert layer.to_gpu() is None
        assert (layer.device, layer.target_device, layer.state) == ("gpu", "cuda", None)
        assert layer.forward.__func__ is v2.Z7v2Layer.forward_gpu
        assert layer.recurrent_weights is w and layer.taus is taus and layer._vt_mean is vt_mean
        assert torch.equal(layer.Q_syn, q) and torch.equal(layer.Vleak, vleak) and torch.equal(layer.Vt, vt)
        assert torch.equal(layer.reset_drop, vt + 0.022)
    spk, mem = layer(torch.rand(2, 5, 8) * 0.2)
    (mem.sum() + spk.sum()).backward()
    opt.step()
    assert layer.recurrent_weights is w


def test_to_gpu_moves_the_derived_tensors(v2, gpu_copies):
    layer = make(v2, 4, "RC", ileak_mismatch=True)
    net_setup(layer)
    names = ["recurrent_weights", "_vt", "profile_ids", "_base_slope", "_slope_mismatch",
             "_vt_mismatch", "Vleak", "Vt", "reset_drop"]
    moved = storage(*(getattr(layer, n) for n in names))
    taus, vt_mean = layer.taus, layer._vt_mean
    layer.to_gpu()
    assert moved(*(getattr(layer, n) for n in names))
    assert layer.taus is taus and layer._vt_mean is vt_mean
    assert layer.profile_ids.dtype == torch.int64


def test_to_gpu_of_a_feed_forward_layer(v2, gpu_on_cpu):
    layer = make(v2, 4)
    layer.to_gpu()
    assert not hasattr(layer, "recurrent_weights") and not hasattr(layer, "Q_syn")
    assert layer.state is None and layer.forward.__func__ is v2.Z7v2Layer.forward_gpu


def test_to_gpu_moves_a_parametrized_recurrent_matrix(v2, gpu_copies):
    layer = make(v2, 4, "RC")
    w = moved_behind_parametrization(layer, "recurrent_weights")
    assert torch.allclose(layer.Q_syn, layer.dsp.fo * w)
