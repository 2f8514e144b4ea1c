"""Z7v1 extension module, host build, PL operations: the calibrated value z against the PL
calibration layer and a plain-PyTorch map, h and y against the plain kernels, gradients
against autograd through a plain-PyTorch PL recurrence, and the check table."""
import math

import pytest
import torch

from z7_recurrence_support import LN2, VT_Z7, grads, z7_run
from kernel_support import (B0, N0, T0, assert_grads_close, assert_raises_message,
                            check_table_tests, clear_of, dims, dtype_msg, f64, family,
                            huge_sequence_args, meta, same_sizes, shaped, size_msg, strided,
                            thread_limits, tie_free, value, z7_draw)
from qalixsdk.layers.ext.hw import z7_kernels_host as K
from qalixsdk.layers.PLAdjuster import PLAdjuster

DEFAULT_KNOTS = torch.linspace(-6.0, 6.0, 6)


def pl_inputs(B, T, N, seed, K_=6, rc=False, leak=True, knots=None, big_slopes=False,
              margin=1e-5):
    """x, Vleak, Q, slope0, slopesK, knots whose reference membranes keep `margin` from 0,
    from the threshold and, as r = m - 0.204, from every knot."""
    def draw(g):
        x, vleak, Q = z7_draw(g, B, T, N, rc, leak)
        if big_slopes:  # softplus is the identity above 20: the map is then exact arithmetic
            slope0 = torch.rand(N, generator=g) * 5 + 20.5
            slopesK = torch.rand(N, K_, generator=g) * 5 + 20.5
        else:
            slope0 = torch.randn(N, generator=g)
            slopesK = torch.randn(N, K_, generator=g)
        if knots is None:
            kn = torch.sort(torch.rand(K_, generator=g) * 0.7 - 0.2).values
        else:
            kn = knots.clone()
        h, y, u = z7_run(x, vleak, Q, with_u=True)
        r = torch.relu(u) - VT_Z7
        near_knot = ((r.unsqueeze(-1) - kn).abs() <= margin).any() if K_ else False
        clear = clear_of(u, margin, 0.0, VT_Z7) and not near_knot
        return (x, vleak, Q, slope0, slopesK, kn), clear

    return tie_free(seed, draw)


def run_forward(x, vleak, Q, slope0, slopesK, knots, temperature=1.0, threads=32):
    if Q is None:
        return K.forward_ff_pl_binding(x, vleak, slope0, slopesK, knots, temperature, threads)
    return K.forward_rc_pl_binding(x, vleak, Q, slope0, slopesK, knots, temperature, threads)


# ------------------------------------------------------------------ forward


@pytest.mark.parametrize("rc", [False, True])
@pytest.mark.parametrize("B, T, N, threads", [(3, 20, 5, 32), (2, 1, 7, 64), (4, 30, 32, 256)])
def test_h_and_y_equal_those_of_the_plain_kernels(rc, B, T, N, threads):
    x, vleak, Q, slope0, slopesK, knots = pl_inputs(B, T, N, seed=B + T + N, rc=rc)
    h, y, z = run_forward(x, vleak, Q, slope0, slopesK, knots, 0.7, threads)
    if rc:
        h0, y0 = K.forward_rc_binding(x, vleak, Q, threads)
    else:
        h0, y0 = K.forward_ff_binding(x, vleak, threads)
    assert torch.equal(h, h0) and torch.equal(y, y0)
    assert z.shape == x.shape and z.dtype == torch.float32
    assert 0 < y.float().mean() < 1


@pytest.mark.parametrize("rc", [False, True])
@pytest.mark.parametrize("K_", [0, 1, 6, 16])
def test_z_equals_the_reference_map_exactly(rc, K_):
    # no leak and raw slopes above 20 (softplus is then the identity): every operation of the
    # forward is exact float32 arithmetic in the kernels' order
    B, T, N = 3, 25, 9
    x, vleak, Q, slope0, slopesK, knots = pl_inputs(B, T, N, seed=K_ + 7, K_=K_, rc=rc,
                                                    leak=False, big_slopes=True)
    h, y, z = run_forward(x, vleak, Q, slope0, slopesK, knots)
    h_ref, y_ref, z_ref = z7_run(x, vleak, Q, pl=(slope0, slopesK, knots, 1.0))
    assert torch.equal(h, h_ref) and torch.equal(y.float(), y_ref)
    assert torch.equal(z, z_ref)
    if K_ == 0:  # z = s0·r
        assert torch.equal(z, slope0 * (torch.relu(z7_run(x, vleak, Q, with_u=True)[2]) - VT_Z7))


