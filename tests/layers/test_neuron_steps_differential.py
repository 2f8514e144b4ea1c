"""The one-node CPU step of every layer family against the op-by-op path it replaces (the
same layer with a forward hook on its surrogate, or an instance forward on its PL
calibrator), over several steps whose layer tensors and one input feed every step: first
derivatives with and without create_graph, second derivatives, NaN positions in the
gradients, an input buffer refilled in place, and what the steps keep for backward."""
import pytest
import torch

from qalixsdk.layers import LIFLayer, Z7v1Layer, Z7v2Layer, net_setup
from qalixsdk.surrogate import atan, fast_sigmoid
from step_paths_support import by_operations, leaves, shaped

B, N, T = 3, 5, 4
DT = 1e-3
TAUS = [0.005, 0.01, 0.02, 0.04, 0.08]


def lif(reset):
    return lambda **kw: LIFLayer(N, 0.01, 0.8, reset, DT, learn_taus=True, learn_thresholds=True, **kw)


def z7v1(**kw):
    return Z7v1Layer(N, TAUS, DT, **kw)


def z7v2(**kw):
    return Z7v2Layer(N, TAUS, DT, **kw)


# family: (constructor, input scale, PL, membrane kept without a reset)
FAMILIES = {
    "lif-subtraction": (lif("subtraction"), 0.6, False, False),
    "lif-zero": (lif("zero"), 0.6, False, False),
    "lif-none": (lif("none"), 0.6, False, False),
    "z7v1": (z7v1, 12.0, False, False),
    "z7v1-kept": (z7v1, 12.0, False, True),
    "z7v1-pl": (z7v1, 12.0, True, False),
    "z7v1-pl-kept": (z7v1, 12.0, True, True),
    "z7v2": (z7v2, 0.1, False, False),
}
CASES = [(f, topology, detach) for f in FAMILIES for topology in ("FF", "RC")
         for detach in (False, True) if not (detach and (FAMILIES[f][2] or f == "lif-none"))]
SURROGATES = {"fast-sigmoid": lambda: fast_sigmoid(5.0), "atan": lambda: atan(3.0)}


def build(family, topology, detach, surrogate="fast-sigmoid", fused=True):
    """A float64 layer whose per-neuron tensors, recurrent matrix and calibrator are leaves,
    stepping through the one-node step (`fused`) or op by op."""
    make, scale, pl, kept = FAMILIES[family]
    torch.manual_seed(1)
    layer = shaped(make(layer_topology=topology, detach_reset=detach, spike_grad=SURROGATES[surrogate]()),
                   topology, pl)
    layer._free_mem = kept
    layer.double()
    net_setup(layer)
    if not fused:
        by_operations(layer)
    return layer, scale, leaves(layer, torch.float64)


def inputs(scale, seed=2, batch=B):
    """One input shared by every step and one of each step's own."""
    g = torch.Generator().manual_seed(seed)
    shared = (torch.rand(batch, N, generator=g, dtype=torch.float64) * scale).requires_grad_()
    own = (torch.rand(batch, T, N, generator=g, dtype=torch.float64) * scale).requires_grad_()
    return shared, own


def run(layer, shared, own):
    """T steps from a zero state: every output of every step, and the last step's node."""
    layer.reset()
    steps = [layer.forward_serial(shared * (0.4 + 0.2 * t) + own[:, t]) for t in range(T)]
    return [o for step in steps for o in step], steps[-1][1].grad_fn


def weighted(outputs, seed):
    g = torch.Generator().manual_seed(seed)
    return sum((o * torch.rand(o.shape, generator=g, dtype=o.dtype)).sum() for o in outputs)


def derivatives(family, topology, detach, fused, surrogate="fast-sigmoid", poison=None, batch=B):
    """The outputs, first derivatives without and with create_graph and second derivatives
    (of a weighted sum of the first) with respect to both inputs and every leaf."""
    layer, scale, params = build(family, topology, detach, surrogate, fused)
    shared, own = inputs(scale, batch=batch)
    if poison is not None:
        own.data[poison] = float("nan")
    wrt = [shared, own] + list(params.values())
    outputs, node = run(layer, shared, own)
    assert ("StepFn" in node.name()) == fused, node.name()
    first = torch.autograd.grad(weighted(outputs, 3), wrt, allow_unused=True)
    outputs, _ = run(layer, shared, own)
    graph = torch.autograd.grad(weighted(outputs, 3), wrt, create_graph=True, allow_unused=True)
    pairs = [(g, w) for g, w in zip(graph, wrt) if g is not None and g.requires_grad]
    second = torch.autograd.grad(weighted([g for g, _ in pairs], 4), wrt, allow_unused=True) if pairs else ()
    names = ["shared", "own"] + list(params)
    as_dict = lambda grads: {n: g for n, g in zip(names, grads) if g is not None}
    return [o.detach() for o in outputs], as_dict(first), as_dict(graph), as_dict(second)


