"""LIFLayer's whole-sequence GPU path and to_gpu, run on the CPU through the host build of
the LIF kernels (fixture gpu_on_cpu), against T steps of forward_serial."""
import logging

import pytest
import torch
from torch import nn

from qalixsdk.layers import net_setup
from qalixsdk.surrogate import atan, fast_sigmoid

from lif_layer_support import run_serial

PREPARE_GPU = "Before feeding data you have to prepare the network (build_Q / net_setup)."


def make(lif, n, topology="FF", th=1.0, reset="subtraction", **kw):
    return lif.LIFLayer(n, 0.02, th, reset, 0.001, layer_topology=topology, **kw)


def dyadic(shape, lo, hi, step, gen):
    """Values lo, lo + step, ..., hi: sums and halvings of them stay exact in float32."""
    k = torch.randint(0, int(round((hi - lo) / step)) + 1, shape, generator=gen)
    return lo + step * k.to(torch.float32)


def set_(param, values):
    with torch.no_grad():
        param.copy_(values)


@pytest.mark.parametrize("topology", ["FF", "RC"])
def test_gpu_path_equals_serial_steps_exactly(lif, gpu_on_cpu, topology):
    """On values whose arithmetic is exact in float32 (power-of-two decays, dyadic inputs,
    thresholds and weights) rounding order cannot matter: both paths agree bit for bit."""
    gen = torch.Generator().manual_seed(3)
    B, T, N = 4, 12, 16
    layer = make(lif, N, topology, learn_taus=True, learn_thresholds=True)
    set_(layer._d_taus, torch.tensor([0.0, 0.5, 1.0, 0.5] * 4))
    set_(layer.thresholds, dyadic((N,), 0.5, 1.5, 0.125, gen))
    if topology == "RC":
        set_(layer.recurrent_weights, dyadic((N, N), -0.5, 0.5, 1 / 32, gen))
    net_setup(layer)
    x = dyadic((B, T, N), -0.5, 1.5, 1 / 64, gen)
    spk, mem = run_serial(layer, x)
    gspk, gmem = layer.forward_gpu(x)
    assert gspk.dtype == torch.float32 and gmem.dtype == torch.float32
    assert torch.equal(gspk, spk) and torch.equal(gmem, mem)
    assert 0 < spk.mean() < 1


CASES = [
    pytest.param(topology, detach, surrogate, id=f"{topology}-{'detach' if detach else 'nodetach'}-{surrogate}")
    for topology in ("FF", "RC") for detach in (False, True) for surrogate in ("fast_sigmoid", "atan")
]


@pytest.mark.parametrize("topology, detach, surrogate", CASES)
def test_gpu_path_matches_serial_steps_and_gradients(lif, gpu_on_cpu, topology, detach, surrogate):
    torch.manual_seed(5)
    B, T, N = 3, 40, 24
    spike_grad = fast_sigmoid(10.0) if surrogate == "fast_sigmoid" else atan(3.0)
    layer = lif.LIFLayer(N, torch.linspace(0.003, 0.05, N), torch.linspace(0.4, 1.2, N), "subtraction",
                         0.001, spike_grad=spike_grad, layer_topology=topology, learn_taus=True,
                         learn_thresholds=True, detach_reset=detach)
    if topology == "RC":
        set_(layer.recurrent_weights, layer.recurrent_weights * 0.5)
    net_setup(layer)
    x = (torch.rand(B, T, N) * 0.6).requires_grad_()
    # The spike trace travels as float16, and so does the gradient that reaches it: spike
    # coefficients that float16 holds exactly keep the comparison at float32 precision.
    cm, cs = torch.randn(B, T, N), torch.randn(B, T, N).half().float()

    params = [x, layer._d_taus, layer.thresholds]
    if topology == "RC":
        params.append(layer.recurrent_weights)
    spk, mem = run_serial(layer, x)
    ref = torch.autograd.grad((mem * cm).sum() + (spk * cs).sum(), params)
    gspk, gmem = layer.forward_gpu(x)
    got = torch.autograd.grad((gmem * cm).sum() + (gspk * cs).sum(), params)

    assert torch.equal(gspk, spk)
    assert torch.allclose(gmem, mem, rtol=1e-5, atol=1e-5)
    assert 0.05 < spk.mean() < 0.6
    for name, g, r in zip(["x", "decay", "thresholds", "recurrent_weights"], got, ref):
        assert g.shape == r.shape
        scale = r.abs().max().item()
        assert torch.allclose(g, r, rtol=1e-5, atol=1e-5 * scale), name


@pytest.mark.parametrize("mechanism", ["zero", "none", "Subtraction"])
def test_gpu_path_always_resets_by_subtraction(lif, gpu_on_cpu, mechanism):
    torch.manual_seed(6)
    x = torch.rand(2, 20, 8) * 1.5
    gpu_layer = make(lif, 8, reset=mechanism, device="gpu")
    reference = make(lif, 8)
    spk, mem = run_serial(reference, x)
    gspk, gmem = gpu_layer(x)
    assert torch.equal(gspk, spk) and torch.equal(gmem, mem)


def test_gpu_path_shapes_and_conversions(lif, gpu_on_cpu):
    layer = make(lif, 5, "ff")
    x = torch.rand(3, 5, dtype=torch.float64) * 2
    spk, mem = layer.forward_gpu(x)
    assert spk.shape == mem.shape == (3, 1, 5)
    assert spk.dtype == mem.dtype == torch.float32
    layer.reset()
    sspk, smem = layer.forward_serial(x.float())
    assert torch.equal(spk[:, 0], sspk) and torch.equal(mem[:, 0], smem)
    state, kept = layer.state, dict(layer.state)
    seq = torch.rand(2, 7, 5).transpose(0, 1).contiguous().transpose(0, 1)  # not contiguous
    first, second = layer.forward_gpu(seq), layer.forward_gpu(seq)
    assert torch.equal(first[0], second[0]) and torch.equal(first[1], second[1])
    assert layer.state is state and all(state[k] is v for k, v in kept.items())  # untouched
    with pytest.raises(RuntimeError, match=r"x must have shape \(B,T,N\)"):
        layer.forward_gpu(torch.rand(5))


