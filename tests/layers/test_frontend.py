"""The frontend modules: tags, construction, the per-step transfer of the gains, the
sequence form, gradients, quantization, preparation inside a network and the device."""
import copy
import inspect
import pickle

import pytest
import torch
from torch import nn

import qalixsdk.layers
from qalixsdk.backend.Z7 import consts as z7
from qalixsdk.backend.Z8 import consts as z8
from qalixsdk.backend.quantization import FakeQuantize
from qalixsdk.layers import Z7v1Layer, Z7v2Layer, net_setup
from qalixsdk.layers import frontend as module
from qalixsdk.layers.frontend import Z7v1Frontend, Z7v2Frontend

FAMILIES = {
    "z7v1": (Z7v1Frontend, z7, lambda g, d: d.fo * g - d.to * g ** 3),
    "z7v2": (Z7v2Frontend, z8, lambda g, d: d.fo * g),
}


@pytest.fixture(params=sorted(FAMILIES))
def family(request):
    return request.param


def reference(f, x, family, g=None):
    """x * t(g), with the gains and the family's transfer written out here."""
    cls, consts, transfer = FAMILIES[family]
    g = f.weight.detach() if g is None else g
    return x.float() * transfer(g, consts.SynapticParams())


def test_tags_attributes_and_export(family):
    cls, consts, _ = FAMILIES[family]
    assert (cls.hw_module_kind, cls.hw_family) == ("frontend", family)
    assert getattr(qalixsdk.layers, cls.__name__) is cls and cls.__module__ == module.__name__
    assert str(inspect.signature(cls)) == "(n, quantization_bit=None, device='cpu')"
    f = cls(5)
    assert isinstance(f, nn.Module) and not isinstance(f, Z7v1Layer)
    assert (f.n, f.quantization_bit, f.device, f.target_device) == (5, None, "cpu", "cpu")
    assert f.qp == consts.QuantParams() and type(f.dsp) is consts.SynapticParams
    assert isinstance(f.weight, nn.Parameter) and f.weight.requires_grad
    assert (f.weight.dtype, f.weight.shape, f.weight.device.type) == (torch.float32, (5,), "cpu")
    assert torch.equal(f.weight, torch.full((5,), consts.QuantParams().w_max / 2))
    assert list(f.state_dict()) == ["weight"] and list(f.children()) == []
    assert not any(hasattr(f, h) for h in ("reset", "apply_mismatch", "build_Q", "state"))
    assert repr(f) == f"{cls.__name__}(n=5, quantization_bit=None, device='cpu')"
    assert cls(3, 4).quantization_bit == 4


@pytest.mark.parametrize(
    "args, kwargs, error, text",
    [
        ((True,), {}, TypeError, "Argument 'n' has incorrect type (expected int, got bool)"),
        ((4.0,), {}, TypeError, "Argument 'n' has incorrect type (expected int, got float)"),
        ((None,), {}, TypeError, "Argument 'n' has incorrect type (expected int, got NoneType)"),
        ((0,), {}, ValueError, "n must be at least 1, got 0"),
        ((-3,), {}, ValueError, "n must be at least 1, got -3"),
        ((4, 0), {}, ValueError, "bits must be positive, got 0"),
        ((4,), {"quantization_bit": -2}, ValueError, "bits must be positive, got -2"),
        ((4,), {"device": "gpu"}, RuntimeError,
         "requested GPU execution, but torch.cuda.is_available() is False."),
        ((), {}, TypeError, "missing 1 required positional argument: 'n'"),
    ],
)
def test_constructor_errors(family, monkeypatch, args, kwargs, error, text):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    with pytest.raises(error) as info:
        FAMILIES[family][0](*args, **kwargs)
    assert text in str(info.value)


def test_gpu_device_checked_before_allocation_and_placed_by_the_module_constant(family, monkeypatch):
    cls = FAMILIES[family][0]

    def refuse(context):
        raise RuntimeError(f"no GPU for {context}")

    f = cls.__new__(cls)
    monkeypatch.setattr(module, "_require_cuda", refuse)
    with pytest.raises(RuntimeError, match=f"no GPU for {cls.__name__}"):
        f.__init__(3, device="gpu")
    assert "weight" not in f._parameters
    monkeypatch.setattr(module, "_require_cuda", lambda context: None)
    monkeypatch.setattr(module, "_GPU_DEVICE", "meta")
    f = cls(3, device="gpu")
    assert (f.device, f.target_device, f.weight.device.type) == ("gpu", "cuda", "meta")
    assert f(torch.ones(2, 3)).device.type == "meta"


@pytest.mark.parametrize(
    "shape, dtype",
    [((3,), torch.float64), ((2, 3), torch.float32), ((2, 7, 3), torch.int64),
     ((1, 2, 2, 3), torch.float16)],
)
def test_output_shape_dtype_and_values(family, shape, dtype):
    f = FAMILIES[family][0](3)
    with torch.no_grad():
        f.weight.copy_(torch.tensor([0.1, 0.5, 0.8]))
    x = torch.arange(1, 1 + torch.Size(shape).numel()).reshape(shape).to(dtype)
    y = f(x)
    assert (y.shape, y.dtype, y.device) == (x.shape, torch.float32, f.weight.device)
    torch.testing.assert_close(y, reference(f, x, family))


