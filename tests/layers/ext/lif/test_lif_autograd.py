"""LIFGradFF and LIFGradRC on the host build of the LIF kernels."""
import torch

from host_support import (check_forward, check_grads, draw, each_hard_spike_setting,
                          host_build_fixture, la, leaf, lif_recurrence_support, loss_of, ref_grads,
                          weights_like)

lif_run = lif_recurrence_support.lif
host_build = host_build_fixture("lif")


def lif_inputs(seed, n, recurrent):
    """g, x, A, th, Q"""
    return draw(seed, n, recurrent, x=(-0.3, 0.9), per_neuron=[(0.5, 0.95), (0.6, 1.2)],
                Q=(-0.4, 0.4))


@each_hard_spike_setting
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

    ws = weights_like(outs, g)
    loss_of(outs, ws).backward()
    inputs = [leaf(t) for t in (x, A, th, Q)]
    expected = ref_grads(lambda: lif_run(*inputs, sid, p, detach), inputs, ws)
    got = [xs.grad, As.grad, ths.grad, Qs.grad if recurrent else None]
    check_grads(got, expected, ["x", "A", "th", "Q"])
