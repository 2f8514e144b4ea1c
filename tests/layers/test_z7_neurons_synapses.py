"""Z7v1Synapse and Z7v2Synapse: construction, effective matrix, both paths, quantized
weights, mismatch (Z7v1) and the device move."""
import inspect
import logging

import pytest
import torch
from torch import nn

from qalixsdk.layers import net_setup

from z7_layer_support import moved_behind_parametrization, parametrized, set_, storage

PREPARE = {
    "v1": ("Before feeding data you have to prepare the network (net_setup(self) inside the "
           "forward pass of the module)."),
    "v2": "Before feeding data you have to do net_setup(self).",
}
GPU_TEXT = " requested GPU execution, but torch.cuda.is_available() is False."


@pytest.fixture(params=["v1", "v2"])
def family(request, v1, v2):
    return request.param, {"v1": v1, "v2": v2}[request.param]


def synapse(family, *args, **kw):
    key, module = family
    cls = module.Z7v1Synapse if key == "v1" else module.Z7v2Synapse
    return cls(*args, **kw)


def transfer(key, syn, w):
    d = syn.dsp
    return d.fo * w - d.to * w ** 3 if key == "v1" else d.fo * w


def test_construction(family):
    key, module = family
    syn = synapse(family, 3, 5)
    assert (syn.nb_inputs, syn.nb_outputs, syn.quantization_bit) == (3, 5, None)
    assert (syn.device, syn.target_device) == ("cpu", "cpu")
    assert isinstance(syn.weight, nn.Parameter) and syn.weight.shape == (3, 5)
    assert syn.weight.dtype == torch.float32 and syn.weight.requires_grad
    assert not hasattr(syn, "fake_quant") and not hasattr(syn, "Q_syn")
    assert syn.forward.__func__ is type(syn).forward
    assert list(synapse(family, 3, 5, quantization_bit=4).state_dict()) == ["weight"]
    assert type(syn.dsp) is module.DSP and type(syn.hwp) is module.HWParams
    if key == "v2":
        assert type(syn).__doc__ is None
        assert list(inspect.signature(type(syn)).parameters) == [
            "nb_inputs", "nb_outputs", "quantization_bit", "init", "lif_threshold", "device"]


@pytest.mark.parametrize("device", ["GPU", "cuda"])
def test_other_device_strings_build_cpu_synapses(family, no_gpu, device):
    syn = synapse(family, 3, 2, device=device)
    assert syn.device == device and syn.target_device == "cpu"
    assert syn.forward.__func__ is type(syn).forward


def test_gpu_request_without_gpu(family, no_gpu):
    key, _ = family
    with pytest.raises(RuntimeError) as info:
        synapse(family, 3, 2, device="gpu")
    assert str(info.value) == ("Z7v1Synapse" if key == "v1" else "Z7v2Synapse") + GPU_TEXT


def test_quantization_bit_zero_is_a_bit_width(family):
    with pytest.raises(ValueError, match="bits must be positive, got 0"):
        synapse(family, 3, 2, quantization_bit=0)


def test_guard_on_both_paths_then_products(family):
    key, _ = family
    syn = synapse(family, 4, 3)
    for path in (syn, syn.forward_gpu):
        with pytest.raises(RuntimeError) as info:
            path(torch.ones(2, 4))
        assert str(info.value) == PREPARE[key]
    net_setup(syn)
    x = torch.rand(2, 6, 4)
    assert torch.allclose(syn.forward_gpu(x), x @ syn.Q_syn)
    assert torch.equal(syn(x[:, 0]), syn.forward_gpu(x[:, 0]))
    with pytest.raises(RuntimeError):
        syn(x)  # the CPU path takes one step only


def test_build_q_and_gradient(family):
    key, _ = family
    torch.manual_seed(0)
    syn = synapse(family, 4, 3)
    syn.build_Q()
    w = syn.weight
    assert torch.equal(syn.Q_syn, transfer(key, syn, w))
    syn.Q_syn.sum().backward()
    assert w.grad is not None and w.grad.abs().sum() > 0


@pytest.mark.parametrize("training", [True, False])
def test_quantized_matrix_and_weights_on_the_levels(family, training):
    key, _ = family
    torch.manual_seed(1)
    syn = synapse(family, 5, 4, quantization_bit=3)
    set_(syn.weight, torch.randn(5, 4))
    syn.train(training)
    syn.build_Q()
    levels = torch.linspace(syn.qp.w_min, syn.qp.w_max, 8)
    wq = syn.fake_quant(syn.weight).detach()
    assert torch.isclose(wq.unsqueeze(-1), levels).any(-1).all()
    assert torch.allclose(syn.Q_syn, transfer(key, syn, wq))
    weight = syn.weight
    syn.get_quant_weights()
    assert syn.weight is weight and torch.isclose(weight.unsqueeze(-1), levels).any(-1).all()


