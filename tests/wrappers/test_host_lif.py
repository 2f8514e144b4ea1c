"""LIFGradFF and LIFGradRC on the host build of the LIF kernels."""
import pytest
import torch

from host_helpers import (B, SURROGATES, T, check_forward, check_grads, gen, la, leaf,
                          lif_reference, loss_of, ref_grads, uniform, use_host_build,
                          weights_like)

lif_run = lif_reference.lif


@pytest.fixture(autouse=True)
def host_build(monkeypatch):
    use_host_build(monkeypatch, "lif")


def lif_inputs(seed, n, recurrent):
    g = gen(seed)
    x = uniform(g, -0.3, 0.9, B, T, n)
    A = uniform(g, 0.5, 0.95, n)
    th = uniform(g, 0.6, 1.2, n)
    Q = uniform(g, -0.4, 0.4, n, n) if recurrent else None
    return g, x, A, th, Q


@pytest.mark.parametrize("sid, p", SURROGATES)
@pytest.mark.parametrize("detach", [True, False])
@pytest.mark.parametrize("recurrent", [False, True], ids=["FF", "RC"])
def test_lif(recurrent, detach, sid, p):
    n = 7
    g, x, A, th, Q = lif_inputs(10 + sid, n, recurrent)
    xs, As, ths = leaf(x), leaf(A), leaf(th)
    if recurrent:
        Qs = leaf(Q)
        outs = la.LIFGradRC.apply(xs, As, ths, Qs, sid, p, detach, 64)
    else:
        Qs = None
        outs = la.LIFGradFF.apply(xs, As, ths, sid, p, detach, 256)
    assert outs[0].dtype == torch.float32 and outs[1].dtype == torch.float16
    ref = lif_run(x, A, th, Q, sid, p, detach)
    check_forward(outs, ref)
    assert 0 < outs[1].float().mean() < 1

    ws = weights_like(outs, g)
    loss_of(outs, ws).backward()
    inputs = [leaf(t) for t in (x, A, th, Q)]
    expected = ref_grads(lambda: lif_run(*inputs, sid, p, detach), inputs, ws)
    got = [xs.grad, As.grad, ths.grad, Qs.grad if recurrent else None]
    check_grads(got, expected, ["x", "A", "th", "Q"])
