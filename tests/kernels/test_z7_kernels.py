"""Z7v1 extension module, host build, plain operations: forward and backward kernels against
a plain-PyTorch Z7v1 recurrence, the check table with its messages and order, argument
conversion, limits and empty sequences; the module frame of all eight operations."""
import numpy as np
import pytest
import torch

from z7_recurrence_support import VT_Z7, grads, z7_run
from kernel_support import (B0, N0, T0, assert_grads_close, assert_raises_message,
                            check_table_tests, clear_of, device_msg, family, huge_sequence_args,
                            module_frame_tests, shaped, size_msg, thread_limits, tie_free, value,
                            z7_draw)
from qalixsdk.layers.ext.hw import z7_kernels_host as K

OPERATIONS = [
    ("forward_ff_binding", "HW forward (GPU, fused)", "(x, Vleak, threads, /)"),
    ("backward_ff_binding", "HW backward (GPU, fused, grad w.r.t x)",
     "(x, Vleak, h, grad_h, grad_y, surrogate_id, surrogate_param, detach_reset, threads, /)"),
    ("forward_rc_binding", "HW forward RC (GPU, warp, N<=32/64)", "(x, Vleak, Q, threads, /)"),
    ("backward_rc_binding", "HW backward RC (GPU, warp, N<=32/64, returns grad_x and grad_Q)",
     "(x, Vleak, Q, h, y, grad_h, grad_y, surrogate_id, surrogate_param, detach_reset, "
     "threads, /)"),
    ("forward_ff_pl_binding", "HW forward FF PL (GPU, fused, returns z)",
     "(x, Vleak, slope0, slopesK, knots, temperature, threads, /)"),
    ("backward_ff_pl_binding", "HW backward FF PL (GPU, fused, grad w.r.t x, supports grad_z)",
     "(x, Vleak, slope0, slopesK, knots, h, z_pl, grad_h, grad_y, grad_z, temperature, "
     "detach_reset, threads, /)"),
    ("forward_rc_pl_binding", "HW forward RC PL (GPU, warp, returns z)",
     "(x, Vleak, Q, slope0, slopesK, knots, temperature, threads, /)"),
    ("backward_rc_pl_binding",
     "HW backward RC PL (GPU, warp, returns grad_x and grad_Q, supports grad_z)",
     "(x, Vleak, Q, slope0, slopesK, knots, h, y, z_pl, grad_h, grad_y, grad_z, temperature, "
     "detach_reset, threads, /)"),
]


def z7_inputs(B, T, N, seed, rc=False, leak=True, margin=1e-5):
    """x, Vleak, Q whose reference membranes keep `margin` from 0 and from the threshold
    (so that last-bit differences of the exponential cannot flip a spike or a gate)."""
    def draw(g):
        x, vleak, Q = z7_draw(g, B, T, N, rc, leak)
        h, y, u = z7_run(x, vleak, Q, with_u=True)
        return (x, vleak, Q, h, y), clear_of(u, margin, 0.0, VT_Z7)

    return tie_free(seed, draw)


# ------------------------------------------------------------------ module frame

test_operations_docs_and_signatures_in_order, test_gpu_builds_expose_the_same_operations = (
    module_frame_tests(K, OPERATIONS, device_msg("forward_ff_binding"),
                       lambda mod: mod.forward_ff_binding(*z7_inputs(2, 3, 4, 0)[:2], 256)))


# ------------------------------------------------------------------ forward kernels

SIZES = [(3, 20, 5, 1), (3, 20, 5, 3), (4, 17, 90, 32), (2, 1, 7, 256), (16, 60, 33, 1024),
         (5, 40, 90, 100)]


@pytest.mark.parametrize("B, T, N, threads", SIZES)
def test_ff_forward_without_leak_equals_the_reference_exactly(B, T, N, threads):
    x, vleak, _, h_ref, y_ref = z7_inputs(B, T, N, seed=B + T + N, leak=False)
    h, y = K.forward_ff_binding(x, vleak, threads)
    assert h.dtype == torch.float32 and y.dtype == torch.float16
    assert torch.equal(h, h_ref) and torch.equal(y.float(), y_ref)
    assert 0 < y_ref.mean() < 1


