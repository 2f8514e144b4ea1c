"""Input and frontend rates, partial forward passes and the dead-neuron count."""
import pytest
import torch
from torch import nn

import qalixsdk.init.fluctuation_init as fi
from fluct_support import (CountingLoader, Net, ToyFrontend, ToyLayer, ToySynapse, spikes_input,
                        two_stage, with_temporaries)

DT = 0.004


def frontend_net(topology="RC", fail_at=None):
    fe, fe_lyr = ToyFrontend(3, gain=0.5, fail_at=fail_at), ToyLayer(3, topology)
    model = Net(fe=fe, fe_lyr=fe_lyr, syn=ToySynapse(3, 2), lyr=ToyLayer(2))
    return with_temporaries(model, (fe, fe_lyr)), fe, fe_lyr


# ---------------------------------------------------------------- input moments

@pytest.mark.parametrize("n_batches, used, drawn", [(1, 1, 2), (2, 2, 3), (5, 3, 3), (4.5, 3, 3)])
def test_moments_draw_n_batches_plus_one(n_batches, used, drawn):
    batches = [torch.full((2, 3, 4), float(i + 1)) for i in range(3)]
    loader = CountingLoader([(x, 0) for x in batches])
    nu_mean, nu_var = fi._estimate_moments(loader, DT, n_batches)
    assert loader.drawn == drawn
    assert nu_mean == pytest.approx(sum(range(1, used + 1)) / used / DT)
    assert nu_var == pytest.approx(sum(c * c for c in range(1, used + 1)) / used / DT)


@pytest.mark.parametrize("c", [0.25, 0.5, 3.0])
def test_moments_of_a_constant(c):
    nu_mean, nu_var = fi._estimate_moments([[torch.full((4, 5, 2), c)]], DT, 1)
    assert (nu_mean, nu_var) == (c / DT, c * c / DT)


def test_moments_weigh_batches_equally_and_spikes_give_equal_moments():
    a, b = torch.zeros(8, 4, 1), torch.zeros(2, 4, 1)
    a[:2], b[:1] = 1.0, 1.0                                  # means 0.25 and 0.5
    nu_mean, nu_var = fi._estimate_moments([(a,), (b,)], DT, 2)
    assert nu_mean == nu_var == pytest.approx(0.375 / DT)
    # element 0 of every item: an int tensor is converted to float32 first
    x = torch.randint(0, 2, (3, 7, 5))
    assert fi._estimate_moments([(x, "y", "f.wav")], 0.5, 1) == \
        (x.float().mean().item() / 0.5, x.float().mean().item() / 0.5)
    # a bare tensor item gives its own element 0 (the first sample), unlike the passes
    assert fi._estimate_moments([x], 0.5, 1)[0] == x[0].float().mean().item() / 0.5


def test_moments_empty_loader():
    with pytest.raises(ValueError, match="^dataloader yielded no batches — cannot estimate ν.$"):
        fi._estimate_moments([], DT, 1)


# ---------------------------------------------------------------- frontend rate

def test_frontend_rate(setups):
    model, fe, fe_lyr = frontend_net()
    xs = [spikes_input(2, 30, 3, p=0.6, seed=s) for s in range(3)]
    loader = CountingLoader([(x, 0) for x in xs])
    nu = fi._estimate_frontend_nu("anything", fe, fe_lyr, loader, DT, 2)
    assert loader.drawn == 3 and len(setups) == 2
    assert all(type(s) is nn.Sequential and list(s) == [fe, fe_lyr] for s in setups)
    ref = []
    for x in xs[:2]:
        lyr = ToyLayer(3)
        ref.append(torch.stack([lyr.forward_serial(x[:, t] * 0.5)[0] for t in range(30)], 1)
                   .mean().item())
    assert nu == ((ref[0] + ref[1]) / 2 / DT,) * 2
    assert set(fe_lyr.seen_topologies) == {"FF"}
    assert fe_lyr.layer_topology == "RC" and fe_lyr.state is None
    assert fe.weight.tolist() == [0.5] * 3


def test_frontend_rate_empty_loader_restores_the_layer():
    model, fe, fe_lyr = frontend_net()
    fe_lyr.state = {"mem": 1}
    with pytest.raises(ValueError, match="^dataloader yielded no batches.$"):
        fi._estimate_frontend_nu(model, fe, fe_lyr, [], DT, 1)
    assert fe_lyr.layer_topology == "RC" and fe_lyr.state is None


def test_frontend_rate_error_restores_the_layer():
    model, fe, fe_lyr = frontend_net(fail_at=5)
    with pytest.raises(RuntimeError, match="frontend failed"):
        fi._estimate_frontend_nu(model, fe, fe_lyr, [[spikes_input(1, 10, 3)]], DT, 1)
    assert fe_lyr.layer_topology == "RC" and fe_lyr.state is None


# ---------------------------------------------------------------- partial forward

def test_partial_forward_selects_stages(setups):
    model = with_temporaries(two_stage())
    model.train()
    x = spikes_input(2, 12, 4, p=0.7)
    for k, n in [(0, 3), (1, 2), (7, 2)]:
        setups.clear()
        out = fi._partial_forward(model, x, k)
        assert out.shape == (2, 12, n) and len(setups) == 1 and not model.training
    # the reference: the same stages by hand on a prepared copy
    for m in (model.syn1, model.lyr1, model.syn2, model.lyr2):
        getattr(m, "reset", lambda: None)()
        m.build_Q()
    h = torch.stack([model.lyr1.forward_serial(model.syn1(x[:, t]))[0] for t in range(12)], 1)
    ref = torch.stack([model.lyr2.forward_serial(model.syn2(h[:, t]))[0] for t in range(12)], 1)
    assert torch.equal(fi._partial_forward(model, x, 1), ref)