@pytest.mark.parametrize("rc", [False, True])
def test_z_is_the_calibration_layer_map_minus_its_value_at_zero(rc):
    B, T, N = 4, 30, 12
    x, vleak, Q, *_ = pl_inputs(B, T, N, seed=21, rc=rc, knots=DEFAULT_KNOTS)
    cal = PLAdjuster(N)
    g = torch.Generator().manual_seed(5)
    with torch.no_grad():
        cal.bias.copy_(torch.randn(N, generator=g))  # cancels in the difference
        cal.slope0.copy_(torch.randn(N, generator=g) * 2)
        cal.slopesK.copy_(torch.randn(N, 6, generator=g) * 2)
    h, y, z = run_forward(x, vleak, Q, cal.slope0.detach(), cal.slopesK.detach(),
                          cal.knots.flatten())
    *_, u = z7_run(x, vleak, Q, with_u=True)
    r = torch.relu(u) - VT_Z7
    with torch.no_grad():
        want = cal(r) - cal(torch.zeros_like(r))
    torch.testing.assert_close(z, want, rtol=1e-5, atol=1e-5)
    assert (torch.sign(z) == torch.sign(r)).all()  # the map is increasing with map(0) = 0


def test_zero_parameters_follow_the_worked_example():
    # slope0 = slopesK = 0, knots -6 ... 6: slope ln 2 per segment crossed plus one, so
    # z = 4 ln2 · r for -1.2 <= r <= 1.2 and z = ln2 · (7r - 10.8) above 6
    m = torch.cat([torch.linspace(0.0, 1.4, 57), torch.linspace(1.6, 3.6, 9),
                   torch.linspace(6.3, 9.0, 11)])
    x = (m / 0.01).view(1, 1, -1)
    N = x.shape[-1]
    h, y, z = K.forward_ff_pl_binding(x, torch.zeros(N), torch.zeros(N), torch.zeros(N, 6),
                                      DEFAULT_KNOTS, 1.0, 64)
    r = torch.relu(x * 0.01) - VT_Z7
    want = torch.where(r <= 1.2, 4 * LN2 * r, LN2 * (7 * r - 10.8))
    mid = (r <= 1.2) | (r > 6)
    torch.testing.assert_close(z[mid], want[mid], rtol=1e-5, atol=1e-6)
    # between the knots 1.2 and 3.6 the slope is 5 ln 2
    inner = (r > 1.2) & (r < 3.6)
    assert inner.sum() == 9
    torch.testing.assert_close(z[inner], LN2 * (5 * r[inner] - 1.2), rtol=1e-5, atol=1e-6)


def test_forward_does_not_depend_on_the_temperature():
    x, vleak, Q, slope0, slopesK, knots = pl_inputs(2, 10, 6, seed=3, rc=True)
    a = run_forward(x, vleak, Q, slope0, slopesK, knots, 0.1)
    b = run_forward(x, vleak, Q, slope0, slopesK, knots, 50.0)
    assert all(torch.equal(p, q) for p, q in zip(a, b))


@pytest.mark.parametrize("N", [1, 20, 32])
def test_rc_forward_does_not_depend_on_the_block_size(N):
    x, vleak, Q, slope0, slopesK, knots = pl_inputs(3, 25, N, seed=N, rc=True)
    h0, y0, z0 = run_forward(x, vleak, Q, slope0, slopesK, knots, 1.0, 32)
    for threads in (64, 96, 256, 1024):
        h, y, z = run_forward(x, vleak, Q, slope0, slopesK, knots, 1.0, threads)
        assert torch.equal(h, h0) and torch.equal(y, y0) and torch.equal(z, z0)


