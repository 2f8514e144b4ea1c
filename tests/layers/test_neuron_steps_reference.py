"""The CPU step of every neuron layer family (LIFLayer, Z7v1Layer with hard and with soft PL
spikes, Z7v2Layer; feed-forward and recurrent; both surrogates) against op-by-op plain
PyTorch references of the layers' equations, written here with surrogate spike functions
of their own.

Each case runs T steps of forward_serial from a zero state with the layer's per-neuron
tensors (decay factors and thresholds, leak per step, threshold and reset drop) and its
recurrent matrix as leaves, and compares spikes (exactly), membranes and the gradients
of a weighted sum of all outputs with respect to the inputs and every leaf: in float32 to
float32 rounding, in float64 to float64 rounding.

Finite differences (gradcheck) judge the gradients only where they can: the surrogate
gradient is not the derivative of the hard spike, so a check holds only for outputs that
no surrogate gradient reaches.  Those are the membranes of feed-forward layers whose
reset does not carry the spike's gradient (LIF with detach_reset or without reset, Z7v1
with detach_reset, Z7v2 whose reset follows the hard comparison), at inputs where no
membrane sits on a kink (floor, threshold) within the finite-difference step.  Everywhere
else (recurrent layers, where the spikes' surrogate gradient reaches the next step's
input; resets that carry it; PL mode) the float64 comparison with the reference's
autograd gradients stands in for it.
"""
import math
from dataclasses import dataclass

import pytest
import torch
from torch import nn

from qalixsdk.layers import LIFLayer, Z7v1Layer, Z7v2Layer, net_setup
from qalixsdk.surrogate import atan, fast_sigmoid

B, T, N = 4, 6, 5
DT = 1e-3


# ------------------------------------------------------------------ reference surrogates

class Spike(torch.autograd.Function):
    """1 where x > 0, else 0; backward: the surrogate derivative named by `kind`."""

    @staticmethod
    def forward(ctx, x, kind, p):
        ctx.save_for_backward(x)
        ctx.kind, ctx.p = kind, p
        return (x > 0).to(x.dtype)

    @staticmethod
    def backward(ctx, grad):
        (x,) = ctx.saved_tensors
        if ctx.kind == "fast_sigmoid":
            d = 1.0 / (ctx.p * x.abs() + 1.0) ** 2
        else:
            d = (ctx.p / 2.0) / (1.0 + (math.pi / 2.0 * ctx.p * x) ** 2)
        return grad * d, None, None


# The kit's factory and the parameter each case uses (not the defaults).
SURROGATES = {"fast_sigmoid": (fast_sigmoid, 8.0), "atan": (atan, 3.0)}


# ------------------------------------------------------------------ cases

@dataclass(frozen=True)
class Case:
    family: str      # "LIF", "Z7v1", "Z7v2"
    topology: str    # "FF", "RC"
    variant: str     # LIF: the reset mechanism; Z7v1: "hard" or "pl"; Z7v2: "hard"
    detach: bool
    surrogate: str

    def __str__(self):
        return (f"{self.family}-{self.topology}-{self.variant}-"
                f"{'detach' if self.detach else 'attached'}-{self.surrogate}")

    @property
    def rc(self):
        return self.topology == "RC"

    @property
    def pl(self):
        return self.variant == "pl"


CASES = (
    [Case("LIF", top, reset, detach, sg)
     for top in ("FF", "RC") for reset in ("subtraction", "zero", "none")
     for detach in (False, True) if not (reset == "none" and detach) for sg in SURROGATES]
    + [Case("Z7v1", top, "hard", detach, sg)
       for top in ("FF", "RC") for detach in (False, True) for sg in SURROGATES]
    # PL spikes use the calibrator, not the surrogate object
    + [Case("Z7v1", top, "pl", detach, "fast_sigmoid") for top in ("FF", "RC") for detach in (False, True)]
    + [Case("Z7v2", top, "hard", detach, sg)
       for top in ("FF", "RC") for detach in (False, True) for sg in SURROGATES]
)

# Cases whose membranes no surrogate gradient reaches: finite differences apply.
SMOOTH_MEMBRANES = [c for c in CASES if not c.rc and (
    (c.family == "LIF" and (c.detach or c.variant == "none"))
    or (c.family == "Z7v1" and c.variant == "hard" and c.detach)
    or c.family == "Z7v2")]

