"""Small Z7v1/Z7v2 networks for the deployability and power tests, and a reader of the
deployability report."""
import torch
from torch import nn

from qalixsdk.layers import (Z7v1Frontend, Z7v1Layer, Z7v1Synapse, Z7v2Frontend, Z7v2Layer,
                             Z7v2Synapse)

CLASSES = {
    "z7v1": (Z7v1Frontend, Z7v1Layer, Z7v1Synapse),
    "z7v2": (Z7v2Frontend, Z7v2Layer, Z7v2Synapse),
}


def fill_(param, value):
    with torch.no_grad():
        param.fill_(value)
    return param


def frontend(family="z7v1", drop=(), **attrs):
    """A frontend of attrs["n"] filters (4 unless that is a positive int); then `attrs` are
    set and the attributes named in `drop` removed."""
    n = attrs.get("n")
    fe = CLASSES[family][0](n if type(n) is int and n > 0 else 4)
    for name, value in attrs.items():
        setattr(fe, name, value)
    for name in drop:
        delattr(fe, name)
    return fe


def layer(family, n, rc=False, value=0.5):
    lay = CLASSES[family][1](n, 0.01, 1e-3, layer_topology="RC" if rc else "FF")
    if rc:
        fill_(lay.recurrent_weights, value)
    return lay


def synapse(family, n_in, n_out, value=0.5):
    syn = CLASSES[family][2](n_in, n_out)
    fill_(syn.weight, value)
    return syn


def sequential(family, sizes, n_inputs=16, with_frontend=True):
    """[frontend,] layer, synapse, layer, ...: the layers have `sizes` neurons, every weight
    is 0.5 (in range, one sign per block)."""
    mods = [frontend(family, n=n_inputs)] if with_frontend else []
    for i, n in enumerate(sizes):
        if i:
            mods.append(synapse(family, sizes[i - 1], n))
        mods.append(layer(family, n))
    return nn.Sequential(*mods)


PASS, FAIL = "[PASS \u2705] ", "[FAIL \u274c] "


def verdicts(text):
    """label -> verdict of the report lines of a printed report."""
    out = {}
    for line in text.splitlines():
        if line.startswith(PASS) or line.startswith(FAIL):
            out[line[len(PASS):]] = line.startswith(PASS)
    return out


def lif(n):
    """A LIF layer: a spiking layer of no hardware family."""
    from qalixsdk.layers import LIFLayer
    return LIFLayer(n, 0.01, 1.0, "subtraction", 1e-3)