def test_a_sequence_gives_the_per_step_results(family):
    f = FAMILIES[family][0](4)
    x = torch.rand(3, 9, 4)
    y = f(x)
    for t in range(9):
        assert torch.equal(y[:, t], f(x[:, t]))


def test_output_rises_with_the_gain_over_the_weight_range(family):
    cls, consts, _ = FAMILIES[family]
    w_max = consts.QuantParams().w_max
    f = cls(50)
    with torch.no_grad():
        f.weight.copy_(torch.linspace(0.0, w_max, 50))
    y = f(torch.full((2, 50), 0.7))
    assert y[0, 0] == 0 and (y.diff(dim=-1) > 0).all()


@pytest.mark.parametrize(
    "bad, text",
    [(torch.ones(2, 4), "got 4 (x of shape (2, 4))"),
     (torch.ones(5, 2), "got 2 (x of shape (5, 2))"),
     (torch.tensor(1.0), "got a 0-dimensional tensor")],
)
def test_wrong_last_size(family, bad, text):
    cls = FAMILIES[family][0]
    with pytest.raises(ValueError) as info:
        cls(3)(bad)
    assert str(info.value).startswith(f"{cls.__name__}: the last dimension of x must hold n = 3")
    assert text in str(info.value)


def test_new_gains_and_quantization_act_at_the_next_call(family):
    cls, consts, _ = FAMILIES[family]
    f = cls(6)
    x = torch.rand(4, 6) + 0.5
    before = f(x)
    f.weight.data.copy_(torch.linspace(0.05, 0.6, 6))
    after = f(x)
    assert not torch.equal(before, after)
    torch.testing.assert_close(after, reference(f, x, family))

    for bits in (2, 3):
        f.quantization_bit = bits
        q = FakeQuantize(bits=bits, quant_params=consts.QuantParams()).eval()(f.weight.detach())
        assert not torch.equal(q, f.weight.detach())
        torch.testing.assert_close(f(x), reference(f, x, family, g=q))
    f.qp = consts.QuantParams(w_min=-2.0, w_max=2.0)  # a new record acts as well
    q = FakeQuantize(bits=3, quant_params=f.qp).eval()(f.weight.detach())
    torch.testing.assert_close(f(x), reference(f, x, family, g=q))
    f.quantization_bit = None
    assert torch.equal(f(x), after)


@pytest.mark.parametrize("bits", [None, 4])
def test_gradients_reach_the_gains(family, bits):
    cls, consts, _ = FAMILIES[family]
    f = cls(5, quantization_bit=bits)
    f.weight.data.copy_(torch.tensor([0.05, 0.2, 0.35, 0.5, 0.65]))
    x = torch.rand(3, 7, 5)
    f(x).sum().backward()
    d = consts.SynapticParams()
    g = f.weight.detach()
    if bits is not None:  # straight through the quantizer, the transfer's slope at the level
        g = FakeQuantize(bits=bits, quant_params=consts.QuantParams()).eval()(g)
    slope = d.fo - 3 * d.to * g ** 2 if family == "z7v1" else d.fo.expand(5)
    torch.testing.assert_close(f.weight.grad, x.sum(dim=(0, 1)) * slope)
    f.eval()  # in evaluation mode the quantized gains pass a zero gradient
    f.weight.grad = None
    f(x).sum().backward()
    assert bool((f.weight.grad == 0).all()) is (bits is not None)


@pytest.mark.parametrize("topology", ["FF", "RC"])
def test_in_a_sequential_network_under_net_setup(family, topology):
    cls = FAMILIES[family][0]
    layer_cls = Z7v1Layer if family == "z7v1" else Z7v2Layer
    torch.manual_seed(0)
    net = nn.Sequential(cls(8), layer_cls(8, 0.02, 0.001, layer_topology=topology))
    x = torch.rand(2, 30, 8) * 3
    net_setup(net)
    spikes = torch.stack([net(x[:, t])[0] for t in range(30)], dim=1)
    net_setup(net)
    net[1].state = None
    ref = torch.stack([net[1].forward_serial(reference(net[0], x[:, t], family))[0]
                       for t in range(30)], dim=1)
    assert torch.equal(spikes, ref) and 0 < spikes.mean() < 1


def test_copies_and_pickles(family):
    f = FAMILIES[family][0](3, quantization_bit=3)
    f.weight.data.copy_(torch.tensor([0.1, 0.2, 0.3]))
    x = torch.rand(2, 3)
    for g in (copy.deepcopy(f), pickle.loads(pickle.dumps(f))):
        assert type(g) is type(f) and g.quantization_bit == 3
        assert torch.equal(g.weight, f.weight) and torch.equal(g(x), f(x))
    g = FAMILIES[family][0](3)
    g.load_state_dict(f.state_dict())
    assert torch.equal(g.weight, f.weight)