@pytest.mark.parametrize("B, T, N, threads", [(3, 20, 5, 1), (4, 17, 90, 32), (6, 1, 20, 256)])
def test_ff_forward_with_leak_equals_the_reference(B, T, N, threads):
    # the exponential of the leak may differ from torch.exp in its last bit
    x, vleak, _, h_ref, y_ref = z7_inputs(B, T, N, seed=B * T + N)
    h, y = K.forward_ff_binding(x, vleak, threads)
    assert torch.equal(y.float(), y_ref)
    torch.testing.assert_close(h, h_ref, rtol=0, atol=1e-6)
    assert 0 < y_ref.mean() < 1


@pytest.mark.parametrize("B, T, N, threads", [(3, 20, 5, 32), (4, 30, 90, 96), (2, 1, 33, 64),
                                              (8, 50, 64, 256), (6, 40, 90, 1024)])
def test_rc_forward_without_leak_equals_the_reference_exactly(B, T, N, threads):
    x, vleak, Q, h_ref, y_ref = z7_inputs(B, T, N, seed=B + T + N, rc=True, leak=False)
    h, y = K.forward_rc_binding(x, vleak, Q, threads)
    assert torch.equal(h, h_ref) and torch.equal(y.float(), y_ref)
    assert 0 < y_ref.mean() < 1


def test_rc_forward_with_leak_equals_the_reference():
    x, vleak, Q, h_ref, y_ref = z7_inputs(4, 30, 40, seed=3, rc=True)
    h, y = K.forward_rc_binding(x, vleak, Q, 64)
    assert torch.equal(y.float(), y_ref)
    torch.testing.assert_close(h, h_ref, rtol=0, atol=1e-6)


@pytest.mark.parametrize("N", [33, 90])
def test_rc_forward_does_not_depend_on_the_block_size(N):
    x, vleak, Q, *_ = z7_inputs(4, 30, N, seed=N, rc=True)
    first = (N + 31) // 32 * 32
    h0, y0 = K.forward_rc_binding(x, vleak, Q, first)
    for threads in range(first + 32, 1025, 96):
        h, y = K.forward_rc_binding(x, vleak, Q, threads)
        assert torch.equal(h, h0) and torch.equal(y, y0)


def test_ff_forward_does_not_depend_on_threads():
    x, vleak, *_ = z7_inputs(7, 25, 13, seed=5)
    h0, y0 = K.forward_ff_binding(x, vleak, 1)
    for threads in (2, 31, 32, 91, 512, 1024):
        h, y = K.forward_ff_binding(x, vleak, threads)
        assert torch.equal(h, h0) and torch.equal(y, y0)


def test_rc_with_zero_weights_equals_ff():
    x, vleak, *_ = z7_inputs(4, 30, 20, seed=9)
    h_ff, y_ff = K.forward_ff_binding(x, vleak, 64)
    h_rc, y_rc = K.forward_rc_binding(x, vleak, torch.zeros(20, 20), 64)
    assert torch.equal(h_ff, h_rc) and torch.equal(y_ff, y_rc)


def tie_inputs():
    """Float32 inputs x with 0.01·x == 0.204 exactly in single precision, and the smallest
    one above that lands above 0.204."""
    vt = torch.tensor(VT_Z7)
    x = torch.tensor(20.4)
    for _ in range(64):
        got = torch.tensor(0.01) * x
        if got == vt:
            break
        x = torch.nextafter(x, torch.tensor(float("inf") if got < vt else -float("inf")))
    else:
        pytest.skip("no exact tie input")
    above = x
    while torch.tensor(0.01) * above == vt:
        above = torch.nextafter(above, torch.tensor(float("inf")))
    return x.item(), above.item()


