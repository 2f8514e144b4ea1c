"""Surrogate spike functions: the native autograd functions (forward + backward) against the
same autograd functions written in plain Python, measured side by side in one run.

Ratio = plain-Python time / native time; above 1 the native one is faster.  Runs on one
thread by default (`--threads N` to change), so that other load on the machine disturbs
the two sides alike.
"""
import argparse
import importlib
import math
import sys
import timeit
from pathlib import Path

import torch

# The plain-Python side is the reference of the surrogate tests.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "surrogate"))
from surrogate_support import RefATanFn, RefQuickSigmoidFn  # noqa: E402

Atan = importlib.import_module("qalixsdk.surrogate.Atan")
QuickSigmoid = importlib.import_module("qalixsdk.surrogate.QuickSigmoid")

PAIRS = [
    ("atan", Atan._ATanFn, RefATanFn, 2.0),
    ("fast_sigmoid", QuickSigmoid._QuickSigmoidFn, RefQuickSigmoidFn, 25.0),
]
SHAPES = [(32, 128), (256, 1024), (64, 100, 128)]


def step(fn, x, g, p):
    x.grad = None
    fn.apply(x, p).backward(g)


def best_time(fn, x, g, p, number):
    return min(timeit.repeat(lambda: step(fn, x, g, p), number=number, repeat=5)) / number


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--threads", type=int, default=1)
    torch.set_num_threads(parser.parse_args().threads)
    torch.manual_seed(0)
    print(f"torch {torch.__version__}, {torch.get_num_threads()} threads")
    print(f"{'surrogate':<13} {'dtype':<8} {'shape':<16} {'native us':>10} {'python us':>10} {'ratio':>6}")
    worst = math.inf
    for dtype in (torch.float32, torch.float16):
        for shape in SHAPES:
            x = torch.randn(shape, dtype=dtype).requires_grad_(True)
            g = torch.randn(shape, dtype=dtype)
            n = max(10, int(5e5 / x.numel()))
            for name, native, python, p in PAIRS:
                step(native, x, g, p), step(python, x, g, p)          # warm up
                # interleave the two so that drift affects both alike
                t_native, t_python = [], []
                for _ in range(3):
                    t_native.append(best_time(native, x, g, p, n))
                    t_python.append(best_time(python, x, g, p, n))
                tn, tp = min(t_native), min(t_python)
                worst = min(worst, tp / tn)
                print(f"{name:<13} {str(dtype)[6:]:<8} {str(tuple(shape)):<16} "
                      f"{tn * 1e6:10.1f} {tp * 1e6:10.1f} {tp / tn:6.2f}")
    print(f"lowest ratio {worst:.2f}")
    return 0 if worst >= 1.0 else 1


if __name__ == "__main__":
    sys.exit(main())
