"""Plain-PyTorch LIF recurrences, independent of the kernels, for the LIF kernel tests.

Forward values are exact float32 arithmetic in the kernels' order: a fused multiply-add
a*h + x (FF) or a*h + r followed by + x (RC, r summed over senders in increasing order),
a spike where v > th, and h = v - s*th.  The fused multiply-add is emulated exactly with
float64 (the product of two float32 values is exact there) and round-to-odd before the
final rounding to float32.  With grad enabled the same loop is differentiable: each step's
membrane takes the exact value while its gradient is that of a*h + x (+ s_prev @ Q), and the
spike passes a surrogate derivative back.
"""
import math

import torch

from spike_support import Spike


def fma32(a, b, c):
    """float32(a*b + c) with a single rounding, elementwise over broadcast tensors."""
    p = a.double() * b.double()  # exact
    c = c.double()
    s = p + c
    bb = s - p
    err = (p - (s - bb)) + (c - bb)  # s + err == p + c exactly
    even = (s.view(torch.int64) & 1) == 0
    towards = torch.where(err > 0, torch.full_like(s, math.inf), torch.full_like(s, -math.inf))
    s = torch.where((err != 0) & even, torch.nextafter(s, towards), s)  # round to odd
    return s.float()


def lif(x, A, th, Q=None, surrogate_id=0, surrogate_param=1.0, detach_reset=False):
    """Membranes h (after the reset) and spikes of every step, each (B, T, N)."""
    B, T, N = x.shape
    h = x.new_zeros(B, N)
    s = x.new_zeros(B, N)
    hs, ss = [], []
    for t in range(T):
        xt = x[:, t]
        with torch.no_grad():
            if Q is None:
                v_exact = fma32(A, h, xt)
            else:
                r = torch.zeros(B, N)
                for j in range(N):
                    r = r + s[:, j : j + 1] * Q[j]  # spikes are 0 or 1: one rounding, as fmaf
                v_exact = fma32(A, h, r) + xt
        v = A * h + xt if Q is None else A * h + s @ Q + xt
        v = v + (v_exact - v).detach()
        s = Spike.apply(v - th, surrogate_id, surrogate_param)
        h = v - (s.detach() if detach_reset else s) * th
        hs.append(h)
        ss.append(s)
    if T == 0:
        return x.new_zeros(B, 0, N), x.new_zeros(B, 0, N)
    return torch.stack(hs, 1), torch.stack(ss, 1)