def test_threshold_reached_exactly_does_not_fire_and_reset_is_to_zero():
    tie, above = tie_inputs()
    # neuron 0 sits at the threshold, neuron 1 just above it, neuron 2 never rises
    x = torch.tensor([[[tie, above, -3.0], [tie, tie, -3.0]]])
    vleak = torch.zeros(3)
    for h, y in (K.forward_ff_binding(x, vleak, 32),
                 K.forward_rc_binding(x, vleak, torch.zeros(3, 3), 32)):
        assert torch.equal(y.float(), torch.tensor([[[0.0, 1.0, 0.0], [1.0, 0.0, 0.0]]]))
        # step 1: 0.204 is kept; step 2 starts from 0 after the spike of neuron 1
        assert torch.equal(h, torch.tensor([[[VT_Z7, 0.0, 0.0], [0.0, VT_Z7, 0.0]]]))


# ------------------------------------------------------------------ backward kernels

SURROGATES = [(0, 20.0), (0, 0.0), (1, 25.0), (1, 0.0), (2, 10.0), (2, 0.0), (-1, 30.0),
              (7, 5.0)]


def reference_grads(x, vleak, Q, grad_h, grad_y, sid, p, detach):
    xs = x.clone().requires_grad_()
    leaves = [xs] + ([Q.clone().requires_grad_()] if Q is not None else [])
    h, y = z7_run(xs, vleak, leaves[1] if Q is not None else None, sid=sid, p=p,
                  detach_reset=detach)
    return grads([h, y], [grad_h, grad_y], leaves)


def incoming(B, T, N, seed):
    return torch.randn(2, B, T, N, generator=torch.Generator().manual_seed(seed))


@pytest.mark.parametrize("detach", [True, False])
@pytest.mark.parametrize("sid, p", SURROGATES)
def test_ff_backward_matches_autograd(sid, p, detach):
    B, T, N = 4, 25, 11
    x, vleak, *_ = z7_inputs(B, T, N, seed=3)
    h, _ = K.forward_ff_binding(x, vleak, 32)
    grad_h, grad_y = incoming(B, T, N, 1)
    grad_x = K.backward_ff_binding(x, vleak, h, grad_h, grad_y, sid, p, detach, 32)
    assert isinstance(grad_x, torch.Tensor)
    assert_grads_close([grad_x], reference_grads(x, vleak, None, grad_h, grad_y, sid, p, detach))


@pytest.mark.parametrize("detach", [True, False])
@pytest.mark.parametrize("sid, p", SURROGATES)
def test_rc_backward_matches_autograd(sid, p, detach):
    B, T, N = 3, 20, 37
    x, vleak, Q, *_ = z7_inputs(B, T, N, seed=4, rc=True)
    h, y = K.forward_rc_binding(x, vleak, Q, 64)
    grad_h, grad_y = incoming(B, T, N, 2)
    got = K.backward_rc_binding(x, vleak, Q, h, y, grad_h, grad_y, sid, p, detach, 64)
    assert isinstance(got, list) and len(got) == 2
    assert_grads_close(got, reference_grads(x, vleak, Q, grad_h, grad_y, sid, p, detach))


@pytest.mark.parametrize("threads", [96, 1024])
def test_rc_backward_at_ninety_neurons(threads):
    B, T, N = 2, 12, 90
    x, vleak, Q, *_ = z7_inputs(B, T, N, seed=6, rc=True)
    h, y = K.forward_rc_binding(x, vleak, Q, threads)
    grad_h, grad_y = incoming(B, T, N, 0)
    got = K.backward_rc_binding(x, vleak, Q, h, y, grad_h, grad_y, 2, 10.0, False, threads)
    assert_grads_close(got, reference_grads(x, vleak, Q, grad_h, grad_y, 2, 10.0, False))


def test_hand_computed_gradient_and_the_closed_gate():
    # no leak; step 1: u = m = 0.1 (no spike); step 2: u = 0.1 - 0.5 < 0, so h = 0 and the
    # step passes no gradient.  With grad_h = 1, grad_y = 0: grad_x = [0.01·dm, 0], where
    # dm = 1 (reset detached) or 1 - S·m (reset differentiated), S = 1/(1 + |m - 0.204|)²
    x = torch.tensor([[[10.0], [-50.0]]])
    vleak = torch.zeros(1)
    h, y = K.forward_ff_binding(x, vleak, 32)
    m = torch.tensor(0.01) * 10.0
    assert torch.equal(h, torch.stack([m, torch.tensor(0.0)]).view(1, 2, 1))
    assert not y.any()
    ones, zeros = torch.ones_like(x), torch.zeros_like(x)
    S = 1.0 / (1.0 + (m - VT_Z7).abs()) ** 2
    for detach, dm in ((True, torch.tensor(1.0)), (False, 1.0 - S * m)):
        gx = K.backward_ff_binding(x, vleak, h, ones, zeros, 0, 1.0, detach, 32)
        torch.testing.assert_close(gx, torch.stack([0.01 * dm, torch.tensor(0.0)]).view(1, 2, 1),
                                   rtol=1e-6, atol=0)
        assert gx[0, 1, 0] == 0


