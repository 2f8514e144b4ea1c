"""Whole initialisations of real Z7v1 and Z7v2 networks that begin with a frontend, on
filterbank-like features: band envelopes of chirps, tones and noise."""
import re
import warnings

import numpy as np
import pytest
import torch
from scipy import signal
from torch import nn

from qalixsdk.init import frontend_rate_init as M
from qalixsdk.init.fluctuation_init import fluctuation_init
from qalixsdk.layers import (Z7v1Frontend, Z7v1Layer, Z7v1Synapse, Z7v2Frontend, Z7v2Layer,
                             Z7v2Synapse)

FAMILIES = {"z7v1": (Z7v1Frontend, Z7v1Layer, Z7v1Synapse),
            "z7v2": (Z7v2Frontend, Z7v2Layer, Z7v2Synapse)}
SR, HOP, N_BANDS = 16000, 16, 16


def features(n_items, steps, seed):
    """[n_items, steps, 16]: log envelopes of 16 resonator bands (log-spaced 150 Hz - 6 kHz),
    one step per 1 ms, of a chirp, a tone and noise at random levels per item."""
    rng = np.random.default_rng(seed)
    t = np.arange(steps * HOP) / SR
    centres = np.geomspace(150, 6000, N_BANDS)
    sos = [signal.tf2sos(*signal.iirpeak(f, Q=4, fs=SR)) for f in centres]
    items = []
    for _ in range(n_items):
        f0, f1 = rng.uniform(100, 400), rng.uniform(2000, 7000)
        audio = (rng.uniform(0.2, 1) * signal.chirp(t, f0, t[-1], f1, method="logarithmic")
                 + rng.uniform(0.1, 0.5) * np.sin(2 * np.pi * rng.uniform(200, 3000) * t)
                 + rng.uniform(0.02, 0.2) * rng.standard_normal(t.size))
        bands = [np.abs(signal.sosfilt(s, audio)).reshape(steps, HOP).mean(1) for s in sos]
        items.append(np.log1p(20 * np.stack(bands, 1)))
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
