"""Z7v2 extension module, host build: forward and backward kernels against a plain-PyTorch
Z7v2 recurrence (threshold plus 0.022 V subtracted, floored at 0, no gradient through the
reset), the check table with its messages and order, argument conversion, limits and empty
sequences."""
import pytest
import torch

from z7_recurrence_support import REFRACTORY, grads, z8_run
from kernel_support import (B0, N0, T0, assert_grads_close, assert_raises_message,
                            check_table_tests, clear_of, device_msg, dims, family,
                            huge_sequence_args, module_frame_tests, same_sizes, shaped,
                            thread_limits, tie_free, value)
from qalixsdk.layers.ext.hw import z8_kernels_host as K

OPERATIONS = [
    ("forward_ff_binding", "Z8 forward FF (GPU)", "(x, Vleak, Vt, threads, /)"),
    ("backward_ff_binding", "Z8 backward FF (GPU, grad w.r.t x)",
     "(x, Vleak, Vt, h, grad_h, grad_y, surrogate_id, surrogate_param, detach_reset, threads, /)"),
    ("forward_rc_binding", "Z8 forward RC (GPU)", "(x, Vleak, Vt, Q, threads, /)"),
    ("backward_rc_binding", "Z8 backward RC (GPU, returns grad_x and grad_Q)",
     "(x, Vleak, Vt, Q, h, y, grad_h, grad_y, surrogate_id, surrogate_param, detach_reset, "
     "threads, /)"),
]


def z8_inputs(B, T, N, seed, rc=False, leak=True, margin=1e-5):
    """x, Vleak, Vt, Q whose reference membranes keep `margin` from 0, from Vt and from the
    reset drop Vt + 0.022 (without leak every operation is exact, so ties do no harm and are
    not avoided)."""
    def draw(g):
        x = torch.randn(B, T, N, generator=g) * 0.12 + 0.05
        vleak = torch.rand(N, generator=g) * 0.02 + 0.002 if leak else torch.zeros(N)
        vt = torch.rand(N, generator=g) * 0.1 + 0.15
        Q = torch.randn(N, N, generator=g) * (0.25 / max(N, 1) ** 0.5) if rc else None
        h, y, u = z8_run(x, vleak, vt, Q, with_u=True)
        clear = clear_of(u, margin, 0.0, vt) and clear_of(torch.relu(u) - vt, margin, REFRACTORY)
        return (x, vleak, vt, Q, h, y), not leak or clear

    return tie_free(seed, draw)


test_operations_docs_and_signatures_in_order, test_gpu_builds_expose_the_same_operations = (
    module_frame_tests(K, OPERATIONS, device_msg("forward_ff_binding"),
                       lambda mod: mod.forward_ff_binding(*z8_inputs(2, 3, 4, 0)[:3], 256)))


# ------------------------------------------------------------------ forward kernels


@pytest.mark.parametrize("B, T, N, threads", [(3, 20, 5, 1), (4, 17, 90, 32), (2, 1, 40, 256),
                                              (16, 60, 33, 1024), (5, 40, 90, 100)])
def test_ff_forward_without_leak_equals_the_reference_exactly(B, T, N, threads):
    x, vleak, vt, _, h_ref, y_ref = z8_inputs(B, T, N, seed=B + T + N, leak=False)
    h, y = K.forward_ff_binding(x, vleak, vt, threads)
    assert h.dtype == torch.float32 and y.dtype == torch.float16
    assert torch.equal(h, h_ref) and torch.equal(y.float(), y_ref)
    assert 0 < y_ref.mean() < 1


@pytest.mark.parametrize("B, T, N, threads", [(3, 20, 5, 32), (4, 30, 90, 96), (2, 1, 33, 64),
                                              (6, 40, 64, 1024)])
def test_rc_forward_without_leak_equals_the_reference_exactly(B, T, N, threads):
    x, vleak, vt, Q, h_ref, y_ref = z8_inputs(B, T, N, seed=B + T + N, rc=True, leak=False)
    h, y = K.forward_rc_binding(x, vleak, vt, Q, threads)
    assert torch.equal(h, h_ref) and torch.equal(y.float(), y_ref)
    assert 0 < y_ref.mean() < 1


@pytest.mark.parametrize("rc", [False, True])
def test_forward_with_leak_equals_the_reference(rc):
    # the exponential of the leak may differ from torch.exp in its last bit
    x, vleak, vt, Q, h_ref, y_ref = z8_inputs(4, 30, 40, seed=3, rc=rc)
    h, y = (K.forward_rc_binding(x, vleak, vt, Q, 64) if rc
            else K.forward_ff_binding(x, vleak, vt, 64))
    assert torch.equal(y.float(), y_ref)
    torch.testing.assert_close(h, h_ref, rtol=0, atol=1e-6)


