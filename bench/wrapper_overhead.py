"""Cost of the differentiable kernel wrappers.

Runs on the host builds of the kernels (the kernel code on the CPU), one forward and one
backward per call, side by side in one run:
  - wrapper / direct: the autograd function (apply + autograd's backward pass) against the
    same two binding calls made by hand; the difference is autograd's own machinery plus
    the wrapper, and it vanishes next to the kernels as sizes grow;
  - wrapper / python: LIFGradFF against the same autograd function written in Python,
    i.e. what the native wrapper costs compared with the obvious alternative.
"""
import importlib
import time

import torch

from qalixsdk.layers.ext.hw import z7_autograd, z8_autograd
from qalixsdk.layers.ext.lif import lif_autograd


def best_of(fn, repeat=7, number=5):
    fn()
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t0) / number)
    return best


class PyLIFGradFF(torch.autograd.Function):
    """LIFGradFF written in Python, step for step."""

    @staticmethod
    def forward(ctx, x, A, th, surrogate_id, surrogate_param, detach_reset, threads):
        surrogate_param = float(surrogate_param)
        if type(surrogate_id) is not int or type(threads) is not int:
            raise TypeError("int required")
        h, y = lif_autograd.lif_ext.forward_ff_binding(x, A, th, int(threads))
        ctx.save_for_backward(x, A, th, h, y)
        ctx.surrogate_id, ctx.surrogate_param = surrogate_id, surrogate_param
        ctx.detach_reset, ctx.threads = bool(detach_reset), threads
        return h, y

    @staticmethod
    def backward(ctx, grad_h, grad_y):
        x, A, th, h, y = ctx.saved_tensors
        grad_h = torch.zeros_like(h) if grad_h is None else grad_h
        grad_y = torch.zeros_like(h) if grad_y is None else grad_y
        gx, gA, gth = lif_autograd.lif_ext.backward_ff_binding(
            x, A, th, h, y, grad_h.contiguous(), grad_y.contiguous().float(), ctx.surrogate_id,
            ctx.surrogate_param, ctx.detach_reset, ctx.threads)
        return gx, gA, gth, None, None, None, None


def cases(B, T, N):
    g = torch.Generator().manual_seed(0)
    x = torch.rand(B, T, N, generator=g)
    A, th = torch.full((N,), 0.9), torch.full((N,), 1.0)
    Q = 0.1 * torch.randn(N, N, generator=g)
    vleak, vt = torch.full((N,), 0.02), torch.full((N,), 0.2)
    lif = importlib.import_module("qalixsdk.layers.ext.lif.lif_kernels_host")
    z7 = importlib.import_module("qalixsdk.layers.ext.hw.z7_kernels_host")
    z8 = importlib.import_module("qalixsdk.layers.ext.hw.z8_kernels_host")
    lif_autograd.lif_ext, z7_autograd.hw_ext, z8_autograd.hw_ext = lif, z7, z8
    ones = torch.ones(B, T, N)

    def wrapped(fn, *args):
        def run():
            xs = x.detach().requires_grad_(True)
            h, y = fn.apply(xs, *args)
            torch.autograd.backward((h, y), (ones, ones.half()))
        return run

    def direct(ext, fwd, bwd, fwd_args, bwd_args):
        def run():
            h, y = getattr(ext, fwd)(x, *fwd_args)
            getattr(ext, bwd)(x, *bwd_args(h, y))
        return run

    yield ("LIF FF", wrapped(lif_autograd.LIFGradFF, A, th, 2, 2.0, True, 256),
           direct(lif, "forward_ff_binding", "backward_ff_binding", (A, th, 256),
                  lambda h, y: (A, th, h, y, ones, ones, 2, 2.0, True, 256)),
           wrapped(PyLIFGradFF, A, th, 2, 2.0, True, 256))
    yield ("LIF RC", wrapped(lif_autograd.LIFGradRC, A, th, Q, 2, 2.0, True, 256),
           direct(lif, "forward_rc_binding", "backward_rc_binding", (A, th, Q, 256),
                  lambda h, y: (A, th, Q, h, y, ones, ones, 2, 2.0, True, 256)), None)
    yield ("Z7v1 FF", wrapped(z7_autograd.AGradFF, vleak, 2, 2.0, True, 256),
           direct(z7, "forward_ff_binding", "backward_ff_binding", (vleak, 256),
                  lambda h, y: (vleak, h, ones, ones, 2, 2.0, True, 256)), None)
    yield ("Z7v2 RC", wrapped(z8_autograd.AGradRC, vleak, vt, 2, 2.0, True, 256, Q),
           direct(z8, "forward_rc_binding", "backward_rc_binding", (vleak, vt, Q, 256),
                  lambda h, y: (vleak, vt, Q, h, y, ones, ones, 2, 2.0, True, 256)), None)


def main():
    torch.set_num_threads(1)
    print(f"{'case':8s} {'B x T x N':>10s} {'wrapper':>10s} {'direct':>10s} {'python':>10s}"
          f" {'wrapper/direct':>15s} {'wrapper/python':>15s}")
    for B, T, N in [(2, 10, 16), (16, 100, 64)]:
        for name, wrapped, direct, python in cases(B, T, N):
            tw, td = best_of(wrapped), best_of(direct)
            tp = best_of(python) if python else None
            print(f"{name:8s} {f'{B}x{T}x{N}':>10s} {tw * 1e3:8.3f}ms {td * 1e3:8.3f}ms "
                  + (f"{tp * 1e3:8.3f}ms" if tp else f"{'-':>10s}")
                  + f" {tw / td:15.2f} " + (f"{tw / tp:15.2f}" if tp else f"{'-':>15s}"))


if __name__ == "__main__":
    main()