def test_recurrent_gpu_path_guard_and_limit(lif, gpu_on_cpu):
    layer = make(lif, 6, "rc")
    with pytest.raises(RuntimeError) as info:
        layer.forward_gpu(torch.rand(2, 3, 6))
    assert str(info.value) == PREPARE_GPU
    assert layer.build_Q() is None
    spk, mem = layer.forward_gpu(torch.rand(2, 3, 6))
    assert spk.shape == (2, 3, 6)
    big = make(lif, 91, "RC")
    big.build_Q()
    with pytest.raises(RuntimeError, match="RC90 block kernel requires N <= 90"):
        big.forward_gpu(torch.rand(1, 2, 91))


def test_arguments_handed_to_the_autograd_functions(lif, gpu_on_cpu, monkeypatch):
    calls = []

    class Recorder:
        @staticmethod
        def apply(*args):
            calls.append(args)
            x = args[0]
            return torch.zeros_like(x), torch.zeros_like(x, dtype=torch.float16)

    monkeypatch.setattr(lif, "LIFGradFF", Recorder)
    monkeypatch.setattr(lif, "LIFGradRC", Recorder)
    flag = object()
    layer = make(lif, 4, "FF", detach_reset=flag)
    spk, mem = layer.forward_gpu(torch.ones(2, 3, 4, dtype=torch.float64))
    x, A, th, sid, param, detach, threads = calls[-1]
    assert x.dtype == A.dtype == th.dtype == torch.float32
    assert x.shape == (2, 3, 4) and x.is_contiguous() and A.shape == th.shape == (4,)
    assert type(sid) is int and sid == 0 and param == 25.0
    assert detach is flag and threads == 256 and type(threads) is int
    assert spk.dtype == torch.float32
    rc = make(lif, 4, "RC", quantization_bit=4)
    rc.build_Q()
    rc.forward_gpu(torch.ones(2, 3, 4))
    args = calls[-1]
    assert len(args) == 8 and torch.equal(args[3], rc.weight_to_use)


def test_surrogate_encoding_errors_propagate(lif, gpu_on_cpu, monkeypatch):
    layer = make(lif, 3, spike_grad=lambda v: (v > 0).float())
    with pytest.raises(TypeError, match="encode_surrogate"):
        layer.forward_gpu(torch.ones(1, 2, 3))
    monkeypatch.setattr(lif, "encode_surrogate", lambda sg: (0, 1.0, 2))
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        make(lif, 3).forward_gpu(torch.ones(1, 2, 3))


# ------------------------------------------------------------------ construction for "gpu"

def test_layer_built_for_gpu(lif, gpu_on_cpu):
    layer = make(lif, 4, device="GPU", learn_thresholds=True)
    assert layer.device == "gpu" and layer.target_device == lif._GPU_DEVICE
    assert layer.forward == layer.forward_gpu
    assert isinstance(layer.thresholds, nn.Parameter)
    assert any(p is layer.thresholds for p in layer.parameters())
    spk, mem = layer(torch.rand(2, 6, 4))
    assert spk.shape == (2, 6, 4)


# ------------------------------------------------------------------ to_gpu

@pytest.mark.parametrize("quantized", [False, True])
def test_to_gpu_keeps_parameter_identity(lif, gpu_on_cpu, quantized):
    layer = make(lif, 5, "RC", learn_taus=True, learn_thresholds=True,
                 quantization_bit=4 if quantized else None)
    th, d, w = layer.thresholds, layer._d_taus, layer.recurrent_weights
    opt = torch.optim.SGD(layer.parameters(), lr=0.1)
    net_setup(layer)
    old_q = layer.weight_to_use
    layer.forward_serial(torch.ones(2, 5))
    assert layer.to_gpu() is None
    assert layer.thresholds is th and layer._d_taus is d and layer.recurrent_weights is w
    assert layer.device == "gpu" and layer.target_device == lif._GPU_DEVICE
    assert layer.state is None and layer.forward == layer.forward_gpu
    if quantized:
        assert layer.weight_to_use is not old_q and torch.equal(layer.weight_to_use, old_q)
    else:
        assert layer.weight_to_use is w
    spk, mem = layer(torch.rand(2, 4, 5))
    (mem.sum() + spk.sum()).backward()
    before = [p.detach().clone() for p in (th, d, w)]
    opt.step()
    assert all(not torch.equal(p.detach(), b) for p, b in zip((th, d, w), before))
    assert layer.to_gpu() is None  # a second move changes nothing
    assert layer.thresholds is th and layer.forward == layer.forward_gpu


def test_to_gpu_of_an_unbuilt_recurrent_layer_builds_nothing(lif, gpu_on_cpu, caplog):
    layer = make(lif, 3, "RC", reset="zero")
    with caplog.at_level(logging.INFO, logger="qalixsdk.layers.lif"):
        layer.to_gpu()
        layer.to_gpu()
    assert not hasattr(layer, "weight_to_use")
    notices = [r.getMessage() for r in caplog.records if r.name == "qalixsdk.layers.lif"]
    assert notices == ["Vintrel can use only subtraction mechanism for now, switching zero to 'subtraction'"] * 2
    assert layer.reset_mechanism == "zero"
