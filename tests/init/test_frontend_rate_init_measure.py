"""frontend_rate_init's module bindings, the collection of the batches and the measurement
pass."""
import inspect
import pickle

import numpy as np
import pytest
import torch
from torch import nn

import qalixsdk.layers as layers
from qalixsdk.backend.Z7 import consts as z7
from qalixsdk.backend.Z8 import consts as z8
from qalixsdk.init import frontend_rate_init as M

from frontend_rate_support import CountingLoader, StepLayer, pattern, stage


def test_module_bindings():
    names = [k for k in vars(M) if not k.startswith("__")]
    assert names == ["warnings", "torch", "nn", "_Z7QP", "_Z8QP", "_N_ITER", "_module_kind",
                     "_check_no_foreign_siblings", "_module_family", "_net_setup",
                     "_get_frontend_stage", "_collect_batches", "_measure_fr_per_neuron",
                     "frontend_rate_init"]
    assert (M._Z7QP, M._Z8QP, M._N_ITER, M.nn) == (z7.QuantParams, z8.QuantParams, 16, nn)
    signatures = {
        "_check_no_foreign_siblings": "(module, context='frontend_rate_init')",
        "_collect_batches": "(dataloader, n_batches, target_device)",
        "_measure_fr_per_neuron": "(frontend, frontend_lyr, batches)",
        "frontend_rate_init": "(model, dataloader, target_fr=0.2, n_batches=1, epsilon=0.02, "
                              "verbose=True)",
    }
    for name, text in signatures.items():
        assert str(inspect.signature(getattr(M, name))) == text
    assert pickle.loads(pickle.dumps(M.frontend_rate_init)) is M.frontend_rate_init


def test_discovery_under_its_own_context(monkeypatch):
    net = nn.Sequential(nn.Identity(), *stage())
    with pytest.raises(ValueError) as info:
        M._check_no_foreign_siblings(net)
    assert str(info.value) == (
        "frontend_rate_init: '0' (Identity) appears before hw stages in Sequential. Non-hw "
        "modules must not precede hw stages — the dataloader must feed directly into the "
        "first hw stage.")
    inner = stage()
    outer = nn.Sequential(StepLayer(2), nn.Sequential(inner))
    assert M._get_frontend_stage(outer) == (inner[0], inner[1])
    calls = []
    monkeypatch.setattr(layers, "net_setup", lambda obj: calls.append(obj))
    assert M._net_setup(inner) is None and calls == [inner]


class Tagged(nn.Module):
    def __init__(self, tag):
        super().__init__()
        self.hw_family = tag


class Raising(nn.Module):
    @property
    def hw_family(self):
        raise RuntimeError("broken tag")


def test_module_family():
    assert M._module_family(nn.Linear(2, 2)) is None
    assert M._module_family(Tagged("z7v2")) == "z7v2"
    odd = object()
    assert M._module_family(Tagged(odd)) is odd
    with pytest.raises(RuntimeError, match="broken tag"):
        M._module_family(Raising())


X = torch.arange(24).reshape(2, 4, 3)


@pytest.mark.parametrize(
    "items, n_batches, kept, drawn",
    [
        ([(X, 0), (X + 1, 1), (X + 2, 2)], 5, [X, X + 1, X + 2], 3),
        ([(X, 0), (X + 1, 1), (X + 2, 2)], 2, [X, X + 1], 3),  # the third is drawn and dropped
        ([(X, 0), (X + 1, 1)], 2, [X, X + 1], 2),
        ([(X, 0, "a.wav")], 1, [X], 1),
        ([[X.double(), 0]], 1, [X], 1),
        ([X.double()], 1, [X], 1),                              # a bare tensor is taken whole
        ([(X.double(), 0), (X, 1)], 1.5, [X, X], 2),             # compared as numbers
    ],
)
def test_collect_batches(items, n_batches, kept, drawn):
    loader = CountingLoader(items)
    got = M._collect_batches(loader, n_batches, "cpu")
    assert isinstance(got, list) and loader.drawn == drawn
    assert len(got) == len(kept)
    for g, k in zip(got, kept):
        assert g.dtype == torch.float32 and g.device.type == "cpu" and torch.equal(g, k.float())