# ------------------------------------------------------------------ backward


def reference_grads(x, vleak, Q, pl, grad_h, grad_y, grad_z, detach):
    xs = x.clone().requires_grad_()
    leaves = [xs] + ([Q.clone().requires_grad_()] if Q is not None else [])
    h, y, z = z7_run(xs, vleak, leaves[1] if Q is not None else None, pl=pl,
                     detach_reset=detach)
    return grads([h, y, z], [grad_h, grad_y, grad_z], leaves)


def run_backward(x, vleak, Q, slope0, slopesK, knots, h, y, z, grad_h, grad_y, grad_z,
                 temperature, detach, threads=32):
    if Q is None:
        return [K.backward_ff_pl_binding(x, vleak, slope0, slopesK, knots, h, z, grad_h, grad_y,
                                         grad_z, temperature, detach, threads)]
    return K.backward_rc_pl_binding(x, vleak, Q, slope0, slopesK, knots, h, y, z, grad_h,
                                    grad_y, grad_z, temperature, detach, threads)


@pytest.mark.parametrize("rc", [False, True])
@pytest.mark.parametrize("detach", [True, False])
@pytest.mark.parametrize("with_grad_z", [False, True])
@pytest.mark.parametrize("temperature", [0.3, 2.0])
def test_backward_matches_autograd(rc, detach, with_grad_z, temperature):
    B, T, N = 3, 20, 24
    x, vleak, Q, slope0, slopesK, knots = pl_inputs(B, T, N, seed=31, rc=rc)
    h, y, z = run_forward(x, vleak, Q, slope0, slopesK, knots)
    g = torch.Generator().manual_seed(2)
    grad_h, grad_y, grad_z = torch.randn(3, B, T, N, generator=g)
    got = run_backward(x, vleak, Q, slope0, slopesK, knots, h, y, z, grad_h, grad_y,
                       grad_z if with_grad_z else None, temperature, detach)
    want = reference_grads(x, vleak, Q, (slope0, slopesK, knots, temperature), grad_h, grad_y,
                           grad_z if with_grad_z else None, detach)
    assert len(got) == (2 if rc else 1)
    assert_grads_close(got, want)


@pytest.mark.parametrize("rc", [False, True])
def test_absent_grad_z_equals_a_zero_grad_z(rc):
    B, T, N = 2, 12, 8
    x, vleak, Q, slope0, slopesK, knots = pl_inputs(B, T, N, seed=41, rc=rc)
    h, y, z = run_forward(x, vleak, Q, slope0, slopesK, knots)
    grad_h, grad_y = torch.randn(2, B, T, N, generator=torch.Generator().manual_seed(0))
    for detach in (True, False):
        a = run_backward(x, vleak, Q, slope0, slopesK, knots, h, y, z, grad_h, grad_y, None,
                         1.0, detach)
        b = run_backward(x, vleak, Q, slope0, slopesK, knots, h, y, z, grad_h, grad_y,
                         torch.zeros_like(x), 1.0, detach)
        assert all(torch.equal(p, q) for p, q in zip(a, b))


def test_temperature_and_detach_change_the_backward():
    B, T, N = 2, 12, 8
    x, vleak, Q, slope0, slopesK, knots = pl_inputs(B, T, N, seed=43, rc=True)
    h, y, z = run_forward(x, vleak, Q, slope0, slopesK, knots)
    grad_h, grad_y = torch.randn(2, B, T, N, generator=torch.Generator().manual_seed(0))
    results = [run_backward(x, vleak, Q, slope0, slopesK, knots, h, y, z, grad_h, grad_y, None,
                            t, d)[0] for t, d in ((1.0, True), (0.2, True), (1.0, False))]
    assert not torch.allclose(results[0], results[1])
    assert not torch.allclose(results[0], results[2])


