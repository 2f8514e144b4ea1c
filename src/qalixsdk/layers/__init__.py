"""Neuron and synapse layers, and the preparation of a network before a forward pass."""
from .net_setup import net_setup
from .lif import LIFLayer, LIFSynapse
from .z7v1_neurons import Z7v1Layer, Z7v1Synapse
from .z7v2_neurons import Z7v2Layer, Z7v2Synapse
from .frontend import Z7v1Frontend, Z7v2Frontend
