"""The GPU frame's host grid: barrier semantics, shared memory, atomics, indices, float16
conversion, launch validation and the post-launch check; the interpreter guard's rule."""
import sys

import numpy as np
import pytest
import torch

import frame_probe


def run(kernel, grid, block, shared=0, rounds=0, input=None):
    return frame_probe.run(kernel, list(grid), list(block), shared, rounds, input)


@pytest.mark.parametrize(
    "grid, block",
    [((1,), (1,)), ((3,), (32,)), ((2,), (96,)), ((2,), (8, 4, 3)), ((1,), (1024,))],
)
def test_every_thread_sees_its_neighbours_value_of_the_same_round(grid, block):
    n = int(np.prod(block))
    rounds = 5
    (out,) = run("barrier_rounds", grid, block, shared=4 * n, rounds=rounds)
    b = torch.arange(grid[0]).view(-1, 1, 1)
    r = torch.arange(rounds).view(1, -1, 1)
    neighbour = ((torch.arange(n) + 1) % n).view(1, 1, -1)
    assert torch.equal(out, (b * 1000000 + r * 1000 + neighbour).int())


def test_static_shared_arrays_are_shared_by_the_block():
    (out,) = run("static_shared", (3,), (64,))
    tid = torch.arange(64)
    expected = torch.cat([b * 100 + (63 - tid) for b in range(3)]).float()
    assert torch.equal(out, expected)


def test_dynamic_shared_memory_starts_as_nan_in_every_block():
    (out,) = run("read_unwritten_shared", (2,), (16,), shared=64)
    assert torch.isnan(out).all()


def test_atomic_additions_count_every_thread():
    total, itotal = run("atomic_count", (7, 2), (33, 2))
    assert total.item() == 7 * 2 * 33 * 2 and itotal.item() == 7 * 2 * 33 * 2


def test_thread_and_block_indices_cover_the_grid():
    grid, block = (3, 2, 2), (4, 2, 3)
    (out,) = run("indices", grid, block)
    rows = []
    for bz in range(grid[2]):
        for by in range(grid[1]):
            for bx in range(grid[0]):
                for tz in range(block[2]):
                    for ty in range(block[1]):
                        for tx in range(block[0]):
                            rows.append([tx, ty, tz, bx, by, bz, *block, *grid])
    assert torch.equal(out, torch.tensor(rows, dtype=torch.int32))


def test_float16_conversion_rounds_like_the_framework():
    special = torch.tensor(
        [0.0, -0.0, 1.0, 65504.0, 65519.99, 65520.0, 1e6, -1e6, float("inf"), float("-inf"),
         2.0**-24, 2.0**-25, 1.5 * 2.0**-25, 2.0**-26, 2.0**-14, 2.0**-14 - 2.0**-24,
         1.0 + 2.0**-11, 1.0 + 3 * 2.0**-11, 1.0 + 2.0**-11 + 2.0**-20, 3.0 * 2.0**-24])
    g = torch.Generator().manual_seed(3)
    bits = torch.randint(0, 2**31 - 1, (200000,), generator=g, dtype=torch.int64)
    spread = (bits.to(torch.int32) ^ (bits.to(torch.int32) << 1)).view(torch.float32)
    spread = spread[torch.isfinite(spread)]
    ranged = torch.randn(100000, generator=g) * torch.logspace(-9, 5, 100000)
    x = torch.cat([special, spread, ranged]).contiguous()
    y, back = run("half_roundtrip", (64,), (128,), input=x)
    assert torch.equal(y.view(torch.int16), x.half().view(torch.int16))
    assert torch.equal(back.view(torch.int32), y.float().view(torch.int32))
    y_nan, _ = run("half_roundtrip", (1,), (1,), input=torch.tensor([float("nan")]))
    assert torch.isnan(y_nan).all()


@pytest.mark.parametrize(
    "grid, block, shared, text",
    [
        ((0,), (32,), 0, "invalid configuration argument"),
        ((1,), (0,), 0, "invalid configuration argument"),
        ((1,), (1025,), 0, "invalid configuration argument"),
        ((1,), (32, 32, 2), 0, "invalid configuration argument"),
        ((1,), (1, 1, 65), 0, "invalid configuration argument"),
        ((1, 65536), (32,), 0, "invalid configuration argument"),
        ((1,), (32,), 48 * 1024 + 1, "invalid argument"),
    ],
)
def test_invalid_launches_raise_the_post_launch_error_and_run_nothing(grid, block, shared, text):
    with pytest.raises(RuntimeError) as info:
        run("atomic_count", grid, block, shared=shared)
    message = str(info.value)
    assert message.startswith(f"host error: {text} (run at frame_probe.cpp:")
    # the error is read once: the next valid launch succeeds
    total, _ = run("atomic_count", (1,), (32,))
    assert total.item() == 32


def test_a_thread_that_overruns_its_stack_is_reported():
    (out,) = run("deep_stack", (1,), (2,), rounds=1000)  # `rounds` is the byte count here
    assert out.item() == 500 % 256
    with pytest.raises(RuntimeError, match=r"^host error: emulated thread stack overflow \(run at"):
        run("deep_stack", (1,), (2,), rounds=36000)
    (out,) = run("deep_stack", (1,), (2,), rounds=2000)
    assert out.item() == 1000 % 256


def test_the_module_is_built_for_this_interpreter():
    assert frame_probe.BUILT_FOR == f"{sys.version_info.major}.{sys.version_info.minor}"
    assert frame_probe.RUNTIME == "host"


@pytest.mark.parametrize(
    "running, accepted",
    [
        ("3.11.7 (main, Jan  1 2024) [GCC 12.2.0]", True),
        ("3.11", True),
        ("3.11rc1", True),
        ("3.1", False),
        ("3.10.12", False),
        ("3.110.0", False),
        ("3.12.1", False),
    ],
)
def test_interpreter_guard_accepts_only_the_version_it_was_built_for(running, accepted):
    message = frame_probe.interpreter_mismatch("3.11", running)
    if accepted:
        assert message is None
    else:
        assert message == (
            "Python version mismatch: module was compiled for Python 3.11, "
            f"but the interpreter version is incompatible: {running}."
        )