def test_gradient_of_z_alone_is_its_slope_times_the_input_scale():
    # one step, grad_z only: grad_x = 0.01 · d where u > 0, d = s0 + Σ_{knots < r} sp(slopesK)
    x = torch.tensor([[[-4.0, 10.0, 30.0, 60.0]]])
    N = 4
    slope0, slopesK = torch.zeros(N), torch.zeros(N, 3)
    knots = torch.tensor([-0.1, 0.0, 0.2])
    h, y, z = K.forward_ff_pl_binding(x, torch.zeros(N), slope0, slopesK, knots, 1.0, 32)
    zeros = torch.zeros_like(x)
    gx = K.backward_ff_pl_binding(x, torch.zeros(N), slope0, slopesK, knots, h, z, zeros,
                                  zeros, torch.ones_like(x), 1.0, True, 32)
    # r = -0.204 (u <= 0: closed), -0.104, 0.096, 0.396
    want = torch.tensor([[[0.0, LN2, 3 * LN2, 4 * LN2]]]) * 0.01
    torch.testing.assert_close(gx, want, rtol=1e-6, atol=0)


# ------------------------------------------------------------------ empty sequences


@pytest.mark.parametrize("B, T, N", [(3, 0, 4), (0, 5, 4), (2, 5, 0), (0, 0, 0)])
def test_empty_sequences_give_empty_and_zero_outputs(B, T, N):
    x, vleak, Q = torch.zeros(B, T, N), torch.ones(N), torch.ones(N, N)
    s0, sk, kn = torch.zeros(N), torch.zeros(N, 6), DEFAULT_KNOTS
    y0 = torch.zeros(B, T, N, dtype=torch.float16)
    for h, y, z in (K.forward_ff_pl_binding(x, vleak, s0, sk, kn, 1.0, 32),
                    K.forward_rc_pl_binding(x, vleak, Q, s0, sk, kn, 1.0, 32)):
        assert h.shape == y.shape == z.shape == (B, T, N)
    gx = K.backward_ff_pl_binding(x, vleak, s0, sk, kn, x, x, x, x, None, 1.0, True, 32)
    assert gx.shape == (B, T, N)
    gx, gQ = K.backward_rc_pl_binding(x, vleak, Q, s0, sk, kn, x, y0, x, x, x, x, 1.0, False, 32)
    assert gx.shape == (B, T, N) and torch.equal(gQ, torch.zeros(N, N))


# ------------------------------------------------------------------ checks

K0 = 4


def good(binding):
    x, vleak, Q = torch.rand(B0, T0, N0), torch.rand(N0), torch.rand(N0, N0)
    s0, sk, kn = torch.rand(N0), torch.rand(N0, K0), torch.linspace(-1, 1, K0)
    h, z, gh, gy, gz = torch.rand(5, B0, T0, N0)
    y = torch.zeros(B0, T0, N0, dtype=torch.float16)
    pl = dict(slope0=s0, slopesK=sk, knots=kn)
    return {
        "forward_ff_pl_binding": dict(x=x, Vleak=vleak, **pl, temperature=1.0, threads=32),
        "backward_ff_pl_binding": dict(x=x, Vleak=vleak, **pl, h=h, z_pl=z, grad_h=gh,
                                       grad_y=gy, grad_z=gz, temperature=1.0, detach_reset=True,
                                       threads=32),
        "forward_rc_pl_binding": dict(x=x, Vleak=vleak, Q=Q, **pl, temperature=1.0, threads=32),
        "backward_rc_pl_binding": dict(x=x, Vleak=vleak, Q=Q, **pl, h=h, y=y, z_pl=z, grad_h=gh,
                                       grad_y=gy, grad_z=gz, temperature=1.0, detach_reset=True,
                                       threads=32),
    }[binding]


SEQ = ("x", "h", "z_pl", "grad_h", "grad_y", "grad_z")


def n_is(n, args):
    """Edits that give every tensor of the call (arguments `args`) N = n."""
    fix = {k: shaped(B0, T0, n) for k in SEQ if k in args}
    fix.update(Vleak=shaped(n), slope0=shaped(n), slopesK=shaped(n, K0))
    if "Q" in args:
        fix["Q"] = shaped(n, n)
    if "y" in args:
        fix["y"] = shaped(B0, T0, n, dtype=torch.float16)
    return fix


