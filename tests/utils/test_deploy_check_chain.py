"""The deployability module: its namespace, the top-level chain, the hardware family, the
records, and the Z7v2 core-layer limits."""
import subprocess
import sys
from collections import OrderedDict

import pytest
import torch
from torch import nn

from qalixsdk.backend.Z7 import consts as z7
from qalixsdk.backend.Z8 import consts as z8
from qalixsdk.utils import deploy_check as dc
from qalixsdk.utils.z8_constraints import validate_z8_layer_neuron_limits

from deploy_nets_support import CLASSES, frontend, layer, lif, synapse


def test_module_namespace_in_definition_order():
    names = [n for n in vars(dc) if not n.startswith("__")]
    assert names == ["torch", "nn", "Dict", "List", "Tuple", "Optional",
                     "Z7v1Frontend", "Z7v2Frontend", "Z7v1Layer", "Z7v2Layer", "Z7v1Synapse",
                     "Z7v2Synapse", "QP1", "NC1", "QP2", "NC2", "validate_z8_layer_neuron_limits",
                     "check_sign_topology", "_iter_top_level_modules_in_order", "_get_quant_params",
                     "_get_net_constraints", "max_frontend_inputs", "sign_topology_block", "verbose",
                     "_get_hw_family", "_get_model_hw_family", "is_net_deployable"]
    assert dc.__doc__ is None and not hasattr(dc, "__all__")
    assert (dc.QP1, dc.NC1, dc.QP2, dc.NC2) == (z7.QuantParams, z7.NetConstraints,
                                                z8.QuantParams, z8.NetConstraints)
    assert (dc.max_frontend_inputs, dc.sign_topology_block, dc.verbose) == (16, 5, True)


NEIGHBOURS = [
    ("qalixsdk.utils.deploy_check", "qalixsdk.utils.z8_constraints"),
    ("qalixsdk.utils.deploy_check", "qalixsdk.backend.Z8.consts"),
    ("qalixsdk.metrics.consumptions", "qalixsdk.layers.frontend"),
    ("qalixsdk.metrics.consumptions", "qalixsdk.backend.Z8.consts"),
]

IMPORT_PROBE = """
import importlib, sys, types
for module, name in %r:
    saved = sys.modules.get(name)
    sys.modules[name] = types.ModuleType(name)   # the neighbour without its names
    try:
        importlib.import_module(module)
        print("imported")
    except ImportError as e:
        print(type(e.__cause__).__name__, e.__cause__)
    sys.modules[name] = saved
"""


def test_import_fails_without_a_neighbour():
    out = subprocess.run([sys.executable, "-c", IMPORT_PROBE % NEIGHBOURS], capture_output=True,
                         text=True, check=True).stdout.splitlines()
    assert len(out) == len(NEIGHBOURS)
    for line, (_, name) in zip(out, NEIGHBOURS):
        assert line.startswith("ImportError cannot import name ") and f"from '{name}'" in line


def test_chain_of_a_sequential_uses_positions():
    mods = [frontend(), layer("z7v1", 4), synapse("z7v1", 4, 3), layer("z7v1", 3)]
    net = nn.Sequential(OrderedDict(zip(["fe", "in", "syn", "out"], mods)))
    chain = dc._iter_top_level_modules_in_order(net)
    assert type(chain) is list and chain == list(zip(["0", "1", "2", "3"], mods))
    assert all(type(pair) is tuple and pair[1] is mod for pair, mod in zip(chain, mods))


class Net(nn.Module):
    def __init__(self, **children):
        super().__init__()
        for name, mod in children.items():
            setattr(self, name, mod)


def test_chain_of_other_modules():
    fe, lay = frontend(), layer("z7v1", 4)
    assert dc._iter_top_level_modules_in_order(Net(fe=fe, lay=lay)) == [("fe", fe), ("lay", lay)]
    assert dc._iter_top_level_modules_in_order(nn.Sequential()) == []
    lin = nn.Linear(2, 2)
    assert dc._iter_top_level_modules_in_order(lin) == [("", lin)]
    box = nn.ModuleList([fe, lay])
    assert dc._iter_top_level_modules_in_order(Net(box=box)) == [("box", box)]
    with pytest.raises(AttributeError):
        dc._iter_top_level_modules_in_order(object())


