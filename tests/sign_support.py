"""Plain-PyTorch references of the row-block sign parametrization: the weight formula and
literal per-block-column loops for the initial latents and the latents of a plain weight.
Sums add the rows of a block column in row order."""
import math
from types import SimpleNamespace

import torch
import torch.nn as nn


def row_sum(block):
    acc = block[0]
    for x in block[1:]:
        acc = acc + x
    return acc


def block_ranges(rows, block_size):
    for g in range(math.ceil(rows / block_size)):
        yield g, g * block_size, min((g + 1) * block_size, rows)


def inverse_sigmoid(x, eps=1e-6):
    x = torch.clamp(x, eps, 1 - eps)
    return torch.log(x / (1 - x))


def weight(theta_m, a, alpha, block_size, max_abs, hard=False):
    """W = S * max_abs * sigmoid(theta_m) with S repeated over the rows of each block."""
    s = torch.where(a >= 0, 1.0, -1.0).to(a.dtype) if hard else torch.tanh(alpha * a)
    s_full = torch.repeat_interleave(s, block_size, dim=0)[: theta_m.shape[0]]
    return s_full * (max_abs * torch.sigmoid(theta_m))


def initial_latents(W, block_size=5, max_abs=0.9):
    """(theta_m, a) as the constructor makes them, block column by block column."""
    m = torch.clamp(W.abs(), 0.0, max_abs) / max_abs
    theta_m = inverse_sigmoid(torch.clamp(m, 0.0001, 0.9999))
    a = torch.zeros(math.ceil(W.shape[0] / block_size), W.shape[1], dtype=W.dtype)
    for g, r0, r1 in block_ranges(W.shape[0], block_size):
        for c in range(W.shape[1]):
            mean = row_sum(W[r0:r1, c]) / (r1 - r0)
            a[g, c] = 1.0 if mean >= 0 else -1.0
    return theta_m, a


def latents_of(W, block_size, max_abs, alpha, eps=1e-4, block_sum=row_sum):
    """(theta_m, a) of a plain weight, the literal loop over block columns; a block column's
    sign is that of block_sum(block column) (by default, its rows added in row order)."""
    rows, cols = W.shape
    theta_m = torch.empty_like(W)
    a = torch.empty(math.ceil(rows / block_size), cols, dtype=W.dtype)
    alpha = max(float(alpha), float(eps))
    for g, r0, r1 in block_ranges(rows, block_size):
        for c in range(cols):
            block = W[r0:r1, c]
            block_abs = block.abs()
            max_mag = block_abs.max()
            if float(max_mag) <= eps:
                scale = torch.tensor(1 - eps, dtype=W.dtype)
                sign = 1.0
                mag_block = block_abs
            else:
                sign = 1.0 if block_sum(block) >= 0 else -1.0
                scale = torch.clamp(max_mag / max_abs, eps, 1 - eps)
                mag_block = torch.clamp(block_abs / scale, 0.0, max_abs)
            s = torch.clamp(scale * sign, -1 + eps, 1 - eps)
            a[g, c] = 0.5 * torch.log((1 + s) / (1 - s)) / alpha
            mag_scaled = torch.clamp(mag_block / max_abs, eps, 1 - eps)
            theta_m[r0:r1, c] = inverse_sigmoid(mag_scaled)
    return theta_m, a


def reproduced(W, block_size=5, max_abs=0.9, eps=1e-4):
    """What the soft form gives back for a plain weight (alpha >= eps): each block column takes
    the sign of its sum and clamp(|w|, eps * M, (1 - eps) * M) with
    M = clamp(max |w|, eps * max_abs, (1 - eps) * max_abs); an empty block column (max |w| <=
    eps) comes back positive as (1 - eps) * clamp(|w|, eps * max_abs, (1 - eps) * max_abs)."""
    out = torch.empty_like(W)
    for g, r0, r1 in block_ranges(W.shape[0], block_size):
        for c in range(W.shape[1]):
            block = W[r0:r1, c]
            top = float(block.abs().max())
            if top <= eps:
                out[r0:r1, c] = (1 - eps) * block.abs().clamp(eps * max_abs, (1 - eps) * max_abs)
                continue
            M = min(max(top, eps * max_abs), (1 - eps) * max_abs)
            sign = 1.0 if float(row_sum(block)) >= 0 else -1.0
            out[r0:r1, c] = sign * block.abs().clamp(eps * M, (1 - eps) * M)
    return out


def block_signs_ok(W, block_size=5):
    """True when every block column of W has one sign (zeros allowed)."""
    for _, r0, r1 in block_ranges(W.shape[0], block_size):
        block = W[r0:r1]
        if bool(((block > 0).any(0) & (block < 0).any(0)).any()):
            return False
    return True


# ---------------------------------------------------------------------- small modules


class Synapse(nn.Module):
    """A 2-D `weight` [inputs, outputs] and a quantization record with `w_max`."""

    def __init__(self, n_in, n_out, w_max=0.9, scale=0.5):
        super().__init__()
        self.weight = nn.Parameter(torch.randn(n_in, n_out) * scale)
        self.qp = SimpleNamespace(w_max=w_max)

    def forward(self, x):
        return x @ self.weight


class Recurrent(nn.Module):
    """A 2-D `recurrent_weights` [N, N] and a quantization record with `w_max`."""

    def __init__(self, n, w_max=0.9, scale=0.5):
        super().__init__()
        self.recurrent_weights = nn.Parameter(torch.randn(n, n) * scale)
        self.qp = SimpleNamespace(w_max=w_max)

    def forward(self, x):
        return torch.tanh(x + x @ self.recurrent_weights)


class Net(nn.Module):
    """fc1 (a synapse) registered before rec (a recurrent layer)."""

    def __init__(self, n_in=8, n=16, w_max=(0.9, 0.9)):
        super().__init__()
        self.fc1 = Synapse(n_in, n, w_max=w_max[0])
        self.rec = Recurrent(n, w_max=w_max[1])

    def forward(self, x):
        return self.rec(self.fc1(x))
