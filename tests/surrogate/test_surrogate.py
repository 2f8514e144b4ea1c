"""Surrogate spike functions, their namespace and the surrogate encoder of the GPU path."""
import copy
import importlib
import inspect
import math
import pickle
from types import SimpleNamespace

import pytest
import torch
from torch import nn

import qalixsdk.surrogate as surrogate
from qalixsdk.layers.ext.common import encode_surrogate

# The package binds the class QuickSigmoid over its module of the same name.
Atan = importlib.import_module("qalixsdk.surrogate.Atan")
QuickSigmoid = importlib.import_module("qalixsdk.surrogate.QuickSigmoid")

MEMBERS = {
    "atan": dict(fn=Atan._ATanFn, cls=Atan.ATan, factory=Atan.atan, param="alpha", default=2.0,
                 ref="atan"),
    "quick_sigmoid": dict(fn=QuickSigmoid._QuickSigmoidFn, cls=QuickSigmoid.QuickSigmoid,
                          factory=QuickSigmoid.fast_sigmoid, param="slope", default=25.0,
                          ref="quick_sigmoid"),
}
both = pytest.mark.parametrize("member", list(MEMBERS))


def grad_of(module, x):
    x = x.clone().requires_grad_(True)
    module(x).sum().backward()
    return x.grad


@pytest.mark.parametrize("factory, param, x, expected", [
    (Atan.atan, None, 0.0, 1.0),
    (Atan.atan, None, 0.5, 1 / (1 + math.pi ** 2 / 4)),
    (Atan.atan, None, 1.0, 1 / (1 + math.pi ** 2)),
    (Atan.atan, 4.0, 0.0, 2.0),
    (Atan.atan, 0.0, 0.3, 0.0),
    (QuickSigmoid.fast_sigmoid, None, 0.0, 1.0),
    (QuickSigmoid.fast_sigmoid, None, 0.04, 0.25),
    (QuickSigmoid.fast_sigmoid, None, -0.04, 0.25),
    (QuickSigmoid.fast_sigmoid, None, 0.2, 1 / 36),
    (QuickSigmoid.fast_sigmoid, 0.0, 3.0, 1.0),
])
def test_backward_worked_examples(factory, param, x, expected):
    module = factory() if param is None else factory(param)
    g = grad_of(module, torch.tensor([x], dtype=torch.float64))
    assert g.item() == pytest.approx(expected, rel=1e-12, abs=1e-15)


@both
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.float64])
def test_forward_is_a_strict_step(member, dtype):
    tiny = torch.finfo(dtype).tiny
    x = torch.tensor([-1.0, -0.0, 0.0, tiny, 1e-3, float("nan"), float("inf")], dtype=dtype)
    y = MEMBERS[member]["factory"]()(x)
    assert y.dtype == dtype and y.shape == x.shape
    assert y.tolist() == [0.0, 0.0, 0.0, 1.0, 1.0, 0.0, 1.0]


@both
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.float64, torch.bfloat16])
def test_matches_plain_python_function_bit_for_bit(member, dtype, ref):
    spec = MEMBERS[member]
    torch.manual_seed(0)
    x = (torch.randn(5, 7, 3) * 0.3).to(dtype)
    upstream = torch.randn(5, 7, 3).to(dtype)
    for value in (spec["default"], 0.7):
        xa, xb = x.clone().requires_grad_(True), x.clone().requires_grad_(True)
        ya = spec["fn"].apply(xa, value)
        yb = getattr(ref, spec["ref"]).apply(xb, value)
        ya.backward(upstream)
        yb.backward(upstream)
        assert torch.equal(ya, yb)
        assert xa.grad.dtype == dtype and torch.equal(xa.grad, xb.grad)


@both
@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16])
def test_matches_plain_python_function_on_every_16_bit_value(member, dtype, ref):
    spec = MEMBERS[member]
    bits = torch.arange(-2 ** 15, 2 ** 15, dtype=torch.int32).to(torch.int16)
    x = bits.view(dtype)
    x = x[~torch.isnan(x)]
    torch.manual_seed(1)
    upstream = torch.randn(x.shape).to(dtype)
    for value in (spec["default"], 0.37):
        xa, xb = x.clone().requires_grad_(True), x.clone().requires_grad_(True)
        spec["fn"].apply(xa, value).backward(upstream)
        getattr(ref, spec["ref"]).apply(xb, value).backward(upstream)
        assert torch.equal(xa.grad, xb.grad)