def test_partial_forward_keeps_dense_recurrence_and_runs_the_frontend_feed_forward():
    model, fe, fe_lyr = frontend_net(topology="rc")
    model.lyr.layer_topology = "RC"
    model.lyr.recurrent_weights = nn.Parameter(torch.full((2, 2), 0.05))
    fi._partial_forward(model, spikes_input(1, 5, 3), 0)
    assert set(fe_lyr.seen_topologies) == {"FF"} and fe_lyr.layer_topology == "rc"
    assert fe_lyr.state is None
    assert set(model.lyr.seen_topologies) == {"RC"} and model.lyr.state is not None


def test_partial_forward_frontend_error_restores_the_layer():
    model, fe, fe_lyr = frontend_net(fail_at=3)
    with pytest.raises(RuntimeError, match="frontend failed"):
        fi._partial_forward(model, spikes_input(1, 5, 3), 0)
    assert fe_lyr.layer_topology == "RC" and fe_lyr.state is None


def test_partial_forward_without_frontend_attribute_or_parameters():
    class Bare(ToySynapse):
        def __init__(self):
            super().__init__(2, 2)
            del self.weight
            self.register_buffer("w", torch.eye(2))

        def build_Q(self):
            self.Q_syn = self.w

    model = Net(s=Bare(), l=ToyLayer(2))
    model._fluct_pairs = fi._get_layer_pairs(model)          # no _fluct_frontend at all
    assert fi._model_device(model) == torch.device("cpu")
    assert fi._partial_forward(model, torch.ones(1, 3, 2), 0).shape == (1, 3, 2)


def test_partial_forward_moves_the_input_to_the_model_device(monkeypatch):
    model = with_temporaries(two_stage())
    assert fi._model_device(model) == torch.device("cpu")
    moved, seen = [], []
    # whatever _model_device returns is handed to x.to(); a dtype shows it cheaply
    monkeypatch.setattr(fi, "_model_device", lambda m: moved.append(m) or torch.float64)
    monkeypatch.setattr(ToySynapse, "forward", lambda self, x: seen.append(x.dtype) or x[:, :3])
    fi._partial_forward(model, spikes_input(1, 2, 4), 0)
    assert moved == [model] and seen == [torch.float64] * 2


# ---------------------------------------------------------------- output rate

@pytest.mark.parametrize("items", ["tuples", "bare"])
def test_output_rate(items, setups):
    model = with_temporaries(two_stage())
    xs = [spikes_input(b, 20, 4, p=0.8, seed=b) for b in (3, 1, 2, 5, 4)]
    loader = CountingLoader(xs if items == "bare" else [(x, 1) for x in xs])
    nu = fi._estimate_output_nu(model, loader, 0, 2, DT)
    assert loader.drawn == 3 and len(setups) == 2
    means = [fi._partial_forward(model, x, 0).mean().item() for x in xs[:2]]
    assert nu == (means[0] + means[1]) / 2 / DT       # every batch weighs the same


def test_output_rate_reads_the_partial_forward_of_the_module(monkeypatch):
    calls = []

    def fake(model, x, up_to_k):
        calls.append((x.dtype, up_to_k))
        return torch.full((1, 4, 2), 0.25, dtype=torch.float64)

    monkeypatch.setattr(fi, "_partial_forward", fake)
    assert fi._estimate_output_nu(None, [torch.ones(1, 4, 3, dtype=torch.int64)], 1, 1, 0.5) == 0.5
    assert calls == [(torch.float32, 1)]


def test_output_rate_empty_loader():
    with pytest.raises(ValueError, match="^dataloader yielded no batches.$"):
        fi._estimate_output_nu(with_temporaries(two_stage()), [], 0, 1, DT)


# ---------------------------------------------------------------- dead neurons

def dead_net():
    """Input passes straight to the layer; a neuron spikes when its input is 1."""
    model = Net(s=ToySynapse(3, 3, torch.eye(3)), l=ToyLayer(3, beta=0.0, vt=0.5))
    return with_temporaries(model)


def test_dead_count_threshold_and_preparations(setups):
    x = torch.zeros(1, 1000, 3)
    x[0, 17, 0] = 1.0                 # neuron 0: probability exactly 0.001, not dead
    x[0, ::2, 2] = 1.0                # neuron 2 spikes often; neuron 1 never
    model = dead_net()
    model.train()
    loader = CountingLoader([(x,)] * 6)
    assert fi._count_dead(model, loader, 0, 4) == 1
    assert loader.drawn == 5 and len(setups) == 1 + 4 and not model.training


def test_dead_count_averages_over_batches():
    on, off = torch.zeros(1, 10, 3), torch.zeros(1, 10, 3)
    on[0, :, :2] = 1.0
    assert fi._count_dead(dead_net(), [on, off], 0, 2) == 1
    assert type(fi._count_dead(dead_net(), [off], 0, 1)) is int


def test_dead_count_of_no_batch_is_an_error():
    with pytest.raises(ValueError, match="^dataloader yielded no batches.$"):
        fi._count_dead(dead_net(), CountingLoader([]), 0, 4)


def test_dead_count_errors():
    with pytest.raises(IndexError):
        fi._count_dead(dead_net(), [torch.zeros(1, 2, 3)], 3, 1)
    with pytest.raises(AttributeError):
        fi._count_dead(Net(s=ToySynapse(1, 1), l=ToyLayer(1)), [torch.zeros(1, 2, 1)], 0, 1)


def test_layer_returning_three_values():
    class PL(ToyLayer):
        def forward_serial(self, x):
            return (*super().forward_serial(x), x)

    model = with_temporaries(Net(s=ToySynapse(2, 2), l=PL(2)))
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        fi._partial_forward(model, torch.ones(1, 2, 2), 0)