DIMS = {
    "x": ((B0, T0), "x must have shape (B,T,N)"),
    "Vleak": ((N0, 1), "Vleak must have shape (N)"),
    "Q": ((N0 * N0,), "Q must have shape (N,N)"),
    "slope0": ((1, N0), "slope0 must have shape (N)"),
    "slopesK": ((N0 * K0,), "slopesK must have shape (N,K)"),
    "knots": ((K0, 1), "knots must have shape (K)"),
    "h": ((B0, T0), "h must have shape (B,T,N)"),
    "y": ((B0, T0, N0, 1), "y must have shape (B,T,N)"),
    "z_pl": ((T0, N0), "z_pl must have shape (B,T,N)"),
    "grad_h": ((N0,), "grad_h must have shape (B,T,N)"),
    "grad_y": ((B0, T0), "grad_y must have shape (B,T,N)"),
}
LONGER = (B0, T0 + 1, N0)  # a sequence of the wrong size


def pl_sizes(rc):
    rows = [({"Vleak": shaped(N0 + 1)}, "Vleak.size(0) must equal x.size(2)")]
    if rc:
        rows.append(({"Q": shaped(N0, N0 + 1)}, "Q must be (N,N)"))
    return rows + [
        ({"slope0": shaped(N0 - 1)}, "slope0 must have shape (N)"),
        ({"slopesK": shaped(N0 + 1, K0)}, "slopesK must have shape (N,K)"),
        ({"knots": shaped(K0 + 1)}, "knots must have size K matching slopesK second dim"),
        ({"slopesK": lambda t: torch.zeros(t.shape[0], 17), "knots": shaped(17)},
         "K exceeds PL_KMAX; increase PL_KMAX and recompile"),
    ]


def wave(args):
    return [({**n_is(33, args), "threads": value(64)}, "RC wave kernel requires N <= warp/wave size"),
            ({"threads": value(48)}, "threads must be multiple of warp/wave size")]


def grad_z_rows(binding):
    return [({"grad_z": meta}, "grad_z device mismatch"),
            ({"grad_z": f64}, "grad_z must be float32"),
            ({"grad_z": strided}, "grad_z must be contiguous"),
            ({"grad_z": shaped(B0, T0, N0 + 1)}, size_msg(binding))]


def rc_threads(binding):
    """At least one thread per neuron, rounded up to warps, then the threads range."""
    msg = "threads must be >= ceil(N/32)*32"
    return [({"threads": value(-32)}, msg), ({"threads": value(0)}, msg),
            *thread_limits(binding, 4096, n_is(0, good(binding)))]


def temperature_rows(binding):
    msg = f"temperature must be finite and positive ({binding})"
    # 1e-60 and 1e39 are positive and finite as doubles but not in single precision
    return [({"temperature": value(t)}, msg) for t in (0.0, -1.0, math.nan, math.inf, 1e-60, 1e39)]


FF_FWD_KEYS = ["x", "Vleak", "slope0", "slopesK", "knots"]
FF_BWD_KEYS = FF_FWD_KEYS + ["h", "z_pl", "grad_h", "grad_y"]
RC_FWD_KEYS = ["x", "Vleak", "Q", "slope0", "slopesK", "knots"]
RC_BWD_KEYS = RC_FWD_KEYS + ["h", "y", "z_pl", "grad_h", "grad_y"]

FF_FWD = [*family("forward_ff_pl_binding", FF_FWD_KEYS), *dims(DIMS, FF_FWD_KEYS),
          *pl_sizes(False), *thread_limits("forward_ff_pl_binding", 4096)]
FF_BWD = [*family("backward_ff_pl_binding", FF_BWD_KEYS), *dims(DIMS, FF_BWD_KEYS),
          *same_sizes("backward_ff_pl_binding", ["h", "z_pl", "grad_h", "grad_y"], LONGER),
          *pl_sizes(False), *grad_z_rows("backward_ff_pl_binding"),
          *thread_limits("backward_ff_pl_binding", 4096),
          *temperature_rows("backward_ff_pl_binding")]
