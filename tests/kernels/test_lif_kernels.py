"""LIF extension module, host build: forward and backward kernels against plain-PyTorch
recurrences, the check table with its messages and order, argument conversion, limits and
empty sequences; the CUDA and HIP builds expose the same operations."""
from fractions import Fraction

import numpy as np
import pytest
import torch

from kernel_support import (B0, N0, T0, assert_grads_close, assert_raises_message,
                            check_table_tests, huge_sequence_args, meta, module_frame_tests,
                            shaped, strided, tensor_rows)
from lif_recurrence_support import fma32, lif
from qalixsdk.layers.ext.lif import lif_kernels_host as K


OPERATIONS = [
    ("forward_ff_binding", "LIF FF forward (GPU)", "(x, A, th, threads, /)"),
    ("backward_ff_binding", "LIF FF backward (GPU)",
     "(x, A, th, h, y, grad_h, grad_y, surrogate_id, surrogate_param, detach_reset, threads, /)"),
    ("forward_rc_binding", "LIF RC forward (GPU)", "(x, A, th, Q, threads, /)"),
    ("backward_rc_binding", "LIF RC backward (GPU)",
     "(x, A, th, Q, h, y, grad_h, grad_y, surrogate_id, surrogate_param, detach_reset, threads, /)"),
]


def make_inputs(B, T, N, seed, rc=False, scale=0.6):
    g = torch.Generator().manual_seed(seed)
    x = torch.randn(B, T, N, generator=g) * scale + 0.15
    A = torch.rand(N, generator=g) * 0.5 + 0.45
    th = torch.rand(N, generator=g) * 0.5 + 0.5
    Q = (torch.randn(N, N, generator=g) * (0.8 / max(N, 1) ** 0.5)) if rc else None
    return x, A, th, Q


def tie_free_inputs(B, T, N, seed, rc=False, margin=1e-6):
    """Inputs whose reference membranes before the reset keep `margin` from the thresholds,
    with the reference's h and spikes."""
    for k in range(20):
        x, A, th, Q = make_inputs(B, T, N, seed * 100 + k, rc)
        h, s = lif(x, A, th, Q)
        if bool(((h + s * th - th).abs() > margin).all()):
            return x, A, th, Q, h, s
    raise AssertionError("no tie-free draw")


# ------------------------------------------------------------------ the reference itself


def exact_fma32(a, b, c):
    exact = Fraction(a) * Fraction(b) + Fraction(c)
    f = np.float32(float(exact))
    candidates = [np.nextafter(f, np.float32(-np.inf)), f, np.nextafter(f, np.float32(np.inf))]
    dist = [abs(Fraction(float(v)) - exact) for v in candidates]
    best = min(dist)
    ties = [v for v, d in zip(candidates, dist) if d == best]
    return min(ties, key=lambda v: int(np.array(v).view(np.int32)) & 1)


def test_reference_fma_rounds_once():
    a = torch.tensor([1 + 2.0**-12])
    c = torch.tensor([-(1 + 2.0**-11)])
    assert (a * a + c).item() == 0.0  # two roundings lose the low product bits
    assert fma32(a, a, c).item() == 2.0**-24
    g = torch.Generator().manual_seed(0)
    a, b = torch.randn(2, 3000, generator=g)
    c = torch.randn(3000, generator=g) * torch.logspace(-8, 2, 3000)
    got = fma32(a, b, c)
    want = [exact_fma32(float(p), float(q), float(r)) for p, q, r in zip(a, b, c)]
    assert torch.equal(got, torch.tensor(np.array(want, dtype=np.float32)))


# ------------------------------------------------------------------ module frame


test_operations_docs_and_signatures_in_order, test_gpu_builds_expose_the_same_operations = (
    module_frame_tests(K, OPERATIONS, "All tensors must be CUDA/ROCm",
                       lambda mod: mod.forward_ff_binding(*make_inputs(2, 3, 4, 0)[:3], 256)))


# ------------------------------------------------------------------ forward kernels


