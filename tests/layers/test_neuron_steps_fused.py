"""The CPU step of every layer family as one autograd node: when it is taken, and that
every way around it (another spike function, hooks, a replaced reset or calibrator,
tensors the node does not take) still steps as the formulas say, with the same values and
gradients."""
import pytest
import torch
from torch import nn

from qalixsdk.layers import Z7v1Layer, Z7v2Layer, net_setup
from qalixsdk.layers.lif import LIFLayer
from qalixsdk.surrogate import QuickSigmoid, atan, fast_sigmoid
from step_paths_support import leaves, shaped

N, B, T = 5, 3, 6


def lif(reset="subtraction", **kw):
    return LIFLayer(N, 0.01, 0.8, reset, 1e-3, learn_taus=True, learn_thresholds=True, **kw)


FAMILIES = {
    "lif": (lambda **kw: lif(**kw), 0.6),
    "lif-zero": (lambda **kw: lif("zero", **kw), 0.6),
    "z7v1": (lambda **kw: Z7v1Layer(N, [0.005, 0.01, 0.02, 0.04, 0.08], 1e-3, **kw), 12.0),
    "z7v2": (lambda **kw: Z7v2Layer(N, [0.005, 0.01, 0.02, 0.04, 0.08], 1e-3, **kw), 0.1),
}


def build(family, topology="FF", spike_grad=None, pl=False):
    make, scale = FAMILIES[family]
    torch.manual_seed(1)
    layer = shaped(make(layer_topology=topology, spike_grad=spike_grad or fast_sigmoid(5.0)), topology, pl)
    net_setup(layer)
    return layer, scale


def run(layer, x):
    """T steps from a zero state: the outputs of every step, and the nodes of the last."""
    layer.reset()
    outs = [layer.forward_serial(x[:, t]) for t in range(x.shape[1])]
    return [torch.stack(o, 1) for o in zip(*outs)], outs[-1][0].grad_fn


def grads(layer, x, outs, params):
    loss = sum((o * torch.linspace(0.5, 1.5, o.numel()).view_as(o)).sum() for o in outs)
    names = list(params)
    return dict(zip(["x"] + names, torch.autograd.grad(loss, [x] + [params[n] for n in names])))


def node_name(fn):
    return fn.name() if fn is not None else None


def compare(family, topology, variant, fused_expected, pl=False, **options):
    """Steps a layer as it is and a twin that `variant` turned away from the node (or not);
    the two give the same values and gradients."""
    x = None
    results = []
    for turn in (False, True):
        layer, scale = build(family, topology, pl=pl, **options)
        params = leaves(layer)
        if x is None:
            torch.manual_seed(2)
            x = (torch.rand(B, T, N) * scale).requires_grad_()
        if turn:
            variant(layer)
        outs, fn = run(layer, x)
        results.append((outs, grads(layer, x, outs, params), node_name(fn)))
    (a, ga, fused), (b, gb, other) = results
    assert "StepFn" in fused, fused
    assert ("StepFn" in other) == fused_expected, other
    for u, v in zip(a, b):
        torch.testing.assert_close(u, v, rtol=1e-6, atol=1e-7)
    for name in ga:
        torch.testing.assert_close(ga[name], gb[name], rtol=1e-5, atol=1e-6, msg=name)
    assert a[0].sum() > 0  # some neurons spike


class SubclassedSigmoid(QuickSigmoid):
    pass


def python_spike(x):
    return fast_sigmoid(5.0)(x)


def plain_function(layer):
    del layer.spike_grad  # a submodule: a plain callable takes its place as an attribute
    layer.spike_grad = python_spike


def hooked(layer):
    layer.spike_grad.register_forward_hook(lambda m, i, o: None)


def own_forward(layer):
    sg = layer.spike_grad
    sg.forward = lambda x: QuickSigmoid.forward(sg, x)


VARIANTS = {
    "subclass": (lambda layer: setattr(layer, "spike_grad", SubclassedSigmoid(5.0)), False),
    "function": (plain_function, False),
    "module hook": (hooked, False),
    "instance forward": (own_forward, False),
    "slope as a tensor": (lambda layer: setattr(layer.spike_grad, "slope", torch.tensor(5.0)), False),
    "untouched": (lambda layer: None, True),
}


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("topology", ["FF", "RC"])
@pytest.mark.parametrize("variant", VARIANTS)
def test_ways_around_the_node_step_alike(family, topology, variant):
    fn, fused = VARIANTS[variant]
    compare(family, topology, fn, fused)


@pytest.mark.parametrize("topology", ["FF", "RC"])
def test_pl_step_with_a_replaced_calibrator_forward_steps_alike(topology):
    def replaced(layer):
        calib = layer.calib
        calib.forward = lambda l: type(calib).forward(calib, l)

    compare("z7v1", topology, replaced, False, pl=True)


def test_a_replaced_lif_reset_is_called_and_steps_alike():
    calls = []

    def replaced(layer):
        own = layer.reset_mem

        def reset(mem, spk):
            calls.append(1)
            return own(mem, spk)

        layer.reset_mem = reset

    compare("lif", "RC", replaced, False)
    assert len(calls) == T


def test_a_global_forward_hook_turns_every_step_away_from_the_node():
    seen = []
    handle = nn.modules.module.register_module_forward_hook(lambda m, i, o: seen.append(type(m)))
    try:
        layer, scale = build("z7v2")
        spk, _ = layer.forward_serial((torch.rand(B, N) * scale).requires_grad_())
    finally:
        handle.remove()
    assert QuickSigmoid in seen and "StepFn" not in node_name(spk.grad_fn)


