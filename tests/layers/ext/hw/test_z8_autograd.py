"""The Z7v2 functions on the host build of the Z7v2 kernels."""
import pytest

from host_support import (check_forward, check_grads, draw, each_hard_spike_setting,
                          host_build_fixture, hw, leaf, loss_of, ref_grads, weights_like, z8)

host_build = host_build_fixture("z8")


def z8_inputs(seed, n, recurrent):
    """g, x (volts per step, unscaled), vleak, vt, Q"""
    return draw(seed, n, recurrent, x=(-0.05, 0.3), per_neuron=[(0.005, 0.05), (0.15, 0.25)],
                Q=(-0.08, 0.08))


@each_hard_spike_setting
def test_z8(recurrent, detach, sid, p):
    n = 6
    g, x, vleak, vt, Q = z8_inputs(40 + sid, n, recurrent)
    xs, vs, ts = leaf(x), leaf(vleak), leaf(vt)
    if recurrent:
        Qs = leaf(Q)
        outs = z8.AGradRC.apply(xs, vs, ts, sid, p, detach, 256, Qs)
    else:
        outs = z8.AGradFF.apply(xs, vs, ts, sid, p, detach, 256)
    ref = hw.z8_run(x, vleak, vt, Q, sid=sid, p=p)
    check_forward(outs, ref)

    ws = weights_like(outs, g)
    loss_of(outs, ws).backward()
    assert vs.grad is None and ts.grad is None
    inputs = [leaf(x), leaf(Q)]
    expected = ref_grads(lambda: hw.z8_run(inputs[0], vleak, vt, inputs[1], sid=sid, p=p),
                         inputs, ws)
    check_grads([xs.grad, Qs.grad if recurrent else None], expected, ["x", "Q"])


# ---------------------------------------------------------------- one output only
@pytest.mark.parametrize("which", ["h", "y"])
def test_loss_on_one_output(which):
    # Autograd fills the unused output's gradient with zeros; the result equals the
    # reference with that output left out of the loss.
    n = 6
    g, x, vleak, vt, Q = z8_inputs(50, n, True)
    xs, Qs = leaf(x), leaf(Q)
    outs = z8.AGradRC.apply(xs, vleak, vt, 2, 2.0, True, 256, Qs)
    ws = weights_like(outs, g, use=[which == "h", which == "y"])
    loss_of(outs, ws).backward()
    inputs = [leaf(x), leaf(Q)]
    ref = ref_grads(lambda: hw.z8_run(inputs[0], vleak, vt, inputs[1]), inputs, ws)
    check_grads([xs.grad, Qs.grad], ref, ["x", "Q"])
