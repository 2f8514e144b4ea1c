"""Shared machinery of the kernel tests: bad-call tables (a good argument
set per binding, edits that break one check, the message each must raise) and tie-free
input draws."""
import pytest
import torch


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


def assert_grads_close(got, want, rtol=1e-4, atol=2e-5):
    for g, w in zip(got, want):
        scale = max(w.abs().max().item(), 1.0) if w.numel() else 1.0
        torch.testing.assert_close(g, w, rtol=rtol, atol=atol * scale)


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
