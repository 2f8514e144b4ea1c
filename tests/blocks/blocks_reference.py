"""Plain-Python reference surrogates and small hardware records for the building-block tests."""
import math
from types import SimpleNamespace

import torch
from torch import nn


class RefATanFn(torch.autograd.Function):
    @staticmethod
    def forward(ctx, input_, alpha):
        ctx.save_for_backward(input_)
        ctx.alpha = float(alpha)
        return (input_ > 0).to(input_.dtype)

    @staticmethod
    def backward(ctx, grad_output):
        (x,) = ctx.saved_tensors
        grad_input = grad_output.clone()
        denom = 1.0 + ((math.pi / 2.0) * ctx.alpha * x) ** 2
        return (ctx.alpha / 2.0) / denom * grad_input, None


class RefQuickSigmoidFn(torch.autograd.Function):
    @staticmethod
    def forward(ctx, input_, slope):
        ctx.save_for_backward(input_)
        ctx.slope = float(slope)
        return (input_ > 0).to(input_.dtype)

    @staticmethod
    def backward(ctx, grad_output):
        (x,) = ctx.saved_tensors
        grad_input = grad_output.clone()
        return grad_input / (ctx.slope * torch.abs(x) + 1.0) ** 2, None


class RefSurrogate(nn.Module):
    """A plain-Python surrogate module, for comparing gradients with the kit's."""

    def __init__(self, fn, name, value):
        super().__init__()
        self.fn, self.name = fn, name
        setattr(self, name, value)

    def forward(self, x):
        return self.fn.apply(x, getattr(self, self.name))


def z7v1_records():
    """The Z7v1 records of the backend when it is built, else stand-ins with the same fields."""
    try:
        from qalixsdk.backend.Z7 import consts
        return consts.HWParams(), consts.SynapticParams()
    except ImportError:
        f = lambda v: torch.tensor(v, dtype=torch.float32)  # noqa: E731
        return (SimpleNamespace(C=f(100.0), vt=f(0.204)), SimpleNamespace(m=f(22.3), b=f(0.0)))
