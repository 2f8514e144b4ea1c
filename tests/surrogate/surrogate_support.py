"""Plain-Python reference surrogates and small hardware records for the surrogate tests."""
import math

import torch
from torch import nn


def _reference_fn(name, derivative):
    """A plain-Python surrogate Function: hard step forward; backward
    derivative(x, value, grad_input) with the value captured at forward time."""

    def forward(ctx, input_, value):
        ctx.save_for_backward(input_)
        ctx.value = float(value)
        return (input_ > 0).to(input_.dtype)

    def backward(ctx, grad_output):
        (x,) = ctx.saved_tensors
        return derivative(x, ctx.value, grad_output.clone()), None

    return type(name, (torch.autograd.Function,),
                {"forward": staticmethod(forward), "backward": staticmethod(backward)})


RefATanFn = _reference_fn(
    "RefATanFn",
    lambda x, alpha, grad_input: (alpha / 2.0) / (1.0 + ((math.pi / 2.0) * alpha * x) ** 2) * grad_input)
RefQuickSigmoidFn = _reference_fn(
    "RefQuickSigmoidFn",
    lambda x, slope, grad_input: grad_input / (slope * torch.abs(x) + 1.0) ** 2)


class RefSurrogate(nn.Module):
    """A plain-Python surrogate module, for comparing gradients with the kit's."""

    def __init__(self, fn, name, value):
        super().__init__()
        self.fn, self.name = fn, name
        setattr(self, name, value)

    def forward(self, x):
        return self.fn.apply(x, getattr(self, self.name))


def z7v1_records():
    """The Z7v1 records of the backend."""
    from qalixsdk.backend.Z7 import consts
    return consts.HWParams(), consts.SynapticParams()