# Input scale (a mean step drives some neurons over their thresholds within T steps) and
# recurrent weight scale of each family.
SCALE = {"LIF": (0.6, 0.3), "Z7v1": (12.0, 0.3), "Z7v2": (0.12, 0.5)}


def leaf_names(case):
    """The layer attributes the step reads that are made leaves."""
    names = {"LIF": ["_d_taus", "thresholds"], "Z7v1": ["Vleak", "_vt"],
             "Z7v2": ["Vleak", "Vt", "reset_drop"]}[case.family]
    if case.rc:
        names.append("weight_to_use" if case.family == "LIF" else "Q_syn")
    return names


def build(case, dtype):
    """The prepared layer with its step's tensors as `dtype` leaves, and the inputs
    [B, T, N] (a leaf)."""
    torch.manual_seed(7)
    factory, param = SURROGATES[case.surrogate]
    taus = torch.linspace(0.005, 0.05, N)
    common = dict(spike_grad=factory(param), layer_topology=case.topology, detach_reset=case.detach)
    if case.family == "LIF":
        layer = LIFLayer(N, taus, torch.linspace(0.5, 1.0, N), case.variant, DT,
                         learn_taus=True, learn_thresholds=True, **common)
    elif case.family == "Z7v1":
        layer = Z7v1Layer(N, taus.tolist(), DT, ileak_mismatch=True, **common)
    else:
        layer = Z7v2Layer(N, taus.tolist(), DT, ileak_mismatch=True, **common)
    scale, w_scale = SCALE[case.family]
    if case.rc:
        with torch.no_grad():
            layer.recurrent_weights.copy_(torch.randn(N, N) * w_scale)
    if case.pl:
        layer.set_pltemperature(0.7)
        with torch.no_grad():
            layer.calib.bias.copy_(torch.randn(N))
            layer.calib.slope0.copy_(torch.randn(N))
            layer.calib.slopesK.copy_(torch.randn(N, 6))
        layer.calib.to(dtype)
    net_setup(layer)  # draws the leak mismatch, builds the recurrent matrix
    for name in leaf_names(case):
        setattr(layer, name, nn.Parameter(getattr(layer, name).detach().to(dtype).clone()))
    x = (torch.rand(B, T, N, dtype=torch.float64) * scale).to(dtype).requires_grad_()
    return layer, x


def leaves(case, layer):
    """Every tensor the gradients are taken with respect to, besides the inputs.  The
    calibrator's bias is left out: it cancels in z = calib(rel) - calib(0)."""
    out = [getattr(layer, name) for name in leaf_names(case)]
    if case.pl:
        out += [layer.calib.slope0, layer.calib.slopesK]
    return out


def run(layer, x):
    """forward_serial over the T steps from a zero state -> outputs stacked on dim 1."""
    layer.reset()
    steps = [layer.forward_serial(x[:, t]) for t in range(x.shape[1])]
    return tuple(torch.stack(parts, 1) for parts in zip(*steps))


# ------------------------------------------------------------------ reference

def calibrated(calib, level):
    """bias + softplus(slope0) l + sum_k softplus(slopesK[:, k]) max(l - knot_k, 0)."""
    knots = calib.knots.view(-1)
    above = torch.clamp_min(level.unsqueeze(-1) - knots, 0.0)
    return (calib.bias + nn.functional.softplus(calib.slope0) * level
            + (above * nn.functional.softplus(calib.slopesK)).sum(-1))


