"""LIFSynapse: construction, build_Q, the two forwards, quantization, to_gpu."""
import math

import pytest
import torch
from torch import nn

from qalixsdk.backend.quantization import FakeQuantize
from qalixsdk.layers import net_setup

PREPARE = ("Before feeding data you have to prepare the network (net_setup(self) inside the "
           "forward pass of the module).")


def grid(lif, bits):
    lo, hi = lif.LIF_QUANT_PARAMS.w_min, lif.LIF_QUANT_PARAMS.w_max
    return lo + torch.arange(2 ** bits, dtype=torch.float32) * (hi - lo) / (2 ** bits - 1)


def on_grid(t, g):
    return bool(torch.all((t.detach().reshape(-1, 1) - g).abs().min(1).values < 1e-6))


def test_defaults(lif):
    torch.manual_seed(0)
    syn = lif.LIFSynapse(40, 24)
    assert syn.nb_inputs == 40 and syn.nb_outputs == 24 and syn.quantization_bit is None
    assert syn.device == "cpu" and syn.target_device == "cpu"
    w = syn.weight
    assert isinstance(w, nn.Parameter) and w.shape == (40, 24) and w.requires_grad and w.dtype == torch.float32
    bound = math.sqrt(6.0 / 64.0)
    assert 0.8 * bound < w.detach().abs().max() <= bound
    assert syn.bias is None and not hasattr(syn, "fake_quant")
    assert syn.forward == syn.forward_serial
    assert list(syn.state_dict()) == ["weight"]
    for name in ("reset", "apply_mismatch", "enable_metrics", "reset_metrics"):
        assert not hasattr(syn, name)
    x = torch.rand(5, 40)
    with pytest.raises(RuntimeError) as info:
        syn(x)
    assert str(info.value) == PREPARE
    net_setup(syn)
    assert syn.weight_to_use is syn.weight and syn.bias_to_use is None
    assert list(syn.state_dict()) == ["weight", "weight_to_use"]
    assert torch.equal(syn(x), torch.mm(x, syn.weight))


def test_custom_init(lif):
    syn = lif.LIFSynapse(3, 2, init=(nn.init.constant_, (0.25,), {}))
    assert torch.equal(syn.weight.detach(), torch.full((3, 2), 0.25))


@pytest.mark.parametrize("bias_learn", [False, True])
def test_bias(lif, bias_learn):
    syn = lif.LIFSynapse(3, 4, use_bias=True, bias_learn=bias_learn)
    assert isinstance(syn.bias, nn.Parameter) and syn.bias.requires_grad is bias_learn
    assert torch.allclose(syn.bias.detach(), torch.full((4,), 0.1))
    assert list(syn.state_dict()) == ["weight", "bias"]
    net_setup(syn)
    assert syn.bias_to_use is syn.bias
    assert list(syn.state_dict()) == ["weight", "bias", "weight_to_use", "bias_to_use"]
    assert len(list(syn.parameters())) == 2
    x = torch.rand(2, 3)
    out = syn(x)
    assert torch.allclose(out, x @ syn.weight + 0.1)
    out.sum().backward()
    assert syn.weight.grad is not None
    assert (syn.bias.grad is not None) is bias_learn


def test_forward_shapes(lif):
    syn = lif.LIFSynapse(3, 2, use_bias=True)
    seq = torch.rand(4, 5, 3)
    out = syn.forward_gpu(seq)  # never built: the raw parameters
    assert out.shape == (4, 5, 2) and torch.allclose(out, seq @ syn.weight + syn.bias)
    assert syn.forward_gpu(torch.rand(4, 3)).shape == (4, 2)
    syn.build_Q()
    with pytest.raises(RuntimeError):
        syn.forward_serial(seq)  # a strict matrix product


def test_unquantized_forward_sees_optimizer_steps_at_once(lif):
    syn = lif.LIFSynapse(3, 2)
    syn.build_Q()
    opt = torch.optim.SGD(syn.parameters(), lr=1.0)
    x = torch.ones(1, 3)
    syn(x).sum().backward()
    opt.step()
    assert torch.equal(syn(x), x @ syn.weight)


