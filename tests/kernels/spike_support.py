"""The surrogate derivative table of the backward kernels, written from its formulas in
float32, and a Heaviside spike that passes it back: shared by the plain-PyTorch LIF, Z7v1 and
Z7v2 references."""
import math

import torch

HALF_PI = torch.tensor(math.pi / 2, dtype=torch.float32)


def surrogate(sid, p, r):
    """The derivative that surrogate `sid` with parameter `p` gives at r (the membrane minus
    the threshold); ids outside 0 and 1 take the arctangent entry."""
    p = torch.tensor(p, dtype=torch.float32)
    if sid == 0:
        return 1.0 / (1.0 + p * r.abs()) ** 2
    if sid == 1:
        # p·e/(1 + e)² with e = exp(−p·r), written through the sigmoid so that it cannot
        # overflow to inf/inf
        sig = torch.sigmoid(p * r)
        return p * sig * (1.0 - sig)
    return (p / 2) / (1.0 + (HALF_PI * p * r) ** 2)


class Spike(torch.autograd.Function):
    """Heaviside step of r (no spike at 0) with the table's surrogate derivative."""

    @staticmethod
    def forward(ctx, r, sid, p):
        ctx.save_for_backward(r)
        ctx.sid, ctx.p = sid, p
        return (r > 0).to(r.dtype)

    @staticmethod
    def backward(ctx, g):
        (r,) = ctx.saved_tensors
        return g * surrogate(ctx.sid, ctx.p, r), None, None