@pytest.mark.parametrize("N", [33, 90])
def test_rc_forward_does_not_depend_on_the_block_size(N):
    x, vleak, vt, Q, *_ = z8_inputs(4, 30, N, seed=N, rc=True)
    first = (N + 31) // 32 * 32
    h0, y0 = K.forward_rc_binding(x, vleak, vt, Q, first)
    for threads in range(first + 32, 1025, 96):
        h, y = K.forward_rc_binding(x, vleak, vt, Q, threads)
        assert torch.equal(h, h0) and torch.equal(y, y0)


def test_rc_with_zero_weights_equals_ff():
    x, vleak, vt, *_ = z8_inputs(4, 30, 20, seed=9)
    h_ff, y_ff = K.forward_ff_binding(x, vleak, vt, 64)
    h_rc, y_rc = K.forward_rc_binding(x, vleak, vt, torch.zeros(20, 20), 64)
    assert torch.equal(h_ff, h_rc) and torch.equal(y_ff, y_rc)


def test_reset_drops_threshold_plus_offset_and_floors_at_zero():
    # per-neuron thresholds; one step from rest: m = x
    vt = torch.tensor([0.2, 0.2, 0.2, 0.25, 0.1])
    x = torch.tensor([[[0.2, 0.21, 0.3, 0.3, 0.3]]])
    h, y = K.forward_ff_binding(x, torch.zeros(5), vt, 32)
    assert torch.equal(y.float(), torch.tensor([[[0.0, 1.0, 1.0, 1.0, 1.0]]]))
    d = vt + REFRACTORY
    # m equal to Vt is kept; 0.21 - 0.222 is floored; 0.3 keeps 0.3 - d
    assert torch.equal(h, torch.relu(x - y.float() * d))
    assert h[0, 0, 0] == x[0, 0, 0] and h[0, 0, 1] == 0
    torch.testing.assert_close(h[0, 0, 2], torch.tensor(0.078), rtol=0, atol=1e-7)


# ------------------------------------------------------------------ backward kernels

SURROGATES = [(0, 20.0), (0, 0.0), (1, 25.0), (1, 0.0), (2, 10.0), (-1, 30.0), (7, 5.0)]


def reference_grads(x, vleak, vt, Q, grad_h, grad_y, sid, p):
    xs = x.clone().requires_grad_()
    leaves = [xs] + ([Q.clone().requires_grad_()] if Q is not None else [])
    h, y = z8_run(xs, vleak, vt, leaves[1] if Q is not None else None, sid=sid, p=p)
    return grads([h, y], [grad_h, grad_y], leaves)


@pytest.mark.parametrize("sid, p", SURROGATES)
def test_ff_backward_matches_autograd_and_ignores_detach(sid, p):
    B, T, N = 4, 25, 11
    x, vleak, vt, *_ = z8_inputs(B, T, N, seed=3)
    h, _ = K.forward_ff_binding(x, vleak, vt, 32)
    grad_h, grad_y = torch.randn(2, B, T, N, generator=torch.Generator().manual_seed(1))
    gd = K.backward_ff_binding(x, vleak, vt, h, grad_h, grad_y, sid, p, True, 32)
    gn = K.backward_ff_binding(x, vleak, vt, h, grad_h, grad_y, sid, p, False, 32)
    assert isinstance(gd, torch.Tensor) and torch.equal(gd, gn)
    assert_grads_close([gd], reference_grads(x, vleak, vt, None, grad_h, grad_y, sid, p))


@pytest.mark.parametrize("sid, p", SURROGATES)
def test_rc_backward_matches_autograd_and_ignores_detach(sid, p):
    B, T, N = 3, 20, 37
    x, vleak, vt, Q, *_ = z8_inputs(B, T, N, seed=4, rc=True)
    h, y = K.forward_rc_binding(x, vleak, vt, Q, 64)
    grad_h, grad_y = torch.randn(2, B, T, N, generator=torch.Generator().manual_seed(2))
    gd = K.backward_rc_binding(x, vleak, vt, Q, h, y, grad_h, grad_y, sid, p, True, 64)
    gn = K.backward_rc_binding(x, vleak, vt, Q, h, y, grad_h, grad_y, sid, p, False, 64)
    assert isinstance(gd, list) and len(gd) == 2
    assert torch.equal(gd[0], gn[0]) and torch.equal(gd[1], gn[1])
    assert_grads_close(gd, reference_grads(x, vleak, vt, Q, grad_h, grad_y, sid, p))