@pytest.mark.parametrize(
    "B, T, N, threads",
    [(3, 20, 5, 1), (3, 20, 5, 3), (4, 17, 90, 32), (2, 1, 7, 256), (16, 60, 33, 1024),
     (5, 40, 90, 100)],
)
def test_ff_forward_equals_the_reference(B, T, N, threads):
    x, A, th, _, h_ref, s_ref = tie_free_inputs(B, T, N, seed=B * T + N)
    h, y = K.forward_ff_binding(x, A, th, threads)
    assert y.dtype == torch.float16 and h.dtype == torch.float32
    assert torch.equal(h, h_ref)
    assert torch.equal(y.float(), s_ref)
    assert 0 < s_ref.mean() < 1  # both outcomes happen


@pytest.mark.parametrize(
    "B, T, N, threads",
    [(3, 20, 5, 32), (4, 30, 90, 96), (2, 1, 33, 64), (8, 50, 64, 256), (16, 40, 90, 1024)],
)
def test_rc_forward_equals_the_reference(B, T, N, threads):
    x, A, th, Q, h_ref, s_ref = tie_free_inputs(B, T, N, seed=B * T + N, rc=True)
    h, y = K.forward_rc_binding(x, A, th, Q, threads)
    assert torch.equal(h, h_ref)
    assert torch.equal(y.float(), s_ref)
    assert 0 < s_ref.mean() < 1


@pytest.mark.parametrize("N", [33, 61, 90])
def test_rc_forward_does_not_depend_on_the_block_size(N):
    x, A, th, Q = make_inputs(6, 40, N, seed=N, rc=True)
    first = (N + 31) // 32 * 32
    results = [K.forward_rc_binding(x, A, th, Q, t) for t in range(first, 1025, 32)]
    for h, y in results[1:]:
        assert torch.equal(h, results[0][0]) and torch.equal(y, results[0][1])


def test_ff_forward_does_not_depend_on_threads():
    x, A, th, _ = make_inputs(7, 25, 13, seed=5)
    h0, y0 = K.forward_ff_binding(x, A, th, 1)
    for threads in (2, 31, 32, 91, 512, 1024):
        h, y = K.forward_ff_binding(x, A, th, threads)
        assert torch.equal(h, h0) and torch.equal(y, y0)


def test_threshold_reached_exactly_does_not_fire():
    th = torch.tensor([0.5, 0.5, 0.25, 1.0])
    x = torch.tensor([0.5, 0.5000001, 0.75, -2.0]).view(1, 1, 4).repeat(1, 3, 1).contiguous()
    A = torch.zeros(4)  # every step independent: h = x - s*th
    for h, y in (K.forward_ff_binding(x, A, th, 32), K.forward_rc_binding(x, A, th, torch.zeros(4, 4), 32)):
        s = torch.tensor([0.0, 1.0, 1.0, 0.0])
        assert torch.equal(y.float(), s.expand(1, 3, 4))
        assert torch.equal(h, (x - s * th).expand(1, 3, 4))


def test_rc_with_zero_weights_matches_ff_but_for_the_last_bits():
    x, A, th, *_ = tie_free_inputs(4, 30, 20, seed=9)
    h_ff, y_ff = K.forward_ff_binding(x, A, th, 64)
    h_rc, y_rc = K.forward_rc_binding(x, A, th, torch.zeros(20, 20), 64)
    assert torch.equal(y_ff, y_rc)
    torch.testing.assert_close(h_rc, h_ff, rtol=0, atol=1e-5)


# ------------------------------------------------------------------ backward kernels

SURROGATES = [(0, 5.0), (0, 0.0), (1, 4.0), (1, 0.0), (2, 2.0), (-1, 3.0), (7, 1.5), (2, 0.0)]


def reference_grads(x, A, th, Q, grad_h, grad_y, sid, p, detach):
    leaves = [t.clone().requires_grad_() for t in (x, A, th) + ((Q,) if Q is not None else ())]
    h, s = lif(*leaves[:3], leaves[3] if Q is not None else None, sid, p, detach)
    loss = (h * grad_h).sum() + (s * grad_y).sum()
    grads = torch.autograd.grad(loss, leaves, allow_unused=True)
    return [torch.zeros_like(l) if g is None else g for g, l in zip(grads, leaves)]


@pytest.mark.parametrize("detach", [True, False])
@pytest.mark.parametrize("sid, p", SURROGATES)
def test_ff_backward_matches_autograd(sid, p, detach):
    B, T, N = 4, 25, 11
    x, A, th, *_ = tie_free_inputs(B, T, N, seed=3)
    h, y = K.forward_ff_binding(x, A, th, 32)
    g = torch.Generator().manual_seed(1)
    grad_h, grad_y = torch.randn(2, B, T, N, generator=g)
    grad_x, grad_A, grad_th = K.backward_ff_binding(x, A, th, h, y, grad_h, grad_y, sid, p, detach, 32)
    assert_grads_close([grad_x, grad_A, grad_th],
                       reference_grads(x, A, th, None, grad_h, grad_y, sid, p, detach))