def test_backward_ignores_the_last_step_of_h_and_y():
    B, T, N = 3, 8, 6
    x, vleak, Q, *_ = z7_inputs(B, T, N, seed=11, rc=True)
    h, y = K.forward_rc_binding(x, vleak, Q, 32)
    grad_h, grad_y = incoming(B, T, N, 3)
    h2, y2 = h.clone(), y.clone()
    h2[:, -1] = 123.0
    y2[:, -1] = 1 - y2[:, -1]
    for detach in (True, False):
        a = K.backward_rc_binding(x, vleak, Q, h, y, grad_h, grad_y, 2, 5.0, detach, 32)
        b = K.backward_rc_binding(x, vleak, Q, h2, y2, grad_h, grad_y, 2, 5.0, detach, 32)
        assert torch.equal(a[0], b[0]) and torch.equal(a[1], b[1])
        a = K.backward_ff_binding(x, vleak, h, grad_h, grad_y, 2, 5.0, detach, 32)
        b = K.backward_ff_binding(x, vleak, h2, grad_h, grad_y, 2, 5.0, detach, 32)
        assert torch.equal(a, b)


def test_detach_variants_differ_where_surrogate_and_membrane_gradient_meet():
    B, T, N = 2, 10, 4
    x, vleak, _, h, _ = z7_inputs(B, T, N, seed=12)
    grad_h, grad_y = incoming(B, T, N, 5)
    gd = K.backward_ff_binding(x, vleak, h, grad_h, grad_y, 2, 10.0, True, 32)
    gn = K.backward_ff_binding(x, vleak, h, grad_h, grad_y, 2, 10.0, False, 32)
    assert not torch.allclose(gd, gn)


@pytest.mark.parametrize("level", [1.0, 5000.0])
def test_logistic_surrogate_stays_finite_far_from_threshold(level):
    # m = 0.01 (p·r = -194: e^(-p·r) overflows) and m = 50 (p·r = 5e4)
    x = torch.full((1, 3, 2), level)
    vleak = torch.zeros(2)
    h, y = K.forward_ff_binding(x, vleak, 32)
    ones = torch.ones_like(x)
    gx = K.backward_ff_binding(x, vleak, h, ones, ones, 1, 1000.0, False, 32)
    assert torch.isfinite(gx).all()
    assert_grads_close([gx], reference_grads(x, vleak, None, ones, ones, 1, 1000.0, False))


# ------------------------------------------------------------------ empty sequences


@pytest.mark.parametrize("B, T, N", [(3, 0, 4), (0, 5, 4), (2, 5, 0), (0, 0, 0)])
def test_empty_sequences_give_empty_and_zero_outputs(B, T, N):
    x, vleak, Q = torch.zeros(B, T, N), torch.ones(N), torch.ones(N, N)
    y0 = torch.zeros(B, T, N, dtype=torch.float16)
    for h, y in (K.forward_ff_binding(x, vleak, 32), K.forward_rc_binding(x, vleak, Q, 32)):
        assert h.shape == y.shape == (B, T, N) and y.dtype == torch.float16
    gx = K.backward_ff_binding(x, vleak, x, x, x, 0, 1.0, True, 32)
    assert gx.shape == (B, T, N)
    gx, gQ = K.backward_rc_binding(x, vleak, Q, x, y0, x, x, 0, 1.0, True, 32)
    assert gx.shape == (B, T, N) and torch.equal(gQ, torch.zeros(N, N))


# ------------------------------------------------------------------ checks