def test_rc_backward_at_ninety_neurons():
    B, T, N = 2, 12, 90
    x, vleak, vt, Q, *_ = z8_inputs(B, T, N, seed=6, rc=True)
    h, y = K.forward_rc_binding(x, vleak, vt, Q, 96)
    grad_h, grad_y = torch.randn(2, B, T, N, generator=torch.Generator().manual_seed(0))
    got = K.backward_rc_binding(x, vleak, vt, Q, h, y, grad_h, grad_y, 0, 20.0, False, 96)
    assert_grads_close(got, reference_grads(x, vleak, vt, Q, grad_h, grad_y, 0, 20.0))


def test_hand_computed_gradients_without_input_scale():
    # one step from rest, Vt = 0.2: m = x.  grad_h = 1, grad_y = 0: grad_x = 1 where the
    # membrane survives the reset (m = 0.1 below threshold, m = 0.3 above 0.222), 0 where
    # the reset floors it (m = 0.21) or u <= 0 (m = -0.1)
    vt = torch.full((4,), 0.2)
    x = torch.tensor([[[0.1, 0.3, 0.21, -0.1]]])
    h, y = K.forward_ff_binding(x, torch.zeros(4), vt, 32)
    ones, zeros = torch.ones_like(x), torch.zeros_like(x)
    gx = K.backward_ff_binding(x, torch.zeros(4), vt, h, ones, zeros, 0, 1.0, True, 32)
    assert torch.equal(gx, torch.tensor([[[1.0, 1.0, 0.0, 0.0]]]))
    # grad_y = 1, grad_h = 0: the surrogate alone, S = 1/(1 + p|m - Vt|)² with p = 2
    gx = K.backward_ff_binding(x, torch.zeros(4), vt, h, zeros, ones, 0, 2.0, False, 32)
    r = torch.relu(x) - vt
    want = torch.where(x > 0, 1.0 / (1.0 + 2.0 * r.abs()) ** 2, torch.zeros_like(x))
    torch.testing.assert_close(gx, want, rtol=1e-6, atol=0)


# ------------------------------------------------------------------ empty sequences


@pytest.mark.parametrize("B, T, N", [(3, 0, 4), (0, 5, 4), (2, 5, 0), (0, 0, 0)])
def test_empty_sequences_give_empty_and_zero_outputs(B, T, N):
    x, v, Q = torch.zeros(B, T, N), torch.ones(N), torch.ones(N, N)
    y0 = torch.zeros(B, T, N, dtype=torch.float16)
    for h, y in (K.forward_ff_binding(x, v, v, 32), K.forward_rc_binding(x, v, v, Q, 32)):
        assert h.shape == y.shape == (B, T, N) and y.dtype == torch.float16
    assert K.backward_ff_binding(x, v, v, x, x, x, 0, 1.0, True, 32).shape == (B, T, N)
    gx, gQ = K.backward_rc_binding(x, v, v, Q, x, y0, x, x, 0, 1.0, True, 32)
    assert gx.shape == (B, T, N) and torch.equal(gQ, torch.zeros(N, N))


# ------------------------------------------------------------------ checks

def good(binding):
    x, vleak, vt, Q = torch.rand(B0, T0, N0), torch.rand(N0), torch.rand(N0), torch.rand(N0, N0)
    h, gh, gy = torch.rand(3, B0, T0, N0)
    y = torch.zeros(B0, T0, N0, dtype=torch.float16)
    sur = dict(surrogate_id=0, surrogate_param=1.0, detach_reset=True, threads=32)
    return {
        "forward_ff_binding": dict(x=x, Vleak=vleak, Vt=vt, threads=32),
        "backward_ff_binding": dict(x=x, Vleak=vleak, Vt=vt, h=h, grad_h=gh, grad_y=gy, **sur),
        "forward_rc_binding": dict(x=x, Vleak=vleak, Vt=vt, Q=Q, threads=32),
        "backward_rc_binding": dict(x=x, Vleak=vleak, Vt=vt, Q=Q, h=h, y=y, grad_h=gh,
                                    grad_y=gy, **sur),
    }[binding]


DIMS = {
    "x": ((B0, T0), "x must have shape (B,T,N)"),
    "Vleak": ((N0, 1), "Vleak must have shape (N)"),
    "Vt": ((1, N0), "Vt must have shape (N)"),
    "Q": ((N0,), "Q must have shape (N,N)"),
    "h": ((B0, T0), "h must have shape (B,T,N)"),
    "y": ((B0, T0, N0, 1), "y must have shape (B,T,N)"),
    "grad_h": ((N0,), "grad_h must have shape (B,T,N)"),
    "grad_y": ((B0, T0), "grad_y must have shape (B,T,N)"),
}
WIDER = (B0, T0, N0 + 1)  # a sequence of the wrong size