def test_get_quant_weights_needs_a_quantizer(family):
    syn = synapse(family, 3, 2)
    before = syn.weight.clone()
    with pytest.raises(AttributeError, match="fake_quant"):
        syn.get_quant_weights()
    assert torch.equal(syn.weight, before)


def test_get_quant_weights_refuses_a_parametrized_weight(family):
    syn = synapse(family, 3, 2, quantization_bit=3)
    original, gain, _ = parametrized(syn, "weight")
    before = original.clone()
    with pytest.raises(RuntimeError, match="'weight' is parametrized"):
        syn.get_quant_weights()
    assert torch.equal(original, before)
    net_setup(syn)  # the matrix is built from the parametrized weight
    assert torch.allclose(syn.Q_syn, transfer(family[0], syn, syn.fake_quant(original * gain)))


def test_per_column_threshold(family):
    thr = torch.tensor([1.0, 2.0, 4.0])
    syn = synapse(family, 2, 3, init=(nn.init.constant_, {"val": 0.5}), lif_threshold=thr)
    h, d = syn.hwp, syn.dsp
    expected = ((h.C * 0.5) * (h.vt / thr) - d.b) / d.m
    assert torch.allclose(syn.weight, expected.expand(2, 3))
    with pytest.raises(ValueError, match="lif_threshold must be a scalar or 1D tensor of length 3"):
        synapse(family, 2, 3, lif_threshold=torch.ones(2))


# ------------------------------------------------------------------ Z7v1 mismatch

def test_z7v1_mismatch(v1, caplog):
    torch.manual_seed(2)
    syn = v1.Z7v1Synapse(3, 4)
    syn.apply_mismatch()
    assert syn.Q_syn_mismatch is None
    syn = v1.Z7v1Synapse(3, 4, stddev=0.2)
    with caplog.at_level(logging.INFO):
        net_setup(syn)
        buffer, first_q = syn.Q_syn_mismatch, syn.Q_syn.detach().clone()
        net_setup(syn)
    notices = [r.getMessage() for r in caplog.records if r.name == "root"]
    assert notices == ["Synapse mismatch at stddev = 0.2 has now been enabled"]
    assert syn.Q_syn_mismatch is buffer and not torch.equal(first_q, syn.Q_syn)
    w = syn.weight
    assert torch.allclose(syn.Q_syn, transfer("v1", syn, w) + buffer)
    assert list(syn.state_dict()) == ["weight"]
    # Switched off, the last draw stays in the matrix.
    syn.stddev = None
    net_setup(syn)
    assert torch.allclose(syn.Q_syn, transfer("v1", syn, w) + buffer)


# ------------------------------------------------------------------ device move

def test_to_gpu(family, gpu_on_cpu):
    key, _ = family
    torch.manual_seed(3)
    kw = {"stddev": 0.1} if key == "v1" else {}
    syn = synapse(family, 4, 3, quantization_bit=4, **kw)
    weight = syn.weight
    opt = torch.optim.SGD([weight], lr=0.1)
    assert syn.to_gpu() is None and not hasattr(syn, "Q_syn")
    assert (syn.device, syn.target_device) == ("gpu", "cuda") and syn.weight is weight
    assert syn.forward.__func__ is type(syn).forward_gpu
    net_setup(syn)
    q = syn.Q_syn
    syn.to_gpu()
    assert syn.Q_syn is not q and torch.equal(syn.Q_syn, q)
    syn(torch.rand(2, 5, 4)).sum().backward()
    opt.step()
    assert syn.weight is weight


def test_to_gpu_moves_tensors_keeping_parameters(family, gpu_copies):
    key, _ = family
    kw = {"stddev": 0.1} if key == "v1" else {}
    syn = synapse(family, 4, 3, **kw)
    net_setup(syn)
    weight, moved = syn.weight, storage(syn.weight, syn.Q_syn_mismatch if key == "v1" else None)
    syn.to_gpu()
    assert syn.weight is weight and moved(syn.weight, syn.Q_syn_mismatch if key == "v1" else None)
    if key == "v1":
        assert "Q_syn_mismatch" in dict(syn.named_buffers())
    assert torch.equal(syn.Q_syn, transfer(key, syn, weight) + (syn.Q_syn_mismatch if key == "v1" else 0))


def test_to_gpu_moves_a_parametrization(family, gpu_copies):
    syn = synapse(family, 4, 3)
    w = moved_behind_parametrization(syn, "weight")
    assert torch.allclose(syn.Q_syn, transfer(family[0], syn, w))


def test_to_gpu_without_gpu_changes_nothing(family, no_gpu):
    key, _ = family
    syn = synapse(family, 3, 2)
    with pytest.raises(RuntimeError) as info:
        syn.to_gpu()
    assert str(info.value) == ("Z7v1Synapse" if key == "v1" else "Z7v2Synapse") + ".to_gpu" + GPU_TEXT
    assert syn.device == "cpu" and syn.forward.__func__ is type(syn).forward
