"""Small networks of the schedule tests: LIF networks and a second layer kind whose
module has a default surrogate of its own."""
import torch
from torch import nn

from qalixsdk.layers import lif as lif_module
from qalixsdk.layers import net_setup
from qalixsdk.surrogate import fast_sigmoid

# The default surrogate of a second layer module: one object shared by its layers.
OTHER_DEFAULT = fast_sigmoid()


class OtherLayer(nn.Module):
    """A neuron layer of another layer module: holds its surrogate as `spike_grad`."""

    def __init__(self, spike_grad=OTHER_DEFAULT):
        super().__init__()
        self.spike_grad = spike_grad


def lif_layer(n, **kwargs):
    return lif_module.LIFLayer(n, taus=0.01, thresholds=1.0, reset_mechanism="subtraction",
                               dt=1e-3, **kwargs)


class TinyLIF(nn.Module):
    """Synapse, LIF layer, synapse, LIF layer, run one time step at a time."""

    def __init__(self, n_in=6, n_hidden=8, n_out=3, **layer_kwargs):
        super().__init__()
        self.syn1 = lif_module.LIFSynapse(n_in, n_hidden)
        self.lif1 = lif_layer(n_hidden, **layer_kwargs)
        self.syn2 = lif_module.LIFSynapse(n_hidden, n_out)
        self.lif2 = lif_layer(n_out, **layer_kwargs)

    def forward(self, x):
        net_setup(self)
        out = []
        for t in range(x.shape[1]):
            s1, _ = self.lif1(self.syn1(x[:, t]))
            s2, _ = self.lif2(self.syn2(s1))
            out.append(s2)
        return torch.stack(out, 1)