def reference(case, layer, x, kinks=None):
    """The layer's equations over x [B, T, N] from a zero state: (spikes, membranes) or,
    in PL mode, (spikes, membranes, z).  `kinks`, a list, receives every value at which
    the step is not smooth (floors, thresholds, PL knots) when it is 0."""
    p = {name: getattr(layer, name) for name in leaf_names(case)}
    kinks = [] if kinks is None else kinks
    spike = lambda v: Spike.apply(v, case.surrogate, SURROGATES[case.surrogate][1])  # noqa: E731
    mem = torch.zeros_like(x[:, 0])
    spk = torch.zeros_like(mem)
    spikes, mems, zs = [], [], []
    for t in range(x.shape[1]):
        inp = x[:, t]
        if case.rc:
            inp = inp + spk @ p["weight_to_use" if case.family == "LIF" else "Q_syn"]
        if case.family == "LIF":
            u = mem * p["_d_taus"] + inp
            rel = u - p["thresholds"]
            spk = spike(rel)
            r = spk.detach() if case.detach else spk
            mem = {"subtraction": lambda: u - r * p["thresholds"], "zero": lambda: u - r * u,
                   "none": lambda: u}[case.variant]()
            kinks.append(rel)
        else:
            # the saturating leak, from the previous membrane
            a = (-mem) * 0.9
            leak = p["Vleak"] * (1 - torch.exp(a / layer._vth))
            if case.family == "Z7v1":
                pre = (mem - leak) + inp / layer._C
                new = torch.relu(pre)
                rel = new - p["_vt"]
            else:
                pre = (mem - leak) + inp
                new = torch.relu(pre)
                rel = new - p["Vt"]
            kinks += [pre, rel]
            if case.family == "Z7v2":
                spk = spike(rel)
                dropped = new - (rel > 0).to(new.dtype) * p["reset_drop"]
                mem = torch.relu(dropped)
                kinks.append(dropped)
            elif case.pl:
                # hard spikes with the gradient of sigmoid(z / temperature); the reset
                # carries it
                z = calibrated(layer.calib, rel) - calibrated(layer.calib, torch.zeros_like(rel))
                prob = torch.sigmoid(z / layer.pl_temperature)
                spk = prob + ((rel > 0).to(prob.dtype) - prob).detach()
                mem = new * (1 - spk)
                zs.append(z)
                kinks.append(rel.unsqueeze(-1) - layer.calib.knots.view(-1))
            else:
                spk = spike(rel)
                mem = new * (1 - (spk.detach() if case.detach else spk))
        spikes.append(spk)
        mems.append(mem)
    out = (torch.stack(spikes, 1), torch.stack(mems, 1))
    return out + (torch.stack(zs, 1),) if case.pl else out


def weighted(outputs, seed=11):
    """A sum of every output weighted by fixed random numbers: all of its entries reach
    the gradients."""
    g = torch.Generator().manual_seed(seed)
    return sum((o * torch.rand(o.shape, generator=g, dtype=torch.float64).to(o.dtype)).sum()
               for o in outputs)


# ------------------------------------------------------------------ tests

# (rtol, atol relative to the largest reference value) of membranes and gradients.
TOLERANCES = {torch.float32: (1e-5, 1e-6), torch.float64: (1e-10, 1e-13)}


def close(got, want, dtype, what):
    rtol, atol = TOLERANCES[dtype]
    torch.testing.assert_close(got, want, rtol=rtol, atol=atol * max(1.0, want.abs().max().item()),
                               msg=lambda m: f"{what}: {m}")


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64], ids=["float32", "float64"])
@pytest.mark.parametrize("case", CASES, ids=str)
def test_steps_and_gradients_match_the_reference(case, dtype):
    layer, x = build(case, dtype)
    out = run(layer, x)
    ref = reference(case, layer, x)
    spk, rspk = out[0], ref[0]
    assert spk.dtype == dtype and torch.equal(spk, rspk)
    assert set(spk.unique().tolist()) == {0.0, 1.0}  # some neurons spike, not all the time
    for name, got, want in zip(("membranes", "z"), out[1:], ref[1:]):
        close(got, want, dtype, name)
    with torch.no_grad():  # the same values without a graph
        again = run(layer, x)
    assert all(torch.equal(a, b) for a, b in zip(again, out))

    wrt = [x] + leaves(case, layer)
    got = torch.autograd.grad(weighted(out), wrt)
    want = torch.autograd.grad(weighted(ref), wrt)
    names = ["x"] + leaf_names(case) + (["calib.slope0", "calib.slopesK"] if case.pl else [])
    for name, g, w in zip(names, got, want):
        assert w.abs().sum() > 0, name  # every leaf matters in the case
        close(g, w, dtype, f"gradient of {name}")


@pytest.mark.parametrize("case", SMOOTH_MEMBRANES, ids=str)
def test_gradcheck_of_the_membranes(case):
    layer, x = build(case, torch.float64)
    names = leaf_names(case)
    tensors = leaves(case, layer)
    kinks = []
    rspk, _ = reference(case, layer, x, kinks)
    assert rspk.sum() > 0  # the resets are part of the check
    assert min(k.abs().min().item() for k in kinks) > 1e-4  # no kink within the step's reach

    def membranes(x, *values):
        for name, value in zip(names, values):
            setattr(layer, name, value)
        return run(layer, x)[1]

    assert torch.autograd.gradcheck(membranes, (x, *tensors), eps=1e-6, atol=1e-8, rtol=1e-6)