@pytest.mark.parametrize(
    "items, n_batches, error, text",
    [
        ([], 1, ValueError, "frontend_rate_init: dataloader yielded no batches."),
        ([(X, 0)], 0, ValueError, "frontend_rate_init: dataloader yielded no batches."),
        ([()], 1, IndexError, None),
        ([np.zeros((1, 2, 3))], 1, AttributeError, "float"),
    ],
)
def test_collect_batches_errors(items, n_batches, error, text):
    loader = CountingLoader(items)
    with pytest.raises(error, match=text):
        M._collect_batches(loader, n_batches, "cpu")
    assert loader.drawn == len(items)


def test_collect_batches_converts_before_moving():
    moves = []

    class Input:
        def float(self):
            moves.append("float")
            return self

        def to(self, device):
            moves.append(device)
            return torch.zeros(1)

    M._collect_batches([(Input(), 0)], 1, "meta")
    assert moves == ["float", "meta"]


def test_rate_is_the_plain_average_of_the_tensor_means(monkeypatch):
    """4 items x 10 steps at 0.1 and 1 item x 100 steps at 0.5 give 0.3, not the pooled 0.357."""
    net = stage(n=2)
    net[0].weight.requires_grad_(True)
    calls = []
    monkeypatch.setattr(M, "_net_setup", lambda s: calls.append((list(s), net[1].state)))
    batches = [pattern([0.1, 0.1], 10, B=4), pattern([0.5, 0.5], 100)]
    fr = M._measure_fr_per_neuron(net[0], net[1], batches)
    torch.testing.assert_close(fr, torch.tensor([0.3, 0.3]))
    assert (fr.shape, fr.dtype, fr.device, fr.requires_grad) == ((2,), torch.float32,
                                                                 net[0].weight.device, False)
    assert net[1].state is None and net[1].steps == 110
    # one preparation per collected tensor, of the (frontend, layer) container, before its steps
    assert [c[0] for c in calls] == [[net[0], net[1]]] * 2
    assert calls[0][1] is None and calls[1][1]["step"] == 10


@pytest.mark.parametrize("thr, expected", [(-1.0, 1.0), (float("inf"), 0.0)])
def test_a_layer_that_always_or_never_spikes(thr, expected):
    net = stage(n=4, thr=thr)
    fr = M._measure_fr_per_neuron(net[0], net[1], [torch.rand(2, 7, 4), torch.rand(3, 5, 4)])
    assert torch.equal(fr, torch.full((4,), expected))


def test_the_preparation_runs_net_setup_on_the_stage(monkeypatch):
    seen = []
    monkeypatch.setattr(layers, "net_setup", lambda obj: seen.append(type(obj).__name__))
    net = stage(n=2)
    M._measure_fr_per_neuron(net[0], net[1], [torch.rand(1, 3, 2)] * 3)
    assert seen == ["Sequential"] * 3


def test_empty_batches_give_nan_without_a_step():
    net = stage(n=3)
    net[1].state = "kept"
    fr = M._measure_fr_per_neuron(net[0], net[1], [])
    assert torch.isnan(fr).all() and fr.shape == (3,)
    assert net[1].state is None and net[1].steps == 0


def test_a_failing_pass_keeps_the_state_of_the_last_step():
    net = stage(n=2, error=RuntimeError("step failed"), fail_at=13)
    with pytest.raises(RuntimeError, match="step failed"):
        M._measure_fr_per_neuron(net[0], net[1], [torch.rand(1, 10, 2), torch.rand(1, 10, 2)])
    assert net[1].state["step"] == 13
    assert torch.is_grad_enabled()


class ThreeValues(StepLayer):
    def forward_serial(self, x):
        return x, x, x


@pytest.mark.parametrize(
    "layer, batches, error",
    [
        (StepLayer(2), [torch.rand(3, 2)], IndexError),              # fewer than 3 dims
        (StepLayer(2), [torch.rand(1, 0, 2)], RuntimeError),         # nothing to stack
        (ThreeValues(2), [torch.rand(1, 4, 2)], ValueError),         # not (spikes, membrane)
        (StepLayer(2), [torch.rand(1, 4, 3)], ValueError),           # frontend n != channels
    ],
)
def test_measurement_errors_propagate(layer, batches, error):
    frontend = stage(n=2)[0]
    with pytest.raises(error):
        M._measure_fr_per_neuron(frontend, layer, batches)


def test_a_layer_of_another_size_fails_in_the_sum():
    class Wider(StepLayer):
        def forward_serial(self, x):
            return torch.zeros(x.shape[0], 5), x

    frontend = stage(n=2)[0]
    with pytest.raises(RuntimeError):
        M._measure_fr_per_neuron(frontend, Wider(2), [torch.rand(1, 3, 2)])