@both
@pytest.mark.parametrize("grad_dtype, grad_shape", [
    (torch.float32, (4,)), (torch.float64, (4,)), (torch.float16, (4,)), (torch.float32, (3, 4)),
])
def test_direct_backward_matches_plain_python_function(member, grad_dtype, grad_shape, ref):
    spec = MEMBERS[member]
    x = torch.tensor([-0.3, 0.0, 0.05, 2.0])
    grad_output = torch.linspace(-1.5, 2.5, math.prod(grad_shape)).reshape(grad_shape).to(grad_dtype)
    ctx = SimpleNamespace(saved_tensors=(x,), **{spec["param"]: 3.0})
    ref_ctx = SimpleNamespace(saved_tensors=(x,), value=3.0)
    for grad_enabled in (False, True):
        with torch.set_grad_enabled(grad_enabled):
            got, none = spec["fn"].backward(ctx, grad_output)
            expected, _ = getattr(ref, spec["ref"]).backward(ref_ctx, grad_output)
        assert none is None
        assert got.dtype == expected.dtype and torch.equal(got, expected)
    assert torch.equal(x, torch.tensor([-0.3, 0.0, 0.05, 2.0]))


@both
def test_a_batch_of_incoming_gradients_gives_each_ones_gradient(member):
    """is_grads_batched (a vectorised Jacobian): each row as its own backward gives it."""
    module = MEMBERS[member]["factory"](3.0)
    x = torch.tensor([-0.3, 0.0, 0.05, 2.0], requires_grad=True)
    grads = torch.linspace(-1.5, 2.5, 12).reshape(3, 4)
    out = module(x)
    (batched,) = torch.autograd.grad(out, x, grads, is_grads_batched=True, retain_graph=True)
    rows = [torch.autograd.grad(out, x, g, retain_graph=True)[0] for g in grads]
    assert torch.equal(batched, torch.stack(rows))


@both
def test_second_derivative_matches_plain_python_function(member, ref):
    spec = MEMBERS[member]
    x0 = torch.tensor([0.1, -0.2, 0.0, 1.0, -3.0], dtype=torch.float64)
    grads = []
    for fn in (spec["fn"], getattr(ref, spec["ref"])):
        x = x0.clone().requires_grad_(True)
        upstream = torch.linspace(-1.0, 2.0, 5, dtype=torch.float64).requires_grad_(True)
        (gx,) = torch.autograd.grad(fn.apply(x, 4.0), x, upstream, create_graph=True)
        grads.append((gx, *torch.autograd.grad((gx * gx).sum(), (x, upstream))))
    for got, expected in zip(*grads):
        assert torch.equal(got, expected)


@both
def test_backward_uses_the_parameter_captured_at_forward(member):
    spec = MEMBERS[member]
    module = spec["factory"](1.5)
    x = torch.tensor([0.1, -0.2], requires_grad=True)
    y = module(x)
    setattr(module, spec["param"], 50.0)
    y.sum().backward()
    expected = grad_of(spec["factory"](1.5), x.detach())
    assert torch.equal(x.grad, expected)
    # the next forward uses the new value
    assert torch.equal(grad_of(module, x.detach()), grad_of(spec["factory"](50.0), x.detach()))


@both
def test_second_gradient_is_none(member):
    spec = MEMBERS[member]
    x = torch.tensor([0.3, -0.1], requires_grad=True)
    p = torch.tensor(3.0, requires_grad=True)
    spec["fn"].apply(x, p).sum().backward()
    assert p.grad is None and x.grad is not None

    class Ctx:
        saved_tensors = (torch.tensor([0.3]),)

    setattr(Ctx, spec["param"], 3.0)
    out = spec["fn"].backward(Ctx(), torch.ones(1))
    assert isinstance(out, tuple) and len(out) == 2 and out[1] is None


@both
def test_context_holds_the_input_and_a_float_parameter(member):
    spec = MEMBERS[member]
    seen = {}

    class Ctx:
        def save_for_backward(self, *t):
            seen["saved"] = t

    ctx = Ctx()
    x = torch.tensor([1.0, -1.0])
    spec["fn"].forward(ctx, x, 3)
    assert seen["saved"][0] is x
    value = getattr(ctx, spec["param"])
    assert type(value) is float and value == 3.0
    with pytest.raises(TypeError):
        spec["fn"].forward(Ctx(), x, "3")
    assert not hasattr(ctx, "nothing")


@both
def test_classes_and_signatures(member):
    spec = MEMBERS[member]
    p, d = spec["param"], spec["default"]
    assert issubclass(spec["fn"], torch.autograd.Function)
    assert spec["cls"].__bases__ == (nn.Module,)
    assert str(inspect.signature(spec["factory"])) == f"({p}={d})"
    assert str(inspect.signature(spec["cls"])) == f"({p}={d})"
    assert str(inspect.signature(spec["cls"].forward)) == "(self, x)"
    assert str(inspect.signature(spec["fn"].forward)) == f"(ctx, input_, {p})"
    assert str(inspect.signature(spec["fn"].backward)) == "(ctx, grad_output)"
    assert spec["cls"].__module__ == spec["fn"].__module__ == spec["factory"].__module__