RC_FWD = [*family("forward_rc_pl_binding", RC_FWD_KEYS), *dims(DIMS, RC_FWD_KEYS),
          *pl_sizes(True), *wave(good("forward_rc_pl_binding")),
          *rc_threads("forward_rc_pl_binding")]
RC_BWD = [*family("backward_rc_pl_binding", RC_BWD_KEYS,
                  RC_FWD_KEYS + ["h", "grad_h", "grad_y", "z_pl"], half="y"),
          *dims(DIMS, RC_BWD_KEYS),
          *same_sizes("backward_rc_pl_binding", ["h", "y", "z_pl", "grad_h", "grad_y"], LONGER),
          *pl_sizes(True), *wave(good("backward_rc_pl_binding")),
          *grad_z_rows("backward_rc_pl_binding"), *rc_threads("backward_rc_pl_binding"),
          *temperature_rows("backward_rc_pl_binding")]

TABLE = [("forward_ff_pl_binding", FF_FWD), ("backward_ff_pl_binding", FF_BWD),
         ("forward_rc_pl_binding", RC_FWD), ("backward_rc_pl_binding", RC_BWD)]


def test_dtype_of_z_pl_is_checked_after_grad_y_in_the_recurrent_backward():
    args = good("backward_rc_pl_binding")
    args["z_pl"] = args["z_pl"].double()
    args["grad_y"] = args["grad_y"].half()
    with pytest.raises(RuntimeError) as info:
        K.backward_rc_pl_binding(*args.values())
    assert str(info.value) == dtype_msg("backward_rc_pl_binding", "Half")


@pytest.mark.parametrize("rc", [False, True])
def test_knot_count_limits(rc):
    x, vleak, Q, slope0, _, _ = pl_inputs(2, 4, 5, seed=1, rc=rc)
    for K_ in (0, 16):
        h, y, z = run_forward(x, vleak, Q, slope0, torch.rand(5, K_), torch.linspace(-1, 1, K_))
        assert z.shape == x.shape


def test_rc_accepts_thirty_two_neurons_in_one_warp():
    x, vleak, Q, slope0, slopesK, knots = pl_inputs(2, 4, 32, seed=2, rc=True)
    h, y, z = run_forward(x, vleak, Q, slope0, slopesK, knots, 1.0, 32)
    assert h.shape == (2, 4, 32)


@pytest.mark.parametrize("binding", [b for b, _ in TABLE])
def test_sequences_of_two_to_the_31_elements_are_refused(binding):
    N = 32
    args = {**good(binding), "Vleak": torch.rand(N), "slope0": torch.rand(N),
            "slopesK": torch.rand(N, K0), "threads": 32}
    if "Q" in args:
        args["Q"] = torch.rand(N, N)
    args = huge_sequence_args(args, ["x", "h", "y", "z_pl", "grad_h", "grad_y", "grad_z"], N)
    assert_raises_message(getattr(K, binding), args, f"B*T*N must stay below 2^31 ({binding})")


# ------------------------------------------------------------------ argument conversion

BAD_TYPES = [
    ("forward_ff_pl_binding", "temperature", "1.0"),
    ("forward_rc_pl_binding", "threads", 32.0),
    ("backward_ff_pl_binding", "grad_z", [[[0.0]]]),
    ("backward_ff_pl_binding", "detach_reset", "yes"),
    ("backward_rc_pl_binding", "z_pl", None),
    ("backward_rc_pl_binding", "temperature", None),
]

(test_bad_call_raises_its_check_message, test_with_two_faults_the_earlier_check_decides,
 test_keyword_arguments_raise_type_error, test_wrong_argument_types_raise_type_error) = (
    check_table_tests(K, good, TABLE, BAD_TYPES))


def test_temperature_accepts_an_int():
    args = good("backward_ff_pl_binding")
    a = K.backward_ff_pl_binding(*{**args, "temperature": 2}.values())
    b = K.backward_ff_pl_binding(*{**args, "temperature": 2.0}.values())
    assert torch.equal(a, b)
