"""torch.compile of code that resets and steps a layer of every family: the layer's methods
are called on the layer (each call breaks the graph, the code between the calls is
compiled), and the compiled function gives the values, first derivatives and step node of
the uncompiled one, on the one-node path and op by op."""
import shutil

import pytest
import torch
from torch._dynamo.testing import CompileCounter

from qalixsdk.layers import LIFLayer, Z7v1Layer, Z7v2Layer, net_setup
from qalixsdk.surrogate import fast_sigmoid
from step_paths_support import by_operations, leaves, shaped

B, N = 3, 5
DT = 1e-3
TAUS = [0.005, 0.01, 0.02, 0.04, 0.08]

# family: (constructor, input scale, PL spikes)
FAMILIES = {
    "lif": (lambda **kw: LIFLayer(N, 0.01, 0.8, "subtraction", DT, learn_taus=True,
                                  learn_thresholds=True, **kw), 0.6, False),
    "z7v1": (lambda **kw: Z7v1Layer(N, TAUS, DT, **kw), 12.0, False),
    "z7v1-pl": (lambda **kw: Z7v1Layer(N, TAUS, DT, **kw), 12.0, True),
    "z7v2": (lambda **kw: Z7v2Layer(N, TAUS, DT, **kw), 0.1, False),
}
PATHS = {"one-node": True, "op-by-op": False}


@pytest.fixture(autouse=True)
def fresh_compiler():
    torch._dynamo.reset()
    yield
    torch._dynamo.reset()


def steps(layer, shared, own):
    """Reset, then three steps through the module call and the step method, with tensor
    arithmetic between them for the compiler to trace.  Each step gives (spikes, membrane)
    and, with PL spikes, the PL output after them."""
    layer.reset()
    first = layer(shared * 0.4 + own[:, 0])
    second = layer.forward_serial(shared * 0.6 + own[:, 1] + first[0])
    third = layer(shared * 0.8 + own[:, 2] - 0.5 * second[1])
    return first, second, third


def results(family, fused, compiler=None):
    """The outputs of `steps` (run twice: the second run starts from the state the first
    left, which the reset must clear), the node of the last membrane, the first derivatives
    of a weighted sum of the outputs with respect to the inputs and the layer's leaves, and
    whether any neuron spiked."""
    make, scale, pl = FAMILIES[family]
    torch.manual_seed(1)
    layer = shaped(make(layer_topology="RC", spike_grad=fast_sigmoid(5.0)), "RC", pl)
    net_setup(layer)
    if not fused:
        by_operations(layer)
    params = leaves(layer)
    g = torch.Generator().manual_seed(2)
    shared = (torch.rand(B, N, generator=g) * scale).requires_grad_()
    own = (torch.rand(B, 3, N, generator=g) * scale).requires_grad_()
    fn = steps if compiler is None else compiler(steps)
    fn(layer, shared, own)
    done = fn(layer, shared, own)
    outputs = [o for step in done for o in step]
    weights = torch.rand(len(outputs), B, N, generator=g)
    total = sum((o * w).sum() for o, w in zip(outputs, weights))
    grads = torch.autograd.grad(total, [shared, own, *params.values()], allow_unused=True)
    spiked = any(bool(step[0].any()) for step in done)
    return [o.detach() for o in outputs], done[-1][1].grad_fn.name(), grads, spiked


def assert_same(ours, ref, close=False):
    check = (lambda a, b: torch.testing.assert_close(a, b)) if close else \
        (lambda a, b: torch.testing.assert_close(a, b, rtol=0, atol=0))
    (values, node, grads, _), (ref_values, ref_node, ref_grads, _) = ours, ref
    assert node == ref_node
    for a, b in zip(values, ref_values, strict=True):
        check(a, b)
    assert [g is None for g in grads] == [g is None for g in ref_grads]
    for a, b in zip(grads, ref_grads, strict=True):
        if a is not None:
            check(a, b)


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("family", FAMILIES)
def test_compiled_reset_and_steps_match_the_uncompiled_function(family, path):
    fused = PATHS[path]
    counter = CompileCounter()
    ours = results(family, fused, lambda fn: torch.compile(fn, backend=counter))
    ref = results(family, fused)
    assert ("StepFn" in ref[1]) == fused, ref[1]
    assert ref[3], "no neuron spiked"
    assert counter.frame_count >= 3, "the code between the layer's calls was not compiled"
    assert_same(ours, ref)


@pytest.mark.skipif(shutil.which("g++") is None, reason="the default backend needs a C++ compiler")
@pytest.mark.parametrize("family, path", [("lif", "one-node"), ("z7v2", "op-by-op")])
def test_the_default_backend_compiles_reset_and_steps(family, path):
    ours = results(family, PATHS[path], torch.compile)
    assert_same(ours, results(family, PATHS[path]), close=True)
