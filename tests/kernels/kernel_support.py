"""Shared machinery of the kernel tests (LIF, Z7v1, Z7v1 PL, Z7v2): the module frame, bad-call
tables (a good argument set per binding, edits that break one check, the message each must
raise) with the tests every table gets, tie-free input draws and the gradient comparison."""
import importlib
import inspect

import pytest
import torch

# ------------------------------------------------------------------ module frame


def assert_operations(mod, operations):
    """The module's operations in order, each with its docstring and text signature;
    `operations` holds (name, doc, signature) rows."""
    assert [n for n in vars(mod) if n.endswith("_binding")] == [op[0] for op in operations]
    for name, doc, sig in operations:
        assert getattr(mod, name).__doc__ == doc
        assert str(inspect.signature(getattr(mod, name))) == sig


def module_frame_tests(host, operations, cpu_message, cpu_call):
    """The module-frame tests of a kernel module whose host build is `host`, to be bound to
    test_* names of its test module: the host build has no docstring and the operations in
    order; each GPU build (where built) has the same operations and refuses CPU tensors:
    `cpu_call(module)` raises RuntimeError with the text `cpu_message`."""
    stem = host.__name__.removesuffix("_host")

    def operations_docs_and_signatures_in_order():
        assert host.__doc__ is None
        assert_operations(host, operations)

    @pytest.mark.parametrize("flavour", ["cuda", "hip"])
    def gpu_builds_expose_the_same_operations(flavour):
        try:
            mod = importlib.import_module(f"{stem}_{flavour}")
        except ImportError as e:
            pytest.skip(f"{flavour} build not available: {e}")
        assert_operations(mod, operations)
        with pytest.raises(RuntimeError) as info:
            cpu_call(mod)
        assert str(info.value) == cpu_message

    return operations_docs_and_signatures_in_order, gpu_builds_expose_the_same_operations


# ------------------------------------------------------------------ tie-free draws


def tie_free(seed, draw, tries=50):
    """The first draw that keeps clear of every tie: `draw(generator)` returns (values, clear)
    and is called with generators seeded seed·1000, seed·1000 + 1, ..."""
    for k in range(tries):
        values, clear = draw(torch.Generator().manual_seed(seed * 1000 + k))
        if clear:
            return values
    raise AssertionError("no tie-free draw")


def z7_draw(g, B, T, N, rc, leak):
    """x, Vleak and Q (None unless `rc`) of the Z7v1 tests, hard or PL spikes."""
    x = torch.randn(B, T, N, generator=g) * 14 + 6
    vleak = torch.rand(N, generator=g) * 0.02 + 0.002 if leak else torch.zeros(N)
    Q = torch.randn(N, N, generator=g) * (25 / max(N, 1) ** 0.5) if rc else None
    return x, vleak, Q


def clear_of(u, margin, *levels):
    """Every membrane value keeps `margin` from each of `levels`."""
    return bool(torch.stack([(u - v).abs() > margin for v in levels]).all())


# ------------------------------------------------------------------ check tables

B0, T0, N0 = 2, 3, 5  # the shape of the good argument sets


def meta(t):
    """Same tensor on a device that no build accepts."""
    return torch.empty(t.shape, dtype=t.dtype, device="meta")


def f64(t):
    return t.double()


def strided(t):
    v = torch.stack([t, t], -1)[..., 0]
    assert not v.is_contiguous()
    return v


def shaped(*shape, dtype=torch.float32):
    return lambda t: torch.zeros(shape, dtype=dtype)


def value(v):
    return lambda t: v


def device_msg(binding):
    return f"device check failed ({binding}): tensor must be CUDA/ROCm"


def dtype_msg(binding, got="Double", expected="Float"):
    return f"dtype check failed ({binding}): expected {expected} got {got}"


def contig_msg(binding):
    return f"contiguity check failed ({binding}): tensor must be contiguous"


def size_msg(binding):
    return f"size check failed ({binding}): tensors must have same shape"


def tensor_rows(keys, device, dtype, contig, f32_keys=None, half=()):
    """Device, dtype and contiguity rows over the tensors in argument order: each tensor on
    the meta device, each float32 tensor in float64, then the `half` rows (the float16
    tensor's own check), then each tensor non-contiguous."""
    f32_keys = keys if f32_keys is None else f32_keys
    return ([({k: meta}, device) for k in keys] + [({k: f64}, dtype) for k in f32_keys]
            + list(half) + [({k: strided}, contig) for k in keys])


def family(binding, keys, f32_keys=None, half=None):
    """tensor_rows with the Z7v1 and Z7v2 messages, which name the binding; `half` is the
    float16 tensor, refused in float32."""
    half_rows = [({half: lambda t: t.float()}, dtype_msg(binding, "Float", "Half"))] if half else []
    return tensor_rows(keys, device_msg(binding), dtype_msg(binding), contig_msg(binding),
                       f32_keys, half_rows)