@pytest.mark.parametrize("use_bias", [False, True])
def test_quantized_build(lif, use_bias):
    bits = 3
    syn = lif.LIFSynapse(4, 5, use_bias=use_bias, quantization_bit=bits,
                         init=lambda w: w.copy_(torch.linspace(-1.6, 1.6, 20).reshape(4, 5)))
    assert isinstance(syn.fake_quant, FakeQuantize) and syn.fake_quant.bits == bits
    assert syn.fake_quant.default_quant_params is lif.LIF_QUANT_PARAMS
    syn.build_Q()
    g = grid(lif, bits)
    q = syn.weight_to_use
    assert not isinstance(q, nn.Parameter) and on_grid(q, g)
    assert q.min().item() == pytest.approx(g[0].item()) and q.max().item() == pytest.approx(g[-1].item())
    assert list(syn.state_dict()) == (["weight", "bias"] if use_bias else ["weight"])
    x = torch.rand(2, 4)
    out = syn(x)
    if use_bias:
        assert on_grid(syn.bias_to_use, g)
        assert torch.allclose(out, x @ q + syn.bias_to_use)
    else:
        assert syn.bias_to_use is None and torch.allclose(out, x @ q)
    out.sum().backward()
    inside = (syn.weight.detach().abs() <= 1.0).float()
    assert torch.equal(syn.weight.grad, x.sum(0, keepdim=True).t().expand(4, 5) * inside)


def test_get_quant_weights(lif):
    syn = lif.LIFSynapse(4, 3, quantization_bit=2)
    w = syn.weight
    assert syn.get_quant_weights() is None
    assert syn.weight is w and on_grid(w, grid(lif, 2)) and w.grad_fn is None
    once = w.detach().clone()
    syn.get_quant_weights()
    assert torch.equal(w.detach(), once)
    with pytest.raises(TypeError):
        lif.LIFSynapse(2, 2).get_quant_weights()
    with pytest.raises(ValueError, match="bits must be positive, got 0"):
        lif.LIFSynapse(2, 2, quantization_bit=0)


def test_gpu_request_without_gpu_allocates_nothing(lif, no_gpu, monkeypatch):
    allocations = []
    real_empty = torch.empty
    monkeypatch.setattr(torch, "empty", lambda *a, **k: allocations.append((a, k)) or real_empty(*a, **k))
    monkeypatch.setattr(lif, "init_weights", lambda *a, **k: allocations.append("init"))
    with pytest.raises(RuntimeError) as info:
        lif.LIFSynapse(3, 2, device="gpu")
    assert str(info.value) == "LIFSynapse requested GPU execution, but torch.cuda.is_available() is False."
    assert allocations == []
    syn = lif.LIFSynapse(3, 2)
    assert len(allocations) == 2  # the CPU synapse allocates and initialises as usual


def test_to_gpu_without_gpu_changes_nothing(lif, no_gpu):
    syn = lif.LIFSynapse(3, 2)
    with pytest.raises(RuntimeError) as info:
        syn.to_gpu()
    assert str(info.value) == "LIFSynapse.to_gpu requested GPU execution, but torch.cuda.is_available() is False."
    assert syn.device == "cpu" and syn.forward == syn.forward_serial


def test_built_for_gpu(lif, gpu_on_cpu):
    syn = lif.LIFSynapse(3, 2, device="GPU", use_bias=True)
    assert syn.device == "gpu" and syn.target_device == lif._GPU_DEVICE
    assert syn.forward == syn.forward_gpu
    assert syn(torch.rand(2, 6, 3)).shape == (2, 6, 2)


@pytest.mark.parametrize("quantized", [False, True])
def test_to_gpu(lif, gpu_on_cpu, quantized):
    syn = lif.LIFSynapse(3, 2, use_bias=True, bias_learn=True, quantization_bit=4 if quantized else None)
    w, b = syn.weight, syn.bias
    syn.build_Q()
    old = syn.weight_to_use
    assert syn.to_gpu() is None
    assert syn.weight is w and syn.bias is b and syn.device == "gpu"
    assert syn.target_device == lif._GPU_DEVICE and syn.forward == syn.forward_gpu
    if quantized:
        assert isinstance(syn.fake_quant, FakeQuantize)
        assert syn.weight_to_use is not old and torch.equal(syn.weight_to_use, old)
    else:
        assert syn.weight_to_use is w and syn.bias_to_use is b
    never_built = lif.LIFSynapse(3, 2)
    never_built.to_gpu()
    assert not hasattr(never_built, "weight_to_use")