def good(binding):
    x, vleak, Q = torch.rand(B0, T0, N0), torch.rand(N0), torch.rand(N0, N0)
    h, gh, gy = torch.rand(3, B0, T0, N0)
    y = torch.zeros(B0, T0, N0, dtype=torch.float16)
    return {
        "forward_ff_binding": dict(x=x, Vleak=vleak, threads=32),
        "backward_ff_binding": dict(x=x, Vleak=vleak, h=h, grad_h=gh, grad_y=gy, surrogate_id=0,
                                    surrogate_param=1.0, detach_reset=True, threads=32),
        "forward_rc_binding": dict(x=x, Vleak=vleak, Q=Q, threads=32),
        "backward_rc_binding": dict(x=x, Vleak=vleak, Q=Q, h=h, y=y, grad_h=gh, grad_y=gy,
                                    surrogate_id=0, surrogate_param=1.0, detach_reset=True,
                                    threads=32),
    }[binding]


X_DIMS = "x must have shape (B,T,N)"
V_DIMS = "Vleak must have shape (N)"
V_SIZE = "Vleak.size(0) must equal x.size(2)"
Q_DIMS = "Q must have shape (N,N)"
Q_SIZE = "Q must be (N,N)"


def n_is(n, keys, rc=True):
    """Edits that give every tensor of the call N = n."""
    fix = {k: shaped(B0, T0, n) for k in keys if k in ("x", "h", "grad_h", "grad_y")}
    fix.update({"Vleak": shaped(n)})
    if "y" in keys:
        fix["y"] = shaped(B0, T0, n, dtype=torch.float16)
    if rc:
        fix["Q"] = shaped(n, n)
    return fix


FF_FWD = [
    *family("forward_ff_binding", ["x", "Vleak"]),
    ({"x": shaped(B0, T0)}, X_DIMS),
    ({"Vleak": shaped(N0, 1)}, V_DIMS),
    ({"Vleak": shaped(N0 + 1)}, V_SIZE),
    *thread_limits("forward_ff_binding", 2048),
    ({"threads": value(-1)}, "threads must be between 1 and 1024 (forward_ff_binding)"),
]

FF_BWD_KEYS = ["x", "Vleak", "h", "grad_h", "grad_y"]
FF_BWD = [
    *family("backward_ff_binding", FF_BWD_KEYS),
    ({"x": shaped(B0, T0)}, X_DIMS),
    ({"Vleak": shaped(N0, 1)}, V_DIMS),
    ({"h": shaped(B0, T0)}, "h must have shape (B,T,N)"),
    ({"grad_h": shaped(B0, T0, N0, 1)}, "grad_h must have shape (B,T,N)"),
    ({"grad_y": shaped(N0)}, "grad_y must have shape (B,T,N)"),
    ({"h": shaped(B0, T0, N0 + 1)}, size_msg("backward_ff_binding")),
    ({"grad_h": shaped(B0, T0 + 1, N0)}, size_msg("backward_ff_binding")),
    ({"grad_y": shaped(B0 + 1, T0, N0)}, size_msg("backward_ff_binding")),
    ({"Vleak": shaped(N0 + 1)}, V_SIZE),
    *thread_limits("backward_ff_binding", 2048),
]

RC_FWD_KEYS = ["x", "Vleak", "Q"]
RC_FWD = [
    *family("forward_rc_binding", RC_FWD_KEYS),
    ({"x": shaped(B0, T0, N0, 1)}, X_DIMS),
    ({"Vleak": shaped()}, V_DIMS),
    ({"Q": shaped(N0 * N0)}, Q_DIMS),
    ({"Vleak": shaped(N0 - 1)}, V_SIZE),
    ({"Q": shaped(N0, N0 + 1)}, Q_SIZE),
    ({"Q": shaped(N0 + 1, N0)}, Q_SIZE),
    ({**n_is(91, RC_FWD_KEYS), "threads": value(96)}, "RC90 block kernel requires N <= 90"),
    ({"threads": value(48)}, "threads must be multiple of 32"),
    ({"threads": value(100)}, "threads must be multiple of 32"),
    ({**n_is(33, RC_FWD_KEYS)}, "threads must cover at least ceil(N/32)*32 threads"),
    ({**n_is(70, RC_FWD_KEYS), "threads": value(64)},
     "threads must cover at least ceil(N/32)*32 threads"),
    *thread_limits("forward_rc_binding", 2048, n_is(0, RC_FWD_KEYS)),
]