def assert_same(a, b, what, rtol=1e-9, atol=1e-11):
    assert a.keys() == b.keys(), (what, sorted(a), sorted(b))
    for name in a:
        torch.testing.assert_close(a[name].detach(), b[name].detach(), rtol=rtol, atol=atol,
                                   equal_nan=True, msg=f"{what}: {name}")


@pytest.mark.parametrize("family, topology, detach", CASES)
def test_node_matches_operations_over_shared_tensors(family, topology, detach):
    values, first, graph, second = derivatives(family, topology, detach, fused=True)
    ref_values, ref_first, ref_graph, ref_second = derivatives(family, topology, detach, fused=False)
    for v, r in zip(values, ref_values):
        torch.testing.assert_close(v, r, rtol=1e-12, atol=1e-13)
    assert any(v.sum() > 0 for v in values[::2]), "no neuron spiked"
    assert_same(first, ref_first, "first derivatives")
    assert_same(graph, first, "first derivatives under create_graph")
    assert_same(graph, ref_graph, "first derivatives under create_graph, op by op")
    assert_same(second, ref_second, "second derivatives", rtol=1e-8, atol=1e-10)
    assert second, "no second derivative reached a leaf"


@pytest.mark.parametrize("family, topology", [("lif-subtraction", "RC"), ("z7v1", "FF"), ("z7v2", "RC")])
def test_node_matches_operations_with_the_arctangent(family, topology):
    ours = derivatives(family, topology, False, fused=True, surrogate="atan")
    ref = derivatives(family, topology, False, fused=False, surrogate="atan")
    for what, a, b in zip(("first", "create_graph", "second"), ours[1:], ref[1:]):
        assert_same(a, b, what, rtol=1e-8, atol=1e-10)


def third_derivatives(family, topology, fused):
    """Derivatives of the first three orders, each of a weighted sum of the one before."""
    layer, scale, params = build(family, topology, False, fused=fused)
    shared, own = inputs(scale)
    wrt = [shared, own] + list(params.values())
    names = ["shared", "own"] + list(params)
    orders, outputs = [], run(layer, shared, own)[0]
    for order, seed in enumerate((3, 4, 5)):
        grads = torch.autograd.grad(weighted(outputs, seed), wrt, create_graph=order < 2, allow_unused=True)
        orders.append({n: g for n, g in zip(names, grads) if g is not None})
        outputs = [g for g in grads if g is not None and g.requires_grad]
    return orders


@pytest.mark.parametrize("family, topology", [("z7v1-pl", "FF"), ("z7v1-pl-kept", "RC"), ("lif-zero", "RC"),
                                              ("z7v2", "FF")])
def test_third_derivatives_match_operations(family, topology):
    ours, ref = third_derivatives(family, topology, True), third_derivatives(family, topology, False)
    for order, (a, b) in enumerate(zip(ours, ref), 1):
        assert_same(a, b, f"derivatives of order {order}", rtol=1e-8, atol=1e-10)
    assert ours[2], "no third derivative reached a leaf"


@pytest.mark.parametrize("family, topology", [(f, t) for f in FAMILIES for t in ("FF", "RC")])
def test_an_empty_batch_gives_the_zero_gradients_of_op_by_op(family, topology):
    """A batch of no samples: every layer tensor's gradient (the decay or leak among them)
    is zeros, first and second, as op by op."""
    ours = derivatives(family, topology, False, fused=True, batch=0)
    ref = derivatives(family, topology, False, fused=False, batch=0)
    for what, a, b in zip(("first", "create_graph", "second"), ours[1:], ref[1:]):
        assert_same(a, b, what)
    first = ours[1]
    assert {"_d_taus", "Vleak"} & first.keys(), sorted(first)
    for name, grad in first.items():
        assert grad.shape == ref[1][name].shape and not grad.any(), name


