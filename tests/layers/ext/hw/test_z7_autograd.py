"""The Z7v1 functions, hard and PL spikes, on the host build of the Z7v1 kernels."""
import pytest
import torch

from host_support import (check_forward, check_grads, draw, each_hard_spike_setting, gen,
                          host_build_fixture, hw, leaf, loss_of, ref_grads, weights_like, z7)

host_build = host_build_fixture("z7")


def z7_inputs(seed, n, recurrent):
    """g, x (charge: 0.01 scale, threshold 0.204), vleak, Q"""
    return draw(seed, n, recurrent, x=(-5.0, 30.0), per_neuron=[(0.005, 0.05)], Q=(-8.0, 8.0))


@each_hard_spike_setting
def test_z7(recurrent, detach, sid, p):
    n = 6
    g, x, vleak, Q = z7_inputs(20 + sid, n, recurrent)
    xs, vs = leaf(x), leaf(vleak)
    if recurrent:
        Qs = leaf(Q)
        outs = z7.AGradRC.apply(xs, vs, sid, p, detach, 256, Qs)
    else:
        outs = z7.AGradFF.apply(xs, vs, sid, p, detach, 256)
    ref = hw.z7_run(x, vleak, Q, sid=sid, p=p, detach_reset=detach)
    check_forward(outs, ref)

    ws = weights_like(outs, g)
    loss_of(outs, ws).backward()
    assert vs.grad is None
    inputs = [leaf(x), leaf(Q)]
    expected = ref_grads(lambda: hw.z7_run(inputs[0], vleak, inputs[1], sid=sid, p=p,
                                          detach_reset=detach), inputs, ws)
    check_grads([xs.grad, Qs.grad if recurrent else None], expected, ["x", "Q"])


@pytest.mark.parametrize("given, meaning", [(1, True), (None, False), (0, False)])
def test_z7_detach_reset_kept_as_given_takes_its_truth_value(given, meaning):
    # The context keeps the object; the extension reads its truth value in backward.
    g, x, vleak, Q = z7_inputs(25, 6, True)
    for recurrent in (False, True):
        grads = []
        for flag in (given, meaning):
            xs, Qs = leaf(x), leaf(Q)
            if recurrent:
                outs = z7.AGradRC.apply(xs, vleak, 2, 2.0, flag, 256, Qs)
            else:
                outs = z7.AGradFF.apply(xs, vleak, 2, 2.0, flag, 256)
            assert outs[0].grad_fn.detach_reset is flag
            loss_of(outs, weights_like(outs, gen(7))).backward()
            grads.append((xs.grad, Qs.grad))
        assert torch.equal(grads[0][0], grads[1][0])
        if recurrent:
            torch.testing.assert_close(grads[0][1], grads[1][1], rtol=1e-6, atol=1e-7)


def pl_params(g, n, k=6):
    return (0.3 * torch.randn(n, generator=g), 0.3 * torch.randn(n, k, generator=g),
            torch.linspace(-0.3, 0.3, k))


@pytest.mark.parametrize("use_z", [True, False], ids=["grad_z", "no_grad_z"])
@pytest.mark.parametrize("detach", [True, False])
@pytest.mark.parametrize("recurrent", [False, True], ids=["FF", "RC"])
def test_z7_pl(recurrent, detach, use_z):
    n, temperature = 5, 0.05
    g, x, vleak, Q = z7_inputs(30, n, recurrent)
    slope0, slopesK, knots = pl_params(g, n)
    xs = leaf(x)
    tracked = [leaf(t) for t in (vleak, slope0, slopesK, knots)]
    vs, s0, sk, kn = tracked
    if recurrent:
        Qs = leaf(Q)
        outs = z7.AGradRCPL.apply(xs, vs, Qs, s0, sk, kn, temperature, detach, 32)
    else:
        outs = z7.AGradFFPL.apply(xs, vs, s0, sk, kn, temperature, detach, 256)
    assert [o.dtype for o in outs] == [torch.float32, torch.float16, torch.float32]
    pl = (slope0, slopesK, knots, temperature)
    ref = hw.z7_run(x, vleak, Q, detach_reset=detach, pl=pl)
    check_forward(outs[:2], ref[:2])
    torch.testing.assert_close(outs[2], ref[2], rtol=1e-5, atol=1e-6)

    ws = weights_like(outs, g, use=[True, True, use_z])
    loss_of(outs, ws).backward()
    assert all(t.grad is None for t in tracked)
    inputs = [leaf(x), leaf(Q)]
    expected = ref_grads(lambda: hw.z7_run(inputs[0], vleak, inputs[1], detach_reset=detach,
                                          pl=pl), inputs, ws)
    check_grads([xs.grad, Qs.grad if recurrent else None], expected, ["x", "Q"])


@pytest.mark.parametrize("recurrent", [False, True], ids=["FF", "RC"])
def test_z7_pl_missing_grad_z_equals_zero_grad_z(recurrent):
    # Called directly, backward passes a missing grad_z on as None; autograd fills in zeros.
    n = 5
    g, x, vleak, Q = z7_inputs(31, n, recurrent)
    slope0, slopesK, knots = pl_params(g, n)
    xs = leaf(x)
    if recurrent:
        outs = z7.AGradRCPL.apply(xs, vleak, Q, slope0, slopesK, knots, 0.05, False, 32)
    else:
        outs = z7.AGradFFPL.apply(xs, vleak, slope0, slopesK, knots, 0.05, False, 256)
    ctx = outs[0].grad_fn
    gh, gy = torch.randn(outs[0].shape, generator=g), torch.randn(outs[0].shape, generator=g)
    with_none = z7.AGradRCPL.backward if recurrent else z7.AGradFFPL.backward
    a = with_none(ctx, gh, gy.half(), None)
    b = with_none(ctx, gh, gy.half(), torch.zeros_like(gh))
    assert len(a) == len(b)
    for u, v in zip(a, b):
        assert (u is None and v is None) or torch.equal(u, v)