@pytest.mark.parametrize("module, text", [
    (Atan.atan(), "alpha=2.0"),
    (Atan.atan(3), "alpha=3.0"),
    (QuickSigmoid.fast_sigmoid(), "slope=25.0"),
    (QuickSigmoid.QuickSigmoid(slope=7), "slope=7.0"),
])
def test_extra_repr(module, text):
    assert module.extra_repr() == text
    assert repr(module) == f"{type(module).__name__}({text})"


def test_extra_repr_follows_a_written_parameter():
    m = QuickSigmoid.fast_sigmoid()
    m.slope = 12.5
    assert m.extra_repr() == "slope=12.5"
    net = nn.Sequential(Atan.ATan())
    assert "ATan(alpha=2.0)" in repr(net)


@both
@pytest.mark.parametrize("value, stored", [
    (3, 3.0), (True, 1.0), (2.5, 2.5), (torch.tensor([4.0]), 4.0), (torch.tensor(0.5), 0.5),
])
def test_parameter_is_converted_to_a_float(member, value, stored):
    spec = MEMBERS[member]
    for module in (spec["factory"](value), spec["cls"](value), spec["cls"](**{spec["param"]: value})):
        got = getattr(module, spec["param"])
        assert type(got) is float and got == stored


@both
@pytest.mark.parametrize("value, exc", [(None, TypeError), ("2.0", TypeError),
                                        (torch.ones(2), ValueError)])
def test_bad_parameter(member, value, exc):
    spec = MEMBERS[member]
    with pytest.raises(exc):
        spec["factory"](value)
    with pytest.raises(exc):
        spec["cls"](value)
    module = spec["factory"]()
    setattr(module, spec["param"], value)
    with pytest.raises(exc):
        module(torch.ones(2))


@both
def test_bad_calls(member):
    spec = MEMBERS[member]
    with pytest.raises(TypeError):
        spec["factory"](1.0, 2.0)
    with pytest.raises(TypeError):
        spec["cls"](beta=1.0)
    with pytest.raises(TypeError):
        spec["cls"]()(torch.ones(1), torch.ones(1))


@both
def test_module_has_no_state(member):
    spec = MEMBERS[member]
    a, b = spec["factory"](), spec["factory"]()
    assert a is not b
    assert a.state_dict() == {} and list(a.parameters()) == [] and list(a.buffers()) == []
    assert list(a.children()) == []
    for clone in (copy.deepcopy(a), pickle.loads(pickle.dumps(a))):
        assert type(clone) is spec["cls"] and getattr(clone, spec["param"]) == spec["default"]


def test_module_contents_and_namespace():
    for mod, names in ((Atan, {"_ATanFn", "ATan", "atan"}),
                       (QuickSigmoid, {"_QuickSigmoidFn", "QuickSigmoid", "fast_sigmoid"})):
        public = {n for n in vars(mod) if not n.startswith("__")}
        assert public == names | {"torch", "nn"}
        assert not hasattr(mod, "__all__")
    ns = {}
    exec("from qalixsdk.surrogate import *", ns)
    assert ns["fast_sigmoid"] is QuickSigmoid.fast_sigmoid
    assert {"ATan", "atan", "QuickSigmoid", "fast_sigmoid"} <= set(ns)
    assert surrogate.ATan is Atan.ATan


def test_shared_instance_is_listed_once():
    shared = QuickSigmoid.fast_sigmoid()
    net = nn.Sequential(nn.Sequential(shared), nn.Sequential(shared))
    assert sum(m is shared for m in net.modules()) == 1


@pytest.mark.parametrize("module, expected", [
    (QuickSigmoid.fast_sigmoid(), (0, 25.0)),
    (QuickSigmoid.fast_sigmoid(3), (0, 3.0)),
    (Atan.atan(), (2, 2.0)),
    (Atan.atan(5), (2, 5.0)),
])
def test_encode_surrogate(module, expected):
    sid, param = encode_surrogate(module)
    assert type(sid) is int and type(param) is float
    assert (sid, param) == expected


def test_encode_surrogate_reads_the_current_parameter():
    m = QuickSigmoid.fast_sigmoid()
    m.slope = 12
    assert encode_surrogate(m) == (0, 12.0)
    a = Atan.atan()
    a.alpha = torch.tensor(4.0)
    assert encode_surrogate(a) == (2, 4.0)


@pytest.mark.parametrize("obj", [nn.ReLU(), torch.sigmoid, None, QuickSigmoid.QuickSigmoid])
def test_encode_surrogate_refuses_others(obj):
    with pytest.raises(TypeError, match="QuickSigmoid .* ATan"):
        encode_surrogate(obj)
    assert str(inspect.signature(encode_surrogate)) == "(spike_grad)"