RC_BWD_KEYS = ["x", "Vleak", "Q", "h", "y", "grad_h", "grad_y"]
RC_BWD = [
    *family("backward_rc_binding", RC_BWD_KEYS,
            ["x", "Vleak", "Q", "h", "grad_h", "grad_y"], half="y"),
    ({"x": shaped(B0, T0)}, X_DIMS),
    ({"Vleak": shaped(1, N0)}, V_DIMS),
    ({"Q": shaped(N0, N0, 1)}, Q_DIMS),
    ({"h": shaped(B0, T0)}, "h must have shape (B,T,N)"),
    ({"y": shaped(B0, T0, dtype=torch.float16)}, "y must have shape (B,T,N)"),
    ({"grad_h": shaped(B0)}, "grad_h must have shape (B,T,N)"),
    ({"grad_y": shaped(B0, T0)}, "grad_y must have shape (B,T,N)"),
    ({"h": shaped(B0, T0, N0 + 1)}, size_msg("backward_rc_binding")),
    ({"y": shaped(B0, T0 + 1, N0, dtype=torch.float16)}, size_msg("backward_rc_binding")),
    ({"grad_h": shaped(B0 + 1, T0, N0)}, size_msg("backward_rc_binding")),
    ({"grad_y": shaped(B0, T0, N0 - 1)}, size_msg("backward_rc_binding")),
    ({"Vleak": shaped(N0 + 1)}, V_SIZE),
    ({"Q": shaped(N0, N0 - 1)}, Q_SIZE),
    ({**n_is(91, RC_BWD_KEYS), "threads": value(96)}, "RC90 block kernel requires N <= 90"),
    ({"threads": value(33)}, "threads must be multiple of 32"),
    ({**n_is(40, RC_BWD_KEYS)}, "threads must cover at least ceil(N/32)*32 threads"),
    *thread_limits("backward_rc_binding", 2048, n_is(0, RC_BWD_KEYS)),
]

TABLE = [("forward_ff_binding", FF_FWD), ("backward_ff_binding", FF_BWD),
         ("forward_rc_binding", RC_FWD), ("backward_rc_binding", RC_BWD)]


@pytest.mark.parametrize("binding", [b for b, _ in TABLE])
def test_sequences_of_two_to_the_31_elements_are_refused(binding):
    N = 64
    args = {**good(binding), "Vleak": torch.rand(N), "threads": 64}
    if "Q" in args:
        args["Q"] = torch.rand(N, N)
    args = huge_sequence_args(args, ["x", "h", "y", "grad_h", "grad_y"], N)
    assert_raises_message(getattr(K, binding), args, f"B*T*N must stay below 2^31 ({binding})")


# ------------------------------------------------------------------ argument conversion

BAD_TYPES = [
    ("forward_ff_binding", "x", [[[1.0]]]),
    ("forward_ff_binding", "threads", 32.0),
    ("backward_ff_binding", "surrogate_id", 0.0),
    ("backward_ff_binding", "surrogate_param", "1.0"),
    ("backward_ff_binding", "detach_reset", "yes"),
    ("forward_rc_binding", "Q", np.zeros((N0, N0), dtype=np.float32)),
    ("backward_rc_binding", "y", None),
    ("backward_rc_binding", "threads", 64.0),
]

(test_bad_call_raises_its_check_message, test_with_two_faults_the_earlier_check_decides,
 test_keyword_arguments_raise_type_error, test_wrong_argument_types_raise_type_error) = (
    check_table_tests(K, good, TABLE, BAD_TYPES))


def test_surrogate_parameter_accepts_an_int():
    x, vleak, _, h, _ = z7_inputs(2, 5, 3, seed=10)
    ones = torch.ones_like(x)
    a = K.backward_ff_binding(x, vleak, h, ones, ones, 2, 2, True, 32)
    b = K.backward_ff_binding(x, vleak, h, ones, ones, 2, 2.0, True, 32)
    assert torch.equal(a, b)