def test_the_surrogate_parameter_is_read_at_every_step():
    layer, scale = build("z7v2")
    x = (torch.rand(B, N) * scale).requires_grad_()
    got = []
    for slope in (5.0, 50.0):
        layer.spike_grad.slope = slope
        layer.reset()
        spk, _ = layer.forward_serial(x)
        got.append(torch.autograd.grad(spk.sum(), x)[0])
    assert not torch.allclose(got[0], got[1])


@pytest.mark.parametrize("family", ["lif", "z7v1", "z7v2"])
def test_float64_input_with_float32_layer_tensors_is_promoted(family):
    layer, scale = build(family)
    x = (torch.rand(B, N, dtype=torch.float64) * scale).requires_grad_()
    spk, mem = layer.forward_serial(x)
    assert spk.dtype == mem.dtype == torch.float64 and layer.state["mem"].dtype == torch.float64
    assert "StepFn" in node_name(spk.grad_fn)


@pytest.mark.parametrize("family", ["lif", "z7v2"])
def test_state_of_batch_one_broadcasts_as_the_formulas_do(family):
    layer, scale = build(family)
    layer.forward_serial(torch.rand(1, N) * scale)
    spk, mem = layer.forward_serial(torch.rand(B, N) * scale)
    assert spk.shape == mem.shape == layer.state["mem"].shape == (B, N)


@pytest.mark.parametrize("family", ["lif", "z7v1", "z7v2"])
def test_no_grad_steps_record_nothing(family):
    layer, scale = build(family, "RC")
    x = torch.rand(B, N) * scale
    with torch.no_grad():
        spk, mem = layer.forward_serial(x)
    assert spk.grad_fn is None and mem.grad_fn is None
    layer.reset()
    spk2, mem2 = layer.forward_serial(x)
    assert torch.equal(spk, spk2) and torch.equal(mem, mem2)


SMOOTH = {
    # Outputs whose values the gradients describe: a detached reset, no recurrent spikes;
    # PL with the membrane kept (its spike is hard in value), z smooth between the knots.
    "lif": (lambda: lif(detach_reset=True), 0.4, False),
    "lif-zero": (lambda: lif("zero", detach_reset=True), 0.4, False),
    "z7v1-pl": (lambda: Z7v1Layer(N, [0.005, 0.01, 0.02, 0.04, 0.08], 1e-3), 6.0, True),
}


@pytest.mark.parametrize("family", SMOOTH)
def test_first_and_second_derivatives_of_the_node(family):
    make, scale, pl = SMOOTH[family]
    layer = make()
    if pl:
        layer.set_pltemperature(0.5)
        layer._free_mem = True
        with torch.no_grad():
            layer.calib.slope0.normal_(generator=torch.Generator().manual_seed(0))
    torch.manual_seed(4)
    x = ((0.2 + torch.rand(2, 3, N, dtype=torch.float64)) * scale / 1.5).requires_grad_()

    def outputs(x):
        layer.reset()
        steps = [layer.forward_serial(x[:, t]) for t in range(x.shape[1])]
        assert "StepFn" in node_name(steps[-1][1].grad_fn)
        return tuple(torch.stack(o, 1) for o in list(zip(*steps))[1:])

    assert torch.autograd.gradcheck(outputs, (x,))
    assert torch.autograd.gradgradcheck(outputs, (x,))


@pytest.mark.parametrize("family", ["lif", "z7v1", "z7v2"])
def test_recurrent_float64_input_with_a_float32_matrix_is_refused_as_op_by_op(family):
    """The node declines what the formulas refuse: the recurrent product of float64 spikes
    and a float32 matrix raises the same error with and without a hook on the surrogate."""
    errors = []
    for variant in (lambda layer: None, hooked):
        layer, scale = build(family, "RC")
        variant(layer)
        with pytest.raises(RuntimeError) as info:
            layer.forward_serial(torch.rand(B, N, dtype=torch.float64) * scale)
        errors.append(str(info.value))
    assert errors[0] == errors[1] and "dtype" in errors[0]


@pytest.mark.parametrize("family", ["lif", "z7v1", "z7v2"])
@pytest.mark.parametrize("topology", ["FF", "RC"])
def test_fake_tensors_step_op_by_op(family, topology):
    from torch._subclasses.fake_tensor import FakeTensor, FakeTensorMode

    layer, scale = build(family, topology)
    with FakeTensorMode(allow_non_fake_inputs=True):
        spk, mem = layer.forward_serial(torch.rand(B, N).requires_grad_())
    assert isinstance(spk, FakeTensor) and spk.shape == mem.shape == (B, N)
    assert "StepFn" not in node_name(spk.grad_fn)


def test_z7v2_takes_a_time_step_per_neuron():
    dt = torch.tensor([1e-3, 2e-3, 1e-3, 5e-4])
    layer = Z7v2Layer(4, 0.02, dt)
    single = Z7v2Layer(4, 0.02, 1e-3)
    torch.testing.assert_close(layer.Vleak, single.Vleak * dt / 1e-3)
    spk, mem = layer.forward_serial(torch.full((2, 4), 0.05))
    assert spk.shape == mem.shape == (2, 4)
