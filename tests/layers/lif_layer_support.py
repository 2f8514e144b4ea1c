"""An independent plain-PyTorch LIF recurrence, the reference of the layer tests."""
import torch


class FastSigmoidSpike(torch.autograd.Function):
    """Heaviside forward (strictly > 0), fast-sigmoid derivative 1 / (slope |x| + 1)^2."""

    @staticmethod
    def forward(ctx, x, slope):
        ctx.save_for_backward(x)
        ctx.slope = slope
        return (x > 0).to(x.dtype)

    @staticmethod
    def backward(ctx, grad):
        (x,) = ctx.saved_tensors
        return grad / (ctx.slope * x.abs() + 1.0) ** 2, None


def lif_sequence(x, decay, th, W=None, reset="subtraction", detach=False, slope=25.0):
    """x [B, T, N] -> (spikes, membranes) [B, T, N], from a zero state."""
    B, T, N = x.shape
    v = torch.zeros(B, N, dtype=x.dtype)
    s = torch.zeros(B, N, dtype=x.dtype)
    spikes, mems = [], []
    for t in range(T):
        inp = x[:, t]
        if W is not None:
            inp = inp + s @ W
        u = v * decay + inp
        s = FastSigmoidSpike.apply(u - th, slope)
        r = s.detach() if detach else s
        if reset == "subtraction":
            v = u - r * th
        elif reset == "zero":
            v = u - r * u
        else:
            v = u
        spikes.append(s)
        mems.append(v)
    return torch.stack(spikes, 1), torch.stack(mems, 1)


def run_serial(layer, x):
    """T calls of forward_serial from a fresh state -> (spikes, membranes) [B, T, N]."""
    layer.reset()
    spikes, mems = [], []
    for t in range(x.shape[1]):
        s, v = layer.forward_serial(x[:, t])
        spikes.append(s)
        mems.append(v)
    return torch.stack(spikes, 1), torch.stack(mems, 1)
