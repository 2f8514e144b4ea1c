"""LIFGradFF and LIFGradRC on the host build of the LIF kernels."""
import pytest
import torch

from host_helpers import (B, SURROGATES, T, check_forward, check_grads, gen, hw, la, leaf,
                          loss_of, uniform, use_host_build, weights_like, z7, z8)


@pytest.fixture(autouse=True)
def host_build(monkeypatch):
    use_host_build(monkeypatch, "lif")


def fma(a, b, c):
    """a·b + c rounded once to float32, as a fused multiply-add gives it (the float32
    product is exact in float64)."""
    return (a.double() * b.double() + c.double()).float()


def lif_run(x, A, th, Q=None, *, sid=2, p=2.0, detach_reset=True):
    """LIF with subtraction reset over a [B, T, N] sequence: v = A·h + x (+ the previous
    step's spikes through Q), spike when v > th, h = v − s·th."""
    Bx, Tx, Nx = x.shape
    h = x.new_zeros(Bx, Nx)
    s_prev = x.new_zeros(Bx, Nx)
    hs, ys = [], []
    for t in range(Tx):
        if Q is None:
            v = fma(A, h, x[:, t])
        else:
            r = hw._recurrent_input(Q, s_prev)
            v = fma(A, h, r) + x[:, t]
        s = hw._Spike.apply(v - th, sid, p)
        h = v - (s.detach() if detach_reset else s) * th
        hs.append(h)
        ys.append(s)
        s_prev = s
    return torch.stack(hs, 1), torch.stack(ys, 1)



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
    ref = lif_run(x, A, th, Q, sid=sid, p=p, detach_reset=detach)
    check_forward(outs, ref)
    assert 0 < outs[1].float().mean() < 1

    ws = weights_like(outs, g)
    loss_of(outs, ws).backward()
    inputs = [leaf(t) for t in (x, A, th, Q)]
    ref_grads = hw.grads(lambda: lif_run(*inputs, sid=sid, p=p, detach_reset=detach),
                         inputs, ws)
    got = [xs.grad, As.grad, ths.grad, Qs.grad if recurrent else None]
    check_grads(got, ref_grads, ["x", "A", "th", "Q"])
