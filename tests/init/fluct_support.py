"""Small tagged stand-ins for hardware modules, and loaders that count their draws.

ToySynapse: Q_syn is its weight (built by build_Q), x_t @ Q_syn per step.
ToyLayer: mem <- beta * mem + input (+ previous spikes @ Q_syn when "RC"), spikes where
mem >= vt, reset by subtraction.  Below threshold its PSP per unit weight is fo * beta**t.
ToyFrontend: per-channel gains, x_t * weight per step.
"""
from types import SimpleNamespace

import torch
from torch import nn

import qalixsdk.init.fluctuation_init as fi


class ToySynapse(nn.Module):
    hw_module_kind = "synapse"
    hw_family = "z7v1"

    def __init__(self, nb_inputs, nb_outputs, weight=None):
        super().__init__()
        self.nb_inputs = nb_inputs
        self.nb_outputs = nb_outputs
        w = torch.full((nb_inputs, nb_outputs), 0.1) if weight is None else weight
        self.weight = nn.Parameter(w.clone().float())

    def build_Q(self):
        self.Q_syn = self.weight.detach()

    def forward(self, x):
        return x @ self.Q_syn


class Z8Synapse(ToySynapse):
    hw_family = "z7v2"


class ToyLayer(nn.Module):
    hw_module_kind = "layer"
    hw_family = "z7v1"

    def __init__(self, n, topology="FF", dt=1e-3, beta=0.9, vt=0.2, fo=1.0):
        super().__init__()
        self.n_neurons = n
        self.dt = dt
        self.beta = beta
        self.layer_topology = topology
        self.hwp = SimpleNamespace(vt=torch.tensor(vt))
        self.dsp = SimpleNamespace(fo=torch.tensor(fo))
        self.target_device = "cpu"
        self.state = None
        self.seen_topologies = []
        if topology.upper() == "RC":
            self.recurrent_weights = nn.Parameter(torch.full((n, n), 0.05))

    def reset(self):
        self.state = None

    def build_Q(self):
        if hasattr(self, "recurrent_weights"):
            self.Q_syn = self.recurrent_weights.detach()

    def forward_serial(self, x):
        self.seen_topologies.append(self.layer_topology)
        if self.state is None:
            self.state = {"mem": torch.zeros_like(x), "spk": torch.zeros_like(x)}
        drive = x
        if self.layer_topology.upper() == "RC":
            drive = drive + self.state["spk"] @ self.Q_syn
        mem = self.beta * self.state["mem"] + drive
        vt = float(self.hwp.vt)
        spk = (mem >= vt).to(x.dtype)
        mem = mem - spk * vt
        self.state = {"mem": mem, "spk": spk}
        return spk, mem


class ToyFrontend(nn.Module):
    hw_module_kind = "frontend"
    hw_family = "z7v1"

    def __init__(self, n, gain=1.0, fail_at=None):
        super().__init__()
        self.n = n
        self.weight = nn.Parameter(torch.full((n,), float(gain)))
        self.target_device = "cpu"
        self.fail_at = fail_at
        self.calls = 0

    def forward(self, x_t):
        self.calls += 1
        if self.fail_at is not None and self.calls == self.fail_at:
            raise RuntimeError("frontend failed")
        return x_t * self.weight


class Net(nn.Module):
    """Children registered in the order given, under the names given."""

    def __init__(self, **children):
        super().__init__()
        for name, child in children.items():
            self.add_module(name, child)


class CountingLoader:
    """An iterable of fixed items that counts the items drawn from it."""

    def __init__(self, items, once=False):
        self.items = list(items)
        self.drawn = 0
        self.once = once
        self.iterations = 0

    def __iter__(self):
        self.iterations += 1
        if self.once and self.iterations > 1:
            return
        for item in self.items:
            self.drawn += 1
            yield item


def spikes_input(b, t, c, p=0.3, seed=0):
    g = torch.Generator().manual_seed(seed)
    return (torch.rand(b, t, c, generator=g) < p).float()


def two_stage(n_in=4, n1=3, n2=2, topology2="FF"):
    return Net(syn1=ToySynapse(n_in, n1), lyr1=ToyLayer(n1),
               syn2=ToySynapse(n1, n2), lyr2=ToyLayer(n2, topology2))


def with_temporaries(model, frontend=None):
    """A model prepared as the entry prepares it for the measurement passes."""
    model._fluct_pairs = fi._get_layer_pairs(model)
    model._fluct_frontend = frontend
    return model