@pytest.mark.parametrize("family, topology, detach", CASES)
def test_nan_input_reaches_the_same_gradients(family, topology, detach):
    poison = (1, 1, 2)  # batch 1, step 1, neuron 2
    _, first, graph, _ = derivatives(family, topology, detach, fused=True, poison=poison)
    _, ref_first, ref_graph, _ = derivatives(family, topology, detach, fused=False, poison=poison)
    for ours, ref in ((first, ref_first), (graph, ref_graph)):
        assert ours.keys() == ref.keys()
        for name in ours:
            assert torch.equal(ours[name].isnan(), ref[name].isnan()), name
    assert first["own"].isnan().any()


@pytest.mark.parametrize("family, topology", [("lif-subtraction", "FF"), ("lif-zero", "RC"), ("z7v1", "RC"),
                                              ("z7v1-pl", "FF"), ("z7v2", "RC")])
def test_an_input_buffer_refilled_in_place_trains_as_op_by_op(family, topology):
    """The step keeps nothing of its input: a buffer refilled before every step leaves the
    backward intact, as it does op by op; so does an input made under inference_mode."""
    results = []
    for fused in (True, False):
        layer, scale, params = build(family, topology, False, fused=fused)
        data = inputs(scale)[1].detach()
        buf = torch.empty(B, N, dtype=torch.float64)
        layer.reset()
        outputs = []
        for t in range(T):
            buf.copy_(data[:, t])
            outputs += layer.forward_serial(buf)
        with torch.inference_mode():
            last = data[:, 0].clone()
        outputs += layer.forward_serial(last)
        results.append(torch.autograd.grad(weighted(outputs, 5), list(params.values())))
    for name, a, b in zip(params, *results):
        torch.testing.assert_close(a, b, rtol=1e-9, atol=1e-11, msg=name)


@pytest.mark.parametrize("family, topology", [(f, t) for f in FAMILIES for t in ("FF", "RC")])
def test_a_batch_of_incoming_gradients_gives_each_ones_gradients(family, topology):
    """Incoming gradients given as one batch (is_grads_batched, as a vectorised Jacobian
    asks): each row as that gradient's own backward gives it, and as op by op."""
    cotangents = torch.rand(4, 3 * T if FAMILIES[family][2] else 2 * T, B, N,
                            generator=torch.Generator().manual_seed(7), dtype=torch.float64)
    results = []
    for fused in (True, False):
        layer, scale, params = build(family, topology, False, fused=fused)
        shared, own = inputs(scale)
        wrt = [shared, own] + list(params.values())
        outputs = torch.stack(run(layer, shared, own)[0])
        batched = torch.autograd.grad(outputs, wrt, cotangents, is_grads_batched=True, retain_graph=True)
        rows = [torch.autograd.grad(outputs, wrt, c, retain_graph=True) for c in cotangents]
        for name, b, r in zip(["shared", "own"] + list(params), batched, zip(*rows)):
            torch.testing.assert_close(b, torch.stack(r), rtol=1e-9, atol=1e-11, msg=name)
        results.append(batched)
    for name, a, b in zip(["shared", "own"] + list(params), *results):
        torch.testing.assert_close(a, b, rtol=1e-9, atol=1e-11, msg=name)


@pytest.mark.parametrize("family", ["lif-zero", "z7v1-pl"])
def test_a_vectorised_jacobian_is_that_of_op_by_op(family):
    jacobians = []
    for fused in (True, False):
        layer, scale, _ = build(family, "RC", False, fused=fused)
        shared, own = inputs(scale)

        def spikes_and_membranes(x):
            layer.reset()
            return torch.stack([o for t in range(T) for o in layer.forward_serial(x + own[:, t])])

        jacobians.append(torch.autograd.functional.jacobian(spikes_and_membranes, shared.detach(),
                                                            vectorize=True))
    assert jacobians[0].any()
    torch.testing.assert_close(jacobians[0], jacobians[1], rtol=1e-9, atol=1e-11)


# Op by op, the LIF resets that multiply the spike keep it: changed in place, it fails there.
SPIKES_CHANGED_IN_PLACE = [(f, t) for f in FAMILIES if f not in ("lif-subtraction", "lif-zero")
                           for t in ("FF", "RC")]