def dims(table, keys):
    """For each key, the row of `table` (key -> (wrong shape, message)); y stays float16."""
    return [({k: shaped(*table[k][0], dtype=torch.float16 if k == "y" else torch.float32)},
             table[k][1]) for k in keys]


def same_sizes(binding, keys, shape):
    """Each of `keys` in the wrong `shape` (y stays float16): the size check."""
    return [({k: shaped(*shape, dtype=torch.float16 if k == "y" else torch.float32)},
             size_msg(binding)) for k in keys]


def thread_limits(binding, high, empty=None):
    """The threads range, after every other check (`empty` makes N = 0 so that threads 0
    passes the recurrent block checks)."""
    msg = f"threads must be between 1 and 1024 ({binding})"
    return [({**(empty or {}), "threads": value(0)}, msg), ({"threads": value(high)}, msg)]


def apply(args, fix):
    args = dict(args)
    for k, f in fix.items():
        args[k] = f(args[k])
    return args


def check_table_cases(table):
    """(binding, row index, fix, message) for pytest.mark.parametrize."""
    return [(b, i, fix, msg) for b, rows in table for i, (fix, msg) in enumerate(rows)]


def assert_raises_message(fn, args, message):
    with pytest.raises(RuntimeError) as info:
        fn(*args.values())
    assert str(info.value) == message


def assert_earlier_check_decides(fn, good_args, rows):
    """The rows are in check order: a call with the faults of two consecutive rows with
    different messages (the later row's edits applied first) raises the earlier message."""
    firsts = {}
    for fix, msg in rows:
        firsts.setdefault(msg, fix)
    messages = list(firsts)
    for earlier, later in zip(messages, messages[1:]):
        args = apply(apply(good_args, firsts[later]), firsts[earlier])
        with pytest.raises(RuntimeError) as info:
            fn(*args.values())
        assert str(info.value) == earlier, (earlier, later)


def check_table_tests(mod, good, table, bad_types):
    """The tests every check table gets, to be bound to test_* names of its test module:
    each bad call raises its row's message; with two faults the earlier check decides;
    keyword arguments and the wrong argument types of `bad_types` ((binding, name, value)
    rows) raise TypeError.  `good(binding)` is the good argument set, a dict in call order."""
    cases = check_table_cases(table)
    bindings = [b for b, _ in table]

    @pytest.mark.parametrize("binding, row, fix, message", cases,
                             ids=[f"{b}-{i}" for b, i, _, _ in cases])
    def bad_call_raises_its_check_message(binding, row, fix, message):
        assert_raises_message(getattr(mod, binding), apply(good(binding), fix), message)

    @pytest.mark.parametrize("binding, rows", table, ids=bindings)
    def with_two_faults_the_earlier_check_decides(binding, rows):
        assert_earlier_check_decides(getattr(mod, binding), good(binding), rows)

    @pytest.mark.parametrize("binding", bindings)
    def keyword_arguments_raise_type_error(binding):
        args = list(good(binding).values())
        with pytest.raises(TypeError, match="incompatible function arguments"):
            getattr(mod, binding)(*args[:-1], threads=args[-1])

    @pytest.mark.parametrize("binding, name, bad", bad_types)
    def wrong_argument_types_raise_type_error(binding, name, bad):
        args = {**good(binding), name: bad}
        with pytest.raises(TypeError, match="incompatible function arguments"):
            getattr(mod, binding)(*args.values())

    return (bad_call_raises_its_check_message, with_two_faults_the_earlier_check_decides,
            keyword_arguments_raise_type_error, wrong_argument_types_raise_type_error)


def huge_sequence_args(args, seq_keys, N):
    """`args` with every sequence tensor replaced by one of 2^31 elements (address space
    only; the pages are never touched), or a skip when it cannot be reserved."""
    B, T = 2**31 // (512 * N), 512
    assert B * T * N == 2**31
    out = dict(args)
    try:
        for k in seq_keys:
            if k in out:
                dtype = torch.float16 if k == "y" else torch.float32
                out[k] = torch.empty(B, T, N, dtype=dtype)
    except RuntimeError as e:
        pytest.skip(f"cannot reserve the address space: {e}")
    return out


# ------------------------------------------------------------------ gradients


def assert_grads_close(got, want, rtol=1e-4, atol=2e-5):
    for g, w in zip(got, want):
        scale = max(w.abs().max().item(), 1.0) if w.numel() else 1.0
        torch.testing.assert_close(g, w, rtol=rtol, atol=atol * scale)