class BothFrontends(CLASSES["z7v1"][0], CLASSES["z7v2"][0]):
    pass


@pytest.mark.parametrize("family", ["z7v1", "z7v2"])
def test_family_of_modules(family):
    fe_cls, layer_cls, syn_cls = CLASSES[family]

    class SubSynapse(syn_cls):
        pass

    for mod in (fe_cls(2), layer(family, 3), syn_cls(2, 3), SubSynapse(2, 2)):
        assert dc._get_hw_family(mod) == family
        assert isinstance(dc._get_quant_params(mod), z7.QuantParams if family == "z7v1"
                          else z8.QuantParams)
    assert dc._get_hw_family(BothFrontends(2)) == "z7v1"


@pytest.mark.parametrize("make, family", [
    (lambda: [], None),
    (lambda: [lif(3), nn.Linear(3, 3)], None),
    (lambda: [layer("z7v1", 3), lif(3), synapse("z7v1", 3, 3)], "z7v1"),
    (lambda: [nn.Linear(3, 3), frontend("z7v2")], "z7v2"),
    # Modules nested below a top-level container do not count.
    (lambda: [nn.Sequential(layer("z7v1", 3)), layer("z7v2", 3)], "z7v2"),
])
def test_family_of_chains(make, family):
    chain = [(str(i), m) for i, m in enumerate(make())]
    assert dc._get_model_hw_family(chain) == family


def test_family_errors():
    with pytest.raises(ValueError, match="^Mixed Z7v1/Z7v2 models are not supported by "
                                         "is_net_deployable.$"):
        dc._get_model_hw_family([("a", layer("z7v1", 2)), ("b", nn.ReLU()), ("c", frontend("z7v2"))])
    fe = frontend()
    with pytest.raises(TypeError, match="Argument 'chain' has incorrect type"):
        dc._get_model_hw_family((("0", fe),))
    with pytest.raises(ValueError, match="not enough values to unpack"):
        dc._get_model_hw_family([("0",)])
    with pytest.raises(ValueError, match="^Unsupported module type: Linear$"):
        dc._get_quant_params(nn.Linear(2, 2))
    with pytest.raises(TypeError):
        dc._get_hw_family()
    with pytest.raises(TypeError):
        dc._get_quant_params(fe, fe)


def test_net_constraints():
    a, b = dc._get_net_constraints("z7v1"), dc._get_net_constraints(family="z7v1")
    assert isinstance(a, z7.NetConstraints) and a.max_total_neurons == 256 and a is not b
    assert isinstance(dc._get_net_constraints("z7v2"), z8.NetConstraints)
    for tag in ("Z7V1", " z7v1", "z7v3"):
        with pytest.raises(ValueError, match=f"^Unsupported hardware family: {tag}$"):
            dc._get_net_constraints(tag)

    class Tag(str):
        pass

    for tag in (None, Tag("z7v1")):
        with pytest.raises(TypeError, match="Argument 'family' has incorrect type"):
            dc._get_net_constraints(tag)


@pytest.mark.parametrize("sizes, expected", [
    ([], (True, True, True)),
    ([64, 128], (True, True, True)),
    ([10], (True, True, True)),
    ([65, 10], (False, False, True)),
    ([10, 65, 10], (False, False, True)),
    ([10, 129], (False, True, False)),
    ([200], (False, True, False)),
])
def test_z7v2_core_layer_limits(sizes, expected):
    got = validate_z8_layer_neuron_limits(layer_sizes=sizes, max_hidden_neurons=64,
                                          max_output_neurons=128)
    assert type(got) is tuple and got == expected and all(type(v) is bool for v in got)


def test_z7v2_core_layer_limits_are_keyword_only():
    with pytest.raises(TypeError):
        validate_z8_layer_neuron_limits([1], 2, 3)