def sizes(rc):
    rows = [({"Vleak": shaped(N0 + 1)}, "Vleak.size(0) must equal x.size(2)"),
            ({"Vt": shaped(N0 + 1)}, "Vt.size(0) must equal x.size(2)")]
    if rc:
        rows += [({"Q": shaped(N0, N0 + 1)}, "Q must be (N,N)"),
                 ({"Q": shaped(N0 - 1, N0)}, "Q must be (N,N)")]
    return rows


def n_is(n, keys):
    fix = {k: shaped(B0, T0, n) for k in ("x", "h", "grad_h", "grad_y") if k in keys}
    fix.update(Vleak=shaped(n), Vt=shaped(n), Q=shaped(n, n))
    if "y" in keys:
        fix["y"] = shaped(B0, T0, n, dtype=torch.float16)
    return fix


def rc_block(binding, keys):
    return [({**n_is(91, keys), "threads": value(96)}, "RC90 block kernel requires N <= 90"),
            ({"threads": value(100)}, "threads must be a multiple of 32"),
            ({"threads": value(48)}, "threads must be a multiple of 32"),
            ({**n_is(70, keys), "threads": value(64)},
             "threads must cover at least ceil(N/32)*32 threads"),
            *thread_limits(binding, 1056, n_is(0, keys))]


def ff_limits(binding):
    msg = f"threads must be between 1 and 1024 ({binding})"
    return [({"threads": value(0)}, msg), ({"threads": value(-5)}, msg),
            ({"threads": value(1025)}, msg)]


FF_FWD_KEYS = ["x", "Vleak", "Vt"]
FF_BWD_KEYS = ["x", "Vleak", "Vt", "h", "grad_h", "grad_y"]
RC_FWD_KEYS = ["x", "Vleak", "Vt", "Q"]
RC_BWD_KEYS = ["x", "Vleak", "Vt", "Q", "h", "y", "grad_h", "grad_y"]

FF_FWD = [*family("forward_ff_binding", FF_FWD_KEYS), *dims(DIMS, FF_FWD_KEYS), *sizes(False),
          *ff_limits("forward_ff_binding")]
FF_BWD = [*family("backward_ff_binding", FF_BWD_KEYS), *dims(DIMS, FF_BWD_KEYS),
          *same_sizes("backward_ff_binding", ["h", "grad_h", "grad_y"], WIDER), *sizes(False),
          *ff_limits("backward_ff_binding")]
RC_FWD = [*family("forward_rc_binding", RC_FWD_KEYS), *dims(DIMS, RC_FWD_KEYS), *sizes(True),
          *rc_block("forward_rc_binding", RC_FWD_KEYS)]
RC_BWD = [*family("backward_rc_binding", RC_BWD_KEYS,
                  ["x", "Vleak", "Vt", "Q", "h", "grad_h", "grad_y"], half="y"),
          *dims(DIMS, RC_BWD_KEYS),
          *same_sizes("backward_rc_binding", ["h", "y", "grad_h", "grad_y"], WIDER),
          *sizes(True),
          *rc_block("backward_rc_binding", RC_BWD_KEYS)]

TABLE = [("forward_ff_binding", FF_FWD), ("backward_ff_binding", FF_BWD),
         ("forward_rc_binding", RC_FWD), ("backward_rc_binding", RC_BWD)]


@pytest.mark.parametrize("binding", [b for b, _ in TABLE])
def test_sequences_of_two_to_the_31_elements_are_refused(binding):
    N = 64
    args = {**good(binding), "Vleak": torch.rand(N), "Vt": torch.rand(N), "threads": 64}
    if "Q" in args:
        args["Q"] = torch.rand(N, N)
    args = huge_sequence_args(args, ["x", "h", "y", "grad_h", "grad_y"], N)
    assert_raises_message(getattr(K, binding), args, f"B*T*N must stay below 2^31 ({binding})")


BAD_TYPES = [
    ("forward_ff_binding", "Vt", 0.2),
    ("forward_rc_binding", "threads", 64.0),
    ("backward_ff_binding", "surrogate_id", None),
    ("backward_rc_binding", "detach_reset", "no"),
    ("backward_rc_binding", "surrogate_param", "2"),
]

(test_bad_call_raises_its_check_message, test_with_two_faults_the_earlier_check_decides,
 test_keyword_arguments_raise_type_error, test_wrong_argument_types_raise_type_error) = (
    check_table_tests(K, good, TABLE, BAD_TYPES))
