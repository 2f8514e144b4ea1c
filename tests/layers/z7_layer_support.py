"""Plain-PyTorch formulations of the Z7v1 and Z7v2 steps, the references of the layer
tests, and small helpers that drive a layer step by step."""
import warnings
from contextlib import contextmanager

import pytest
import torch
from torch import nn
from torch.nn.utils import parametrize

from qalixsdk.surrogate import atan, fast_sigmoid


@contextmanager
def recorded():
    """Every warning raised inside, each one recorded (none filtered as a repeat)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield caught


def z7v1_sequence(x, vleak, spike, Q=None, *, C, vth, vt, detach=False, pl=None):
    """x [B, T, N] -> (spikes, membranes[, z]) [B, T, N] from a zero state.  `pl` is
    (calibrator, temperature) for soft PL spikes."""
    mem = torch.zeros_like(x[:, 0])
    spk = torch.zeros_like(x[:, 0])
    spikes, mems, zs = [], [], []
    for t in range(x.shape[1]):
        charge = x[:, t]
        if Q is not None:
            charge = charge + spk @ Q
        new = mem - vleak * (1 - torch.exp(-mem * 0.9 / vth)) + charge / C
        new = torch.relu(new)
        rel = new - vt
        if pl is None:
            spk = spike(rel)
            new = new * (1 - (spk.detach() if detach else spk))
        else:
            calib, temperature = pl
            z = calib.forward(rel) - calib.forward(torch.zeros_like(rel))
            p = torch.sigmoid(z / temperature)
            spk = p + ((rel > 0).float() - p).detach()
            new = new * (1 - spk)
            zs.append(z)
        mem = new
        spikes.append(spk)
        mems.append(mem)
    out = (torch.stack(spikes, 1), torch.stack(mems, 1))
    return out + (torch.stack(zs, 1),) if pl is not None else out


def z7v2_sequence(x, vleak, vt, spike, Q=None, *, vth, bias=0.022):
    """x [B, T, N] -> (spikes, membranes) [B, T, N] from a zero state."""
    mem = torch.zeros_like(x[:, 0])
    spk = torch.zeros_like(x[:, 0])
    spikes, mems = [], []
    for t in range(x.shape[1]):
        dv = x[:, t]
        if Q is not None:
            dv = dv + spk @ Q
        leak = vleak * (1 - torch.exp((-mem) * 0.9 / vth))
        new = torch.relu((mem - leak) + dv)
        rel = new - vt
        spk = spike(rel)
        event = (rel > 0).to(new.dtype)
        mem = torch.relu(new - event * (vt + bias))
        spikes.append(spk)
        mems.append(mem)
    return torch.stack(spikes, 1), torch.stack(mems, 1)


def run_serial(layer, x):
    """T calls of forward_serial from a fresh state -> its results stacked on dim 1."""
    layer.reset()
    steps = [layer.forward_serial(x[:, t]) for t in range(x.shape[1])]
    return tuple(torch.stack(parts, 1) for parts in zip(*steps))


def set_(param, values):
    with torch.no_grad():
        param.copy_(values)


class Recorder:
    """Stands in for a GPU extension: records the arguments of every binding and returns
    zeros of the input's shape (spikes float16)."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, binding):
        if binding.startswith("__"):
            raise AttributeError(binding)

        def call(*args):
            self.calls.append((binding, args))
            x = args[0]
            n_out = 3 if "pl" in binding else 2
            out = [torch.zeros_like(x), torch.zeros_like(x, dtype=torch.float16), torch.zeros_like(x)]
            return out[:n_out]

        return call


class Scaled(nn.Module):
    """A parametrization with a parameter and a buffer of its own: W -> gain * W + shift."""

    def __init__(self, n):
        super().__init__()
        self.gain = nn.Parameter(torch.full((n,), 0.5))
        self.register_buffer("shift", torch.zeros(n))

    def forward(self, w):
        return w * self.gain + self.shift


def parametrized(module, name):
    """`name` of `module` behind a Scaled parametrization; returns its tensors."""
    parametrize.register_parametrization(module, name, Scaled(getattr(module, name).shape[1]))
    plist = module.parametrizations[name]
    return plist.original, plist[0].gain, plist[0].shift


def storage(*tensors):
    """A check that each of `tensors` (None skipped) was moved: given the tensors found
    afterwards, True when every one has new storage."""
    before = [None if t is None else t.data_ptr() for t in tensors]

    def moved(*after):
        return all(b is None or a.data_ptr() != b for a, b in zip(after, before))

    return moved


def moved_behind_parametrization(module, name):
    """Puts `name` of `module` behind a Scaled parametrization, prepares the module and
    moves it with to_gpu; checks that the parametrization's own tensors moved and kept
    their parameter objects.  Returns the weight the matrix is built from."""
    from qalixsdk.layers import net_setup

    original, gain, shift = parametrized(module, name)
    net_setup(module)
    moved = storage(original, gain, shift)
    module.to_gpu()
    plist = module.parametrizations[name]
    assert plist.original is original and plist[0].gain is gain
    assert moved(original, gain, plist[0].shift)
    return original * gain


# (topology, detach_reset, surrogate factory) of the GPU-path comparisons.
SURROGATE_CASES = [
    pytest.param(topology, detach, surrogate,
                 id=f"{topology}-{'detach' if detach else 'nodetach'}-{surrogate.__name__}")
    for topology in ("FF", "RC") for detach in (False, True) for surrogate in (fast_sigmoid, atan)]
