"""Plain-PyTorch formulations of the deployability sign rule and of the power estimate,
written step by step; the tests and bench/bench_deploy_power.py compare the kit with them."""
import torch

from qalixsdk.backend.Z7 import consts as z7
from qalixsdk.backend.Z8 import consts as z8
from qalixsdk.layers import (Z7v1Frontend, Z7v1Layer, Z7v1Synapse, Z7v2Frontend, Z7v2Layer,
                             Z7v2Synapse)


def sign_topology(x, block, nan_fails=True):
    """Per column, per block of rows: every sign equal to the block's first, and (with
    nan_fails) no NaN."""
    s = torch.sign(x)
    for c in range(x.shape[1]):
        for start in range(0, x.shape[0], block):
            end = min(start + block, x.shape[0])
            if nan_fails and x.is_floating_point() and bool(torch.isnan(x[start:end, c]).any()):
                return False
            blk = s[start:end, c]
            if not bool(torch.all(blk == blk[0])):
                return False
    return True


def _const(c, device, dtype=None):
    return c.to(device, dtype) if torch.is_tensor(c) else c


def dynamic_synapse(mask, spk, nseconds, scp):
    mask = mask.to(spk.device, spk.dtype)
    energy = _const(scp.synapse_dynamic_energy, spk.device, spk.dtype)
    syn_dyn = torch.einsum("btn, mn -> bn", spk, mask * energy)
    return syn_dyn.mean(0).sum() / nseconds


def static_synapse(mask, scp):
    return (mask * _const(scp.synapse_static_power, mask.device)).sum()


def dynamic_spike(spk, nseconds, lcp):
    return (_const(lcp.spike_cons, spk.device, spk.dtype) * spk).sum((1, 2)).mean(0) / nseconds


def static_spike(N_out, device, dtype, lcp):
    c = lcp.spike_cons
    if torch.is_tensor(c):
        return c.to(device, dtype) * N_out
    return torch.tensor(c * N_out, device=device, dtype=dtype)


FRONTENDS = (Z7v1Frontend, Z7v2Frontend)
LAYERS = (Z7v1Layer, Z7v2Layer)
KINDS = (Z7v1Layer, Z7v1Synapse, Z7v2Layer, Z7v2Synapse, Z7v1Frontend, Z7v2Frontend)


def records(m):
    if isinstance(m, (Z7v2Layer, Z7v2Synapse, Z7v2Frontend)):
        return z8.LayerConsumptionParams(), z8.SynapseConsumptionParams()
    return z7.LayerConsumptionParams(), z7.SynapseConsumptionParams()


def power_modules(model):
    """The billed modules in module order, without a leading (frontend, layer) stage."""
    mods = [m for m in model.modules() if isinstance(m, KINDS)]
    if len(mods) >= 2 and isinstance(mods[0], FRONTENDS) and isinstance(mods[1], LAYERS):
        mods = mods[2:]
    return mods


def billed(W, spk, nseconds, lcp, scp, dtype=None):
    """The four terms of one matrix billed with one spike tensor."""
    spk = spk.to(W.device, dtype=dtype or spk.dtype)
    mask = (W.abs() > 0.1).to(W.device).int()
    return ((dynamic_synapse(mask, spk, nseconds, scp) + static_synapse(mask, scp))
            + dynamic_spike(spk, nseconds, lcp)) + static_spike(W.shape[1], device=W.device,
                                                                 dtype=spk.dtype, lcp=lcp)


def chip_consumption(model, spks, dt, dtype=None):
    """The estimate with two counters, both from 0: a matrix `weight` is billed with
    spks[number of neuron layers before its module], a matrix `recurrent_weights` with
    spks[number of synapses before its module]; frontends are skipped and move neither.
    `dtype`: the terms' dtype (default: the spikes')."""
    ff_idx = rc_idx = 0
    with torch.no_grad():
        total = torch.zeros((), device=spks[0].device, dtype=dtype or spks[0].dtype)
        nseconds = spks[0].shape[1] * dt
        for m in power_modules(model):
            if isinstance(m, FRONTENDS):
                continue
            lcp, scp = records(m)
            for name, idx in (("weight", ff_idx), ("recurrent_weights", rc_idx)):
                W = getattr(m, name, None)
                if isinstance(W, torch.Tensor):
                    total += billed(W, spks[idx], nseconds, lcp, scp, dtype)
            if isinstance(m, LAYERS):
                ff_idx += 1
            if isinstance(m, (Z7v1Synapse, Z7v2Synapse)):
                rc_idx += 1
    return total.item()
