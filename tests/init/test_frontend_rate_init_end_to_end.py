"""Whole initialisations of real Z7v1 and Z7v2 networks that begin with a frontend, on
features of the kit's Mirel filterbank (chirps, tones and noise)."""
import re
import warnings

import numpy as np
import pytest
import torch
from scipy import signal
from torch import nn

from qalixsdk.data import QalixDatagen as D
from qalixsdk.init import frontend_rate_init as M
from qalixsdk.init.fluctuation_init import fluctuation_init
from qalixsdk.layers import (Z7v1Frontend, Z7v1Layer, Z7v1Synapse, Z7v2Frontend, Z7v2Layer,
                             Z7v2Synapse)

FAMILIES = {"z7v1": (Z7v1Frontend, Z7v1Layer, Z7v1Synapse),
            "z7v2": (Z7v2Frontend, Z7v2Layer, Z7v2Synapse)}
SR, N_BANDS = 48000, 16          # every band of the filterbank lies below the Nyquist frequency


def features(n_items, steps, seed):
    """[n_items, steps, 16] filterbank features, one step per 1 ms, of a logarithmic chirp
    across the bands, a tone and noise at random levels per item."""
    rng = np.random.default_rng(seed)
    fb = D.MirelLogFilterbank(D.HW_FREQS["mirel"], sample_rate=SR)
    t = np.arange(steps * SR // 1000) / SR
    items = []
    for _ in range(n_items):
        audio = (rng.uniform(4, 12) * signal.chirp(t, rng.uniform(60, 120), t[-1],
                                                  rng.uniform(15000, 20000), method="logarithmic")
                 + rng.uniform(2, 6) * np.sin(2 * np.pi * rng.uniform(200, 3000) * t)
                 + rng.uniform(0.5, 2) * rng.standard_normal(t.size))
        items.append(fb(audio).T)
    return torch.tensor(np.stack(items), dtype=torch.float32)


@pytest.fixture(scope="module")
def loader():
    return [(features(4, 200, seed), torch.zeros(4)) for seed in (1, 2)]


def warned_neurons(caught):
    return {int(re.search(r"neuron (\d+) ", str(c.message)).group(1)) for c in caught
            if re.search(r"neuron \d+ (cannot reach|did not converge)", str(c.message))}


@pytest.mark.parametrize("family", ["z7v1", "z7v2"])
def test_frontend_and_recurrent_layer_reach_the_target(family, loader, capsys):
    frontend_cls, layer_cls, _ = FAMILIES[family]
    torch.manual_seed(0)
    net = nn.Sequential(frontend_cls(N_BANDS, quantization_bit=5),
                        layer_cls(N_BANDS, 0.02, 1e-3, layer_topology="RC"))
    rec = net[1].recurrent_weights.detach().clone()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        M.frontend_rate_init(net, loader, target_fr=0.15, n_batches=2, epsilon=0.02)
    out = capsys.readouterr().out.splitlines()
    assert out[0].endswith(f"n_filters=16  [{family.upper()}]") and len(out) == 16 + 3
    assert out[1] == "  neuron | w         fr(cont)  fr(quant)"
    assert (net[1].layer_topology, net[1].state, net[0].quantization_bit) == ("RC", None, 5)
    assert torch.equal(net[1].recurrent_weights, rec)
    w_max = net[0].qp.w_max
    w = net[0].weight.detach()
    assert ((w > 0) & (w < w_max)).all()

    # every neuron's feed-forward rate on the same batches, measured again
    batches = M._collect_batches(loader, 2, "cpu")
    net[1].layer_topology = "FF"
    net[0].quantization_bit = None
    fr = M._measure_fr_per_neuron(net[0], net[1], batches)
    ok = (fr - 0.15).abs() <= 0.02
    assert set(torch.nonzero(~ok).flatten().tolist()) <= warned_neurons(caught)
    assert ok.sum() >= 12                      # the features drive most bands to the target


@pytest.mark.parametrize("family", ["z7v1", "z7v2"])
def test_fluctuation_init_runs_the_frontend_and_leaves_its_gains(family, loader):
    frontend_cls, layer_cls, synapse_cls = FAMILIES[family]
    torch.manual_seed(1)
    net = nn.Sequential(frontend_cls(N_BANDS), layer_cls(N_BANDS, 0.02, 1e-3),
                        synapse_cls(N_BANDS, 8), layer_cls(8, 0.02, 1e-3))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        M.frontend_rate_init(net, loader, verbose=False)
    gains = net[0].weight.detach().clone()
    syn = net[2].weight.detach().clone()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fluctuation_init(net, loader, verbose=False)
    assert torch.equal(net[0].weight, gains)
    assert not torch.equal(net[2].weight, syn)