@pytest.mark.parametrize("family, topology", SPIKES_CHANGED_IN_PLACE)
@pytest.mark.parametrize("create_graph", [False, True], ids=["plain", "create-graph"])
def test_spikes_masked_in_place_train_as_op_by_op(family, topology, create_graph):
    """Each step's spikes masked in place before the next step (as a dropout would): the
    backward reads none of them."""
    mask = (torch.rand(B, N, generator=torch.Generator().manual_seed(6)) > 0.3).double()
    results = []
    for fused in (True, False):
        layer, scale, params = build(family, topology, False, fused=fused)
        shared, own = inputs(scale)
        layer.reset()
        outputs = []
        for t in range(T):
            step = layer.forward_serial(shared + own[:, t])
            step[0].mul_(mask)
            outputs += step
        wrt = [shared, own] + list(params.values())
        results.append(torch.autograd.grad(weighted(outputs, 5), wrt, create_graph=create_graph))
    for name, a, b in zip(["shared", "own"] + list(params), *results):
        torch.testing.assert_close(a, b, rtol=1e-9, atol=1e-11, msg=name)


def test_a_membrane_changed_in_place_before_backward_where_the_decay_learns_nothing():
    layer = LIFLayer(N, 0.01, 0.8, "subtraction", DT, learn_thresholds=True, spike_grad=fast_sigmoid(5.0))
    x = torch.rand(B, T, N) * 0.6
    layer.reset()
    mems = [layer.forward_serial(x[:, t])[1] for t in range(T)]
    with torch.no_grad():
        mems[1].mul_(1.0)  # the user's in-place change of a membrane a later step read
    (grad,) = torch.autograd.grad(sum(m.sum() for m in mems), layer.thresholds)
    assert grad.abs().sum() > 0


@pytest.mark.parametrize("family", ["lif-subtraction", "lif-zero", "z7v1"])
def test_a_detached_reset_gives_no_nan_where_membrane_times_gradient_overflows(family):
    """The reset's term is left out, not multiplied by 0: a membrane (or its product with
    the gradient) that overflows to inf would make it NaN."""
    grads = []
    for fused in (True, False):
        layer = FAMILIES[family][0](detach_reset=True, spike_grad=fast_sigmoid(5.0))
        if not fused:
            by_operations(layer)
        x = torch.tensor([[3e38, 0.5, 0.5, 0.5, 0.5]], requires_grad=True)
        layer.reset()
        mems = [layer.forward_serial(x)[1] for _ in range(3)]
        grads.append(torch.autograd.grad(1e3 * sum(m.sum() for m in mems), x)[0])
    assert not grads[0].isnan().any(), grads[0]
    torch.testing.assert_close(grads[0], grads[1])


def saved_bytes(layer, steps, fused):
    """Bytes of the distinct storages the steps keep for backward."""
    storages = {}

    def pack(t):
        storages[t.untyped_storage().data_ptr()] = t.untyped_storage().nbytes()
        return t

    if not fused:
        by_operations(layer)
    layer.reset()
    with torch.autograd.graph.saved_tensors_hooks(pack, lambda t: t):
        for x in steps:
            layer.forward_serial(x)
    return sum(storages.values())


# Each layer gets a surrogate of its own: the op-by-op twin hooks it.
@pytest.mark.parametrize("make, scale", [
    (lambda sg: LIFLayer(N, 0.01, 0.8, "subtraction", DT, spike_grad=sg), 0.6),
    (lambda sg: LIFLayer(N, 0.01, 0.8, "zero", DT, learn_taus=True, learn_thresholds=True,
                         layer_topology="RC", spike_grad=sg), 0.6),
    (lambda sg: Z7v1Layer(N, TAUS, DT, layer_topology="RC", spike_grad=sg), 12.0),
    (lambda sg: Z7v2Layer(N, TAUS, DT, spike_grad=sg), 0.1),
], ids=["lif-default", "lif-learnt-rc", "z7v1-rc", "z7v2"])
def test_the_steps_keep_no_more_than_op_by_op(make, scale):
    steps = [(torch.rand(64, N) * scale).requires_grad_() for _ in range(8)]
    kept = []
    for fused in (True, False):
        layer = make(fast_sigmoid(25.0))
        net_setup(layer)
        kept.append(saved_bytes(layer, steps, fused))
    assert kept[0] <= kept[1], kept
