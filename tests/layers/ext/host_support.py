"""Helpers of the host-build tests: the wrappers run the kernels' host builds (the same
kernel code on the CPU), compared with plain-PyTorch formulations of the recurrences."""
import importlib
import sys
from pathlib import Path

import pytest
import torch

from wrapper_support import WRAPPERS

# The plain-PyTorch references of the kernel tests (tests/kernels), imported under their own
# names, which no other test module shares.
KERNEL_TESTS = str(Path(__file__).resolve().parents[2] / "kernels")
if KERNEL_TESTS not in sys.path:
    sys.path.append(KERNEL_TESTS)

import z7_recurrence_support as hw  # noqa: E402
import lif_recurrence_support  # noqa: E402

z7 = WRAPPERS["z7"].module
z8 = WRAPPERS["z8"].module
la = WRAPPERS["lif"].module

HOST = {"lif": "qalixsdk.layers.ext.lif.lif_kernels_host",
        "z7": "qalixsdk.layers.ext.hw.z7_kernels_host",
        "z8": "qalixsdk.layers.ext.hw.z8_kernels_host"}


def use_host_build(monkeypatch, key):
    """The host build in the wrapper's loader cache; the device is never asked."""
    def no_query():
        raise AssertionError("device queried")

    monkeypatch.setattr(torch.cuda, "is_available", no_query)
    w = WRAPPERS[key]
    monkeypatch.setattr(w.module, w.cache, importlib.import_module(HOST[key]))


def host_build_fixture(*keys):
    """An autouse fixture that puts the host builds of the wrappers `keys` in their loader
    caches; bind it to a name in the test module."""
    @pytest.fixture(autouse=True)
    def host_build(monkeypatch):
        for key in keys:
            use_host_build(monkeypatch, key)

    return host_build


B, T = 3, 14
GRAD_TOL = dict(rtol=2e-4, atol=2e-6)


def gen(seed):
    return torch.Generator().manual_seed(seed)


def uniform(g, lo, hi, *shape):
    return lo + (hi - lo) * torch.rand(*shape, generator=g)


def draw(seed, n, recurrent, x, per_neuron, Q):
    """A generator seeded with `seed`, then inputs uniform in their (lo, hi) ranges, drawn in
    this order: x (B, T, n), one (n,) tensor per range of `per_neuron`, and Q (n, n) when
    `recurrent`, else None."""
    g = gen(seed)
    xs = uniform(g, *x, B, T, n)
    params = [uniform(g, *r, n) for r in per_neuron]
    return (g, xs, *params, uniform(g, *Q, n, n) if recurrent else None)


def leaf(t):
    return None if t is None else t.detach().clone().requires_grad_(True)


def weights_like(outs, g, use=None):
    """Random loss weights for the outputs; None for an output the loss leaves out.  They
    are float16 values, so that the spike gradient, which autograd hands on in the float16
    of the spike trace, loses nothing against the float32 reference."""
    use = use or [True] * len(outs)
    return [torch.randn(o.shape, generator=g).half().float() if u else None
            for o, u in zip(outs, use)]


def loss_of(outs, ws):
    return sum((o.float() * w).sum() for o, w in zip(outs, ws) if w is not None)


def ref_grads(run, inputs, weights):
    """Gradients of Σ_k <w_k, out_k> over the reference's outputs with respect to `inputs`
    (leaves that require a gradient, or None, which stays None)."""
    outs = run()
    loss = sum((o * w).sum() for o, w in zip(outs, weights) if w is not None)
    wanted = [t for t in inputs if t is not None]
    got = iter(torch.autograd.grad(loss, wanted, allow_unused=True))
    return [next(got) if t is not None else None for t in inputs]


def check_forward(outs, ref):
    """The outputs equal the reference's exactly, and the spikes (the second output) take
    both values."""
    for o, r, name in zip(outs, ref, ("h", "y", "z")):
        assert o.shape == r.shape, name
        torch.testing.assert_close(o.float(), r.detach().float(), rtol=0, atol=0,
                                   msg=lambda m, name=name: f"{name}: {m}")
    assert 0 < outs[1].float().mean() < 1


def check_grads(got, ref, names):
    for g, r, name in zip(got, ref, names):
        if r is None:
            assert g is None, name
        else:
            torch.testing.assert_close(g, r, **GRAD_TOL, msg=lambda m, name=name: f"{name}: {m}")


SURROGATES = [(0, 4.0), (1, 3.0), (2, 2.0)]


def each_hard_spike_setting(test):
    """Parametrizes test(recurrent, detach, sid, p) over feed-forward and recurrent, both
    reset modes and every surrogate."""
    for mark in (pytest.mark.parametrize("recurrent", [False, True], ids=["FF", "RC"]),
                 pytest.mark.parametrize("detach", [True, False]),
                 pytest.mark.parametrize("sid, p", SURROGATES)):
        test = mark(test)
    return test