@pytest.mark.parametrize("detach", [True, False])
@pytest.mark.parametrize("sid, p", SURROGATES)
def test_rc_backward_matches_autograd(sid, p, detach):
    B, T, N = 3, 20, 37
    x, A, th, Q, *_ = tie_free_inputs(B, T, N, seed=4, rc=True)
    h, y = K.forward_rc_binding(x, A, th, Q, 64)
    g = torch.Generator().manual_seed(2)
    grad_h, grad_y = torch.randn(2, B, T, N, generator=g)
    grad_x, grad_Q, grad_A, grad_th = K.backward_rc_binding(
        x, A, th, Q, h, y, grad_h, grad_y, sid, p, detach, 64)
    want_x, want_A, want_th, want_Q = reference_grads(x, A, th, Q, grad_h, grad_y, sid, p, detach)
    assert_grads_close([grad_x, grad_Q, grad_A, grad_th], [want_x, want_Q, want_A, want_th])


@pytest.mark.parametrize("threads", [96, 128, 1024])
def test_rc_backward_at_ninety_neurons(threads):
    B, T, N = 2, 12, 90
    x, A, th, Q, *_ = tie_free_inputs(B, T, N, seed=6, rc=True)
    h, y = K.forward_rc_binding(x, A, th, Q, threads)
    grad_h, grad_y = torch.randn(2, B, T, N, generator=torch.Generator().manual_seed(0))
    got = K.backward_rc_binding(x, A, th, Q, h, y, grad_h, grad_y, 2, 2.0, False, threads)
    want_x, want_A, want_th, want_Q = reference_grads(x, A, th, Q, grad_h, grad_y, 2, 2.0, False)
    assert_grads_close(got, [want_x, want_Q, want_A, want_th])


