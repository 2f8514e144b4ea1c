"""Plain-PyTorch formulations of the Z7v1, Z7v1 PL and Z7v2 recurrences.

Written step by step from the neuron models, independent of the kernel sources: the
forward loops over time in float32 with the same order of additions as the kernels
(so results agree bit for bit where no transcendental function is involved), and the
backward is whatever autograd makes of them, with the surrogate derivatives put in
through small autograd functions (the surrogate table is spike_support's).
"""
import math

import torch

from spike_support import Spike

F32 = torch.float32
K_LEAK = (torch.tensor(0.9, dtype=F32) / torch.tensor(0.0252, dtype=F32)).item()
VT_Z7 = 0.204
SCALE_Z7 = 0.01
REFRACTORY = 0.022


class _PLSpike(torch.autograd.Function):
    """Step of r whose derivative is taken through z: d/dz sigmoid(z / T)."""

    @staticmethod
    def forward(ctx, r, z, temperature):
        ctx.save_for_backward(z)
        ctx.temperature = temperature
        return (r > 0).to(r.dtype)

    @staticmethod
    def backward(ctx, g):
        (z,) = ctx.saved_tensors
        sig = torch.sigmoid(z / ctx.temperature)
        return None, g * sig * (1 - sig) / ctx.temperature, None


def _leak(v, vleak):
    return v - vleak * (1 - torch.exp(-K_LEAK * v))


def _recurrent_input(Q, s_prev):
    """Σ_j Q[j][n]·s[j], summed over j in ascending order."""
    acc = torch.zeros_like(s_prev)
    for j in range(Q.shape[0]):
        acc = acc + s_prev[:, j : j + 1] * Q[j]
    return acc


def pl_map(r, slope0, slopesK, knots):
    """map(r) − map(0) of the PL calibration, summed knot by knot."""
    z = torch.nn.functional.softplus(slope0) * r
    sk = torch.nn.functional.softplus(slopesK)
    for q in range(knots.shape[0]):
        kq = knots[q]
        z = z + sk[:, q] * (torch.relu(r - kq) - torch.relu(-kq))
    return z


def _stack(seq, x):
    B, T, N = x.shape
    return torch.stack(seq, 1) if T else x.new_zeros(B, 0, N)


def z7_run(x, vleak, Q=None, *, sid=2, p=2.0, detach_reset=True, pl=None, with_u=False):
    """Z7v1 over a [B, T, N] sequence.  Returns [h, y], plus z when `pl` is given and the
    membranes u before rectification when `with_u`.

    pl = (slope0, slopesK, knots, temperature) selects the PL variant.
    """
    B, T, N = x.shape
    v = x.new_zeros(B, N)
    s_prev = x.new_zeros(B, N)
    hs, ys, zs, us = [], [], [], []
    for t in range(T):
        i = x[:, t]
        if Q is not None:
            i = i + _recurrent_input(Q, s_prev)
        u = _leak(v, vleak) + SCALE_Z7 * i
        us.append(u)
        m = torch.relu(u)
        r = m - VT_Z7
        if pl is None:
            s = Spike.apply(r, sid, p)
        else:
            slope0, slopesK, knots, temperature = pl
            z = pl_map(r, slope0, slopesK, knots)
            zs.append(z)
            s = _PLSpike.apply(r, z, temperature)
        keep = 1 - (s.detach() if detach_reset else s)
        v = m * keep
        hs.append(v)
        ys.append(s)
        s_prev = s
    out = [_stack(hs, x), _stack(ys, x)]
    if pl is not None:
        out.append(_stack(zs, x))
    if with_u:
        out.append(_stack(us, x))
    return out


def z8_run(x, vleak, vt, Q=None, *, sid=2, p=2.0, with_u=False):
    """Z7v2 over a [B, T, N] sequence: unscaled input, threshold vt per neuron, the reset
    drop vt + 0.022 subtracted and floored at 0, no gradient through the reset.  Returns
    [h, y], plus u when `with_u`."""
    B, T, N = x.shape
    d = vt + REFRACTORY
    v = x.new_zeros(B, N)
    s_prev = x.new_zeros(B, N)
    hs, ys, us = [], [], []
    for t in range(T):
        i = x[:, t]
        if Q is not None:
            i = i + _recurrent_input(Q, s_prev)
        u = _leak(v, vleak) + i
        us.append(u)
        m = torch.relu(u)
        s = Spike.apply(m - vt, sid, p)
        v = torch.relu(m - s.detach() * d)
        hs.append(v)
        ys.append(s)
        s_prev = s
    out = [_stack(hs, x), _stack(ys, x)]
    if with_u:
        out.append(_stack(us, x))
    return out


def grads(outputs, weights, inputs):
    """Autograd of Σ_k <w_k, out_k> with respect to `inputs` (zeros where unused)."""
    loss = sum((o * w).sum() for o, w in zip(outputs, weights) if w is not None)
    got = torch.autograd.grad(loss, inputs, allow_unused=True)
    return [torch.zeros_like(t) if g is None else g for g, t in zip(got, inputs)]


LN2 = math.log(2.0)
