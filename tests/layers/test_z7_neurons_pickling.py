"""Hardware layers and synapses survive pickling and deep copies (data loader and Ray
workers receive them that way), with `forward` bound to the copy."""
import copy
import pickle

import pytest
import torch

from qalixsdk.layers import Z7v1Layer, Z7v1Synapse, Z7v2Layer, Z7v2Synapse, net_setup

OBJECTS = {
    "Z7v1Layer": lambda: Z7v1Layer(3, 0.01, 0.001, layer_topology="RC", stddev=0.1),
    "Z7v1Layer-pl": lambda: _pl(Z7v1Layer(3, 0.01, 0.001)),
    "Z7v1Synapse": lambda: Z7v1Synapse(2, 3, quantization_bit=4),
    "Z7v2Layer": lambda: Z7v2Layer(3, 0.01, 0.001, layer_topology="RC", ileak_mismatch=True),
    "Z7v2Synapse": lambda: Z7v2Synapse(2, 3),
}


def _pl(layer):
    layer.set_pltemperature(0.5)
    return layer


@pytest.mark.parametrize("name", OBJECTS)
@pytest.mark.parametrize("clone", [lambda o: pickle.loads(pickle.dumps(o)), copy.deepcopy],
                         ids=["pickle", "deepcopy"])
def test_copies_run_like_the_original(name, clone):
    torch.manual_seed(0)
    original = OBJECTS[name]()
    twin = clone(original)
    assert type(twin) is type(original) and twin.forward.__self__ is twin
    assert twin.forward.__func__ is original.forward.__func__
    assert twin.state_dict().keys() == original.state_dict().keys()
    x = torch.rand(2, original.nb_inputs if "Synapse" in name else 3) * 20
    outs = []
    for obj in (original, twin):
        torch.manual_seed(1)  # the same mismatch draws
        net_setup(obj)
        outs.append(obj(x))
    a, b = outs
    assert all(torch.equal(u, v) for u, v in zip(a, b)) if isinstance(a, tuple) else torch.equal(a, b)
