"""Whole initialisations of real Z7v1 and Z7v2 networks on the CPU."""
import re
import warnings

import pytest
import torch
from torch import nn

from qalixsdk.init.fluctuation_init import fluctuation_init
from qalixsdk.layers import Z7v1Layer, Z7v1Synapse, Z7v2Layer, Z7v2Synapse

FAMILIES = {"z7v1": (Z7v1Synapse, Z7v1Layer), "z7v2": (Z7v2Synapse, Z7v2Layer)}


class Net(nn.Module):
    """16 inputs -> 32 (feed-forward) -> 10 (recurrent)."""

    def __init__(self, family):
        super().__init__()
        syn, lyr = FAMILIES[family]
        self.syn1 = syn(16, 32)
        self.lyr1 = lyr(32, 0.01, 1e-3)
        self.syn2 = syn(32, 10)
        self.lyr2 = lyr(10, 0.01, 1e-3, layer_topology="RC")

    def forward(self, x):
        raise AssertionError("the initialisation runs the one-step path only")


@pytest.fixture
def spike_loader():
    g = torch.Generator().manual_seed(3)
    return [((torch.rand(4, 25, 16, generator=g) < 0.2).float(), torch.zeros(4))
            for _ in range(4)]


@pytest.mark.parametrize("family", ["z7v1", "z7v2"])
@pytest.mark.parametrize("alpha", [1, 0.5])
def test_initialises_a_network(family, alpha, spike_loader, capsys):
    torch.manual_seed(0)
    model = Net(family)
    ff = [model.syn1.weight.detach().clone(), model.syn2.weight.detach().clone()]
    rc = model.lyr2.recurrent_weights.detach().clone()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")      # dead neurons or range notes may come and go
        assert fluctuation_init(model, spike_loader, 2.0, alpha) is None
    assert not model.training
    assert not hasattr(model, "_fluct_pairs") and not hasattr(model, "_fluct_frontend")
    out = capsys.readouterr().out.splitlines()
    assert out[0] == (f"[fluctuation_init] ξ=2.0  α={alpha}  dt=1.0ms  (stacked, adaptive µ)  "
                      f"[{family.upper()}]")
    assert re.fullmatch(r"  Input → ν_mean=(\d+\.\d)Hz  ν_var=\1Hz  ratio=1\.0x", out[1])
    assert re.fullmatch(r"  Layer 1 \| ν_in=\d+\.\dHz  µ_W=\d\.\d{4}  σ_FF=\d\.\d{4}  "
                        r"µ_U=\d\.\d{3}", out[2])
    assert re.fullmatch(r"           → nu_2 = \d+\.\d Hz", out[3])
    assert re.fullmatch(r"  Layer 2 \| ν_in=\d+\.\dHz  µ_W=\d\.\d{4}  σ_FF=\d\.\d{4}  "
                        r"σ_RC=\d\.\d{4}  µ_U=\d\.\d{3}", out[4])
    assert out[5:] == ["[fluctuation_init] done."]
    for before, syn in zip(ff, (model.syn1, model.syn2)):
        assert not torch.equal(syn.weight.data, before)
        assert syn.weight.data.mean() > 0          # a positive searched mean
    assert torch.equal(model.lyr2.recurrent_weights.data, rc) == (alpha == 1)
    # the network runs its one-step path on the new weights
    assert model.lyr2.state is not None and model.lyr2.layer_topology == "RC"
