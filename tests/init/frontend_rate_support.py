"""Small tagged stand-ins for the layer a frontend feeds, the transfer of the frontend gains
written out, and loaders that count their draws."""
import torch
from torch import nn

from qalixsdk.backend.Z7 import consts as z7
from qalixsdk.backend.Z8 import consts as z8
from qalixsdk.layers import Z7v1Frontend, Z7v2Frontend

FRONTENDS = {"z7v1": Z7v1Frontend, "z7v2": Z7v2Frontend}
W_MAX = {"z7v1": z7.QuantParams().w_max, "z7v2": z8.QuantParams().w_max}


def transfer(family, g):
    """The family's synapse transfer of the gains g."""
    if family == "z7v1":
        d = z7.SynapticParams()
        return d.fo * g - d.to * g ** 3
    return z8.SynapticParams().fo * g


class StepLayer(nn.Module):
    """Neuron i spikes at a step when its input exceeds thr[i]; records the topology and the
    input of every step; `fail_at` raises `error` at that (0-based) step."""

    hw_module_kind = "layer"
    hw_family = "z7v1"

    def __init__(self, n, thr=1e-9, topology="FF", error=None, fail_at=None):
        super().__init__()
        self.n_neurons = n
        self.thr = thr
        self.layer_topology = topology
        self.state = None
        self.topologies = []
        self.steps = 0
        self.error, self.fail_at = error, fail_at

    def reset(self):
        self.state = None

    def forward_serial(self, x):
        if self.fail_at is not None and self.steps == self.fail_at:
            raise self.error
        self.steps += 1
        self.topologies.append(self.layer_topology)
        spk = (x > self.thr).float()
        self.state = {"spk": spk, "step": self.steps}
        return spk, x


def pattern(rates, T, B=1):
    """[B, T, n] inputs of 0 and 1 in which column i holds round(rates[i] * T) ones per item."""
    x = torch.zeros(B, T, len(rates))
    for i, r in enumerate(rates):
        x[:, : round(r * T), i] = 1.0
    return x


def stage(family="z7v1", n=3, **layer_kw):
    """nn.Sequential(frontend, StepLayer)."""
    layer = StepLayer(n, **layer_kw)
    layer.hw_family = family
    return nn.Sequential(FRONTENDS[family](n), layer)


class CountingLoader:
    """Yields its items and counts how many were drawn."""

    def __init__(self, items):
        self.items = list(items)
        self.drawn = 0

    def __iter__(self):
        for item in self.items:
            self.drawn += 1
            yield item