@pytest.mark.parametrize("T, threads", [(1, 1), (1, 1024), (7, 33)])
@pytest.mark.parametrize("rc", [False, True])
def test_backward_of_short_sequences_matches_autograd(T, threads, rc):
    B, N = 5, 30
    threads = max(32, threads // 32 * 32) if rc else threads
    x, A, th, Q, *_ = tie_free_inputs(B, T, N, seed=T + threads, rc=rc)
    grad_h, grad_y = torch.randn(2, B, T, N, generator=torch.Generator().manual_seed(T))
    if rc:
        h, y = K.forward_rc_binding(x, A, th, Q, threads)
        got = K.backward_rc_binding(x, A, th, Q, h, y, grad_h, grad_y, 7, 2.0, True, threads)
        want_x, want_A, want_th, want_Q = reference_grads(x, A, th, Q, grad_h, grad_y, 7, 2.0, True)
        assert_grads_close(got, [want_x, want_Q, want_A, want_th])
    else:
        h, y = K.forward_ff_binding(x, A, th, threads)
        got = K.backward_ff_binding(x, A, th, h, y, grad_h, grad_y, 0, 5.0, False, threads)
        assert_grads_close(got, reference_grads(x, A, th, None, grad_h, grad_y, 0, 5.0, False))


def test_last_step_gradient_is_the_spike_gradient_times_the_surrogate():
    x, A, th, *_ = tie_free_inputs(3, 6, 5, seed=8)
    h, y = K.forward_ff_binding(x, A, th, 32)
    grad_y = torch.randn(3, 6, 5, generator=torch.Generator().manual_seed(4))
    zero = torch.zeros_like(x)
    u = h[:, -1] - th + th * y[:, -1].float()
    slope = 5.0
    sg = 1.0 / (1.0 + slope * u.abs()) ** 2
    gx_d = K.backward_ff_binding(x, A, th, h, y, zero, grad_y, 0, slope, True, 32)[0]
    gx_n = K.backward_ff_binding(x, A, th, h, y, zero, grad_y, 0, slope, False, 32)[0]
    torch.testing.assert_close(gx_d[:, -1], grad_y[:, -1] * sg, rtol=1e-6, atol=0)
    torch.testing.assert_close(gx_n[:, -1], grad_y[:, -1] * sg, rtol=1e-6, atol=0)
    assert not torch.allclose(gx_d[:, :-1], gx_n[:, :-1])


def test_logistic_surrogate_stays_finite_far_below_threshold():
    # pu = -500: e^(-pu) overflows in single precision; the derivative is ~0, not NaN
    x = torch.full((1, 3, 2), -100.0)
    A, th = torch.full((2,), 0.5), torch.full((2,), 1.0)
    h, y = K.forward_ff_binding(x, A, th, 32)
    ones = torch.ones_like(x)
    grad_x, grad_A, grad_th = K.backward_ff_binding(x, A, th, h, y, ones, ones, 1, 5.0, False, 32)
    assert torch.isfinite(grad_x).all() and torch.isfinite(grad_th).all()
    want = reference_grads(x, A, th, None, ones, ones, 1, 5.0, False)
    assert_grads_close([grad_x, grad_A, grad_th], want)


def test_surrogate_parameter_accepts_an_int():
    x, A, th, *_ = tie_free_inputs(2, 5, 3, seed=10)
    h, y = K.forward_ff_binding(x, A, th, 32)
    ones = torch.ones_like(x)
    a = K.backward_ff_binding(x, A, th, h, y, ones, ones, 2, 2, True, 32)
    b = K.backward_ff_binding(x, A, th, h, y, ones, ones, 2, 2.0, True, 32)
    assert all(torch.equal(p, q) for p, q in zip(a, b))


# ------------------------------------------------------------------ empty sequences


def backward_args(x, A, th, Q):
    h, y = torch.zeros_like(x), torch.zeros(x.shape, dtype=torch.float16)
    gh, gy = torch.ones_like(x), torch.ones_like(x)
    if Q is None:
        return (x, A, th, h, y, gh, gy, 0, 1.0, True, 32)
    return (x, A, th, Q, h, y, gh, gy, 0, 1.0, True, 32)


@pytest.mark.parametrize("B, T, N", [(3, 0, 4), (0, 5, 4), (2, 5, 0), (0, 0, 0)])
def test_empty_sequences_give_empty_and_zero_outputs(B, T, N):
    x, A, th, Q = torch.zeros(B, T, N), torch.ones(N), torch.ones(N), torch.ones(N, N)
    for h, y in (K.forward_ff_binding(x, A, th, 32), K.forward_rc_binding(x, A, th, Q, 32)):
        assert h.shape == y.shape == (B, T, N) and y.dtype == torch.float16
    grad_x, grad_A, grad_th = K.backward_ff_binding(*backward_args(x, A, th, None))
    assert grad_x.shape == (B, T, N) and torch.equal(grad_A, torch.zeros(N))
    assert torch.equal(grad_th, torch.zeros(N))
    grad_x, grad_Q, grad_A, grad_th = K.backward_rc_binding(*backward_args(x, A, th, Q))
    assert grad_x.shape == (B, T, N) and torch.equal(grad_Q, torch.zeros(N, N))
    assert torch.equal(grad_A, torch.zeros(N)) and torch.equal(grad_th, torch.zeros(N))


# ------------------------------------------------------------------ checks

def good(binding):
    x, A, th = torch.rand(B0, T0, N0), torch.rand(N0), torch.rand(N0)
    Q = torch.rand(N0, N0)
    h, gh, gy = torch.rand(B0, T0, N0), torch.rand(B0, T0, N0), torch.rand(B0, T0, N0)
    y = torch.zeros(B0, T0, N0, dtype=torch.float16)
    return {
        "forward_ff_binding": dict(x=x, A=A, th=th, threads=32),
        "backward_ff_binding": dict(x=x, A=A, th=th, h=h, y=y, grad_h=gh, grad_y=gy,
                                    surrogate_id=0, surrogate_param=1.0, detach_reset=True,
                                    threads=32),
        "forward_rc_binding": dict(x=x, A=A, th=th, Q=Q, threads=32),
        "backward_rc_binding": dict(x=x, A=A, th=th, Q=Q, h=h, y=y, grad_h=gh, grad_y=gy,
                                    surrogate_id=0, surrogate_param=1.0, detach_reset=True,
                                    threads=32),
    }[binding]


DEVICE = "All tensors must be CUDA/ROCm"
DTYPE = "All tensors must be float32"
HALF = "Tensor must be float16"
CONTIG = "All tensors must be contiguous"


def tensor_checks(keys, y_fix=None):
    """Device, dtype and contiguity rows over the tensors in argument order; y, when among
    them, is refused in any other dtype than float16 (as `y_fix` makes it)."""
    half = [({"y": y_fix}, HALF)] if y_fix else []
    return tensor_rows(keys, DEVICE, DTYPE, CONTIG, [k for k in keys if k != "y"], half)


SEQ = ("x", "h", "grad_h", "grad_y")
SEQUENCE_SHAPES = [
    ({"h": shaped(B0, T0, N0 + 1)}, "x and h must have same shape"),
    ({"grad_h": shaped(B0, T0 + 1, N0)}, "x and grad_h must have same shape"),
    ({"grad_y": shaped(B0 + 1, T0, N0)}, "x and grad_y must have same shape"),
    ({k: shaped(B0, T0) for k in SEQ}, "x must have shape (B,T,N)"),
]

FF_FWD = [
    *tensor_checks(("x", "A", "th")),
    ({"x": shaped(B0, T0)}, "x must have shape (B,T,N)"),
    ({"A": shaped(N0, 1)}, "A must have shape (N)"),
    ({"th": shaped()}, "th must have shape (N)"),
    ({"A": shaped(N0 + 1)}, "A.size(0) must equal x.size(2)"),
    ({"th": shaped(N0 - 1)}, "th.size(0) must equal x.size(2)"),
    ({"threads": lambda t: 0}, "threads must be between 1 and 1024 (forward_ff_binding)"),
    ({"threads": lambda t: -32}, "threads must be between 1 and 1024 (forward_ff_binding)"),
    ({"threads": lambda t: 1025}, "threads must be between 1 and 1024 (forward_ff_binding)"),
]

FF_BWD = [
    *tensor_checks(("x", "A", "th", "h", "y", "grad_h", "grad_y"), lambda t: t.float()),
    *SEQUENCE_SHAPES,
    ({"A": shaped(N0, 1)}, "A must have shape (N)"),
    ({"th": shaped(1, N0)}, "th must have shape (N)"),
    ({"A": shaped(N0 + 1)}, "A.size(0) must equal x.size(2)"),
    ({"th": shaped(N0 + 2)}, "th.size(0) must equal x.size(2)"),
    ({"y": shaped(B0, T0, N0 - 1, dtype=torch.float16)}, "x and y must have same shape"),
    ({"threads": lambda t: 0}, "threads must be between 1 and 1024 (backward_ff_binding)"),
    ({"threads": lambda t: 4096}, "threads must be between 1 and 1024 (backward_ff_binding)"),
]

FF_EMPTY = {"x": shaped(B0, T0, 0), "A": shaped(0), "th": shaped(0), "Q": shaped(0, 0)}
RC_FWD = [
    *tensor_checks(("x", "A", "th", "Q")),
    ({"x": shaped(B0, T0, N0, 1)}, "x must have shape (B,T,N)"),
    ({"A": shaped(N0, 1)}, "A must have shape (N)"),
    ({"th": shaped()}, "th must have shape (N)"),
    ({"Q": shaped(N0 * N0)}, "Q must have shape (N,N)"),
    ({"A": shaped(N0 + 1)}, "A.size(0) must equal N"),
    ({"th": shaped(N0 - 1)}, "th.size(0) must equal N"),
    ({"Q": shaped(N0, N0 + 1)}, "Q must be (N,N)"),
    ({"Q": shaped(N0 + 1, N0)}, "Q must be (N,N)"),
    ({"x": shaped(B0, T0, 91), "A": shaped(91), "th": shaped(91), "Q": shaped(91, 91),
      "threads": lambda t: 96}, "RC90 block kernel requires N <= 90"),
    ({"threads": lambda t: 48}, "threads must be multiple of 32"),
    ({"x": shaped(B0, T0, 33), "A": shaped(33), "th": shaped(33), "Q": shaped(33, 33)},
     "threads must cover at least ceil(N/32)*32 threads"),
    ({**FF_EMPTY, "threads": lambda t: 0}, "threads must be between 1 and 1024 (forward_rc_binding)"),
    ({"threads": lambda t: 2048}, "threads must be between 1 and 1024 (forward_rc_binding)"),
]

RC_BWD = [
    *tensor_checks(("x", "A", "th", "Q", "h", "y", "grad_h", "grad_y"), lambda t: t.double()),
    *SEQUENCE_SHAPES,
    ({k: shaped(B0, T0, 91) for k in SEQ} | {"threads": lambda t: 96},
     "RC90 block kernel requires N <= 90"),
    ({"threads": lambda t: 33}, "threads must be multiple of 32"),
    ({k: shaped(B0, T0, 40) for k in SEQ}, "threads must cover at least ceil(N/32)*32 threads"),
    ({"A": shaped(N0, 1)}, "A must have shape (N)"),
    ({"th": shaped()}, "th must have shape (N)"),
    ({"Q": shaped(N0)}, "Q must have shape (N,N)"),
    ({"A": shaped(N0 + 1)}, "A.size(0) must equal N"),
    ({"th": shaped(N0 - 1)}, "th.size(0) must equal N"),
    ({"Q": shaped(N0, N0 - 1)}, "Q must be (N,N)"),
    ({"y": shaped(B0, T0 + 1, N0, dtype=torch.float16)}, "x and y must have same shape"),
    ({**FF_EMPTY, **{k: shaped(B0, T0, 0) for k in SEQ}, "y": shaped(B0, T0, 0, dtype=torch.float16),
      "threads": lambda t: 0}, "threads must be between 1 and 1024 (backward_rc_binding)"),
    ({"threads": lambda t: 1056}, "threads must be between 1 and 1024 (backward_rc_binding)"),
]

TABLE = [("forward_ff_binding", FF_FWD), ("backward_ff_binding", FF_BWD),
         ("forward_rc_binding", RC_FWD), ("backward_rc_binding", RC_BWD)]


def test_device_check_runs_before_dtype_and_contiguity_over_all_tensors():
    args = good("backward_rc_binding")
    args["x"] = strided(args["x"])
    args["A"] = args["A"].double()
    args["grad_y"] = meta(args["grad_y"])
    assert_raises_message(K.backward_rc_binding, args, DEVICE)
    args["grad_y"] = torch.rand(B0, T0, N0)
    assert_raises_message(K.backward_rc_binding, args, DTYPE)


@pytest.mark.parametrize("binding", [b for b, _ in TABLE])
def test_sequences_of_two_to_the_31_elements_are_refused(binding):
    N = 64
    args = {**good(binding), "A": torch.rand(N), "th": torch.rand(N), "threads": 64}
    if "Q" in args:
        args["Q"] = torch.rand(N, N)
    args = huge_sequence_args(args, ["x", "h", "y", "grad_h", "grad_y"], N)
    assert_raises_message(getattr(K, binding), args, f"B*T*N must stay below 2^31 ({binding})")


def test_backward_with_two_dimensional_x_raises_the_shape_check():
    x = torch.rand(3, 4)
    with pytest.raises(RuntimeError, match=r"^x must have shape \(B,T,N\)$"):
        K.backward_ff_binding(x, torch.rand(4), torch.rand(4), x, x.half(), x, x, 0, 1.0, True, 32)


# ------------------------------------------------------------------ argument conversion

BAD_TYPES = [
    ("forward_ff_binding", "x", [[1.0]]),
    ("forward_ff_binding", "threads", 32.0),
    ("forward_ff_binding", "threads", "32"),
    ("backward_ff_binding", "y", None),
    ("backward_ff_binding", "surrogate_id", 0.0),
    ("backward_ff_binding", "surrogate_param", "1.0"),
    ("backward_ff_binding", "detach_reset", "yes"),
    ("forward_rc_binding", "Q", np.zeros((5, 5), dtype=np.float32)),
    ("backward_rc_binding", "threads", 64.0),
    ("backward_rc_binding", "surrogate_param", None),
]

(test_bad_call_raises_its_check_message, test_with_two_faults_the_earlier_check_decides,
 test_keyword_arguments_raise_type_error, test_wrong_argument_types_raise_type_error) = (
    check_table_tests(K, good, TABLE, BAD_TYPES))


@pytest.mark.parametrize("binding", [b for b, _ in TABLE])
def test_wrong_argument_count_raises_type_error(binding):
    args = list(good(binding).values())
    with pytest.raises(TypeError):
        getattr(K, binding)(*args[:-1])
