"""frontend_rate_init on a frontend feeding small tagged test layers: arguments and their
order, the search and its end gains, warnings, the table, the passes, what is set back, and
the failure path."""
import inspect
import re
import warnings
from types import SimpleNamespace

import pytest
import torch
from torch import nn

from qalixsdk.backend.quantization import FakeQuantize
from qalixsdk.init import frontend_rate_init as M
from qalixsdk.init.frontend_rate_init import frontend_rate_init

from frontend_rate_support import FRONTENDS, W_MAX, StepLayer, pattern, stage, transfer

HEADER = "[frontend_rate_init] target_fr=20.0%  n_batches=1  epsilon=2.0%  n_filters={n}  [{F}]"


def line_of(fn):
    """The line of the first call of frontend_rate_init in fn's source."""
    lines, start = inspect.getsourcelines(fn)
    return start + next(i for i, l in enumerate(lines) if "frontend_rate_init(" in l)


@pytest.fixture
def passes(monkeypatch):
    """Records, per measurement pass: the frontend's quantization_bit, the layer's topology
    and the gains."""
    seen = []
    real = M._measure_fr_per_neuron

    def recording(frontend, layer, batches):
        seen.append((frontend.quantization_bit, layer.layer_topology,
                     frontend.weight.detach().clone()))
        return real(frontend, layer, batches)

    monkeypatch.setattr(M, "_measure_fr_per_neuron", recording)
    return seen


# ---------------------------------------------------------------- arguments and their order

@pytest.mark.parametrize("family", ["z7v1", "z7v2"])
def test_header_with_defaults(family, capsys):
    net = stage(family, n=16, thr=-1.0)
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("always")
        assert frontend_rate_init(net, [pattern([0.5] * 16, 10)]) is None
    out = capsys.readouterr().out.splitlines()
    assert out[0] == HEADER.format(n=16, F=family.upper())
    assert out[1] == "  neuron | w         fr(cont)" and out[-1] == "[frontend_rate_init] done."
    assert len(out) == 16 + 3


def sibling_model():
    return nn.Sequential(nn.Identity(), *stage())


SIBLING = ("frontend_rate_init: '0' (Identity) appears before hw stages in Sequential. Non-hw "
           "modules must not precede hw stages — the dataloader must feed directly into the "
           "first hw stage.")
NO_STAGE = ("frontend_rate_init: no (Z7v1/Z7v2Frontend, Z7v1Layer/Z7v2Layer) stage found. Pass a "
            "model that contains a frontend followed immediately by a layer, or set a "
            "model.frontend_stage = (frontend, layer) attribute.")


def target_error(v):
    return (f"frontend_rate_init: target_fr must be in (0, 1) (got {v}). A target of 0 or 1 is "
            "not achievable.")


class Untagged(nn.Module):
    hw_module_kind = "frontend"

    def __init__(self, tag=None):
        super().__init__()
        if tag is not None:
            self.hw_family = tag


def unsupported(tag):
    return nn.Sequential(Untagged(tag), StepLayer(2))


@pytest.mark.parametrize(
    "model, kwargs, error, text",
    [
        (sibling_model, {"target_fr": 0.0}, ValueError, SIBLING),       # sibling rule first
        (stage, {"target_fr": 0.0}, ValueError, target_error("0.0")),
        (stage, {"target_fr": 1}, ValueError, target_error("1")),
        (stage, {"target_fr": float("nan")}, ValueError, target_error("nan")),
        (stage, {"target_fr": 1.5, "n_batches": 0}, ValueError, target_error("1.5")),
        (stage, {"n_batches": 0, "epsilon": 0}, ValueError,
         "frontend_rate_init: n_batches must be >= 1 (got 0)."),
        (stage, {"epsilon": 0}, ValueError, "frontend_rate_init: epsilon must be > 0 (got 0)."),
        (stage, {"n_batches": float("nan")}, ValueError, "frontend_rate_init: n_batches must be >= 1 (got nan)."),
        (stage, {"epsilon": float("nan")}, ValueError, "frontend_rate_init: epsilon must be > 0 (got nan)."),
        (lambda: nn.Sequential(StepLayer(2)), {"epsilon": -1}, ValueError,  # arguments first
         "frontend_rate_init: epsilon must be > 0 (got -1)."),
        (lambda: nn.Sequential(StepLayer(2)), {}, ValueError, NO_STAGE),
        (lambda: unsupported(None), {}, TypeError,
         "frontend_rate_init: unsupported frontend type Untagged. Expected a frontend module "
         "tagged with hw_family='z7v1' or 'z7v2'."),
        (lambda: unsupported("z8"), {}, TypeError, "unsupported frontend type Untagged."),
        (stage, {"target_fr": "0.2"}, TypeError, "not supported between instances"),
    ],
)
def test_errors_and_their_order(model, kwargs, error, text, capsys):
    with pytest.raises(error) as info:
        frontend_rate_init(model(), [pattern([0.5, 0.5, 0.5], 4)], **kwargs)
    assert text in str(info.value)
    assert capsys.readouterr().out == ""


def test_a_declared_stage_that_is_not_a_pair():
    net = stage()
    net.frontend_stage = (net[0],)
    with pytest.raises(ValueError, match="not enough values to unpack"):
        frontend_rate_init(net, [pattern([0.5] * 3, 4)])


def test_empty_loader_leaves_the_model_unchanged(capsys):
    net = stage(topology="RC")
    net[0].quantization_bit = 4
    net[1].state = "kept"
    before = net[0].weight.detach().clone()
    with pytest.raises(ValueError, match=r"^frontend_rate_init: dataloader yielded no batches\.$"):
        frontend_rate_init(net, [])
    assert torch.equal(net[0].weight, before) and net[0].quantization_bit == 4
    assert (net[1].layer_topology, net[1].state, net[1].steps) == ("RC", "kept", 0)
    assert capsys.readouterr().out == HEADER.format(n=3, F="Z7V1") + "\n"


@pytest.mark.parametrize("batches, text", [
    ([torch.zeros(0, 8, 3)], "batch 0 holds no samples (input shape (0, 8, 3))"),
    ([pattern([0.5] * 3, 8), torch.zeros(2, 0, 3)], "batch 1 holds no samples (input shape (2, 0, 3))"),
])
def test_batches_without_samples_leave_the_model_unchanged(batches, text):
    net = stage(topology="RC")
    before = net[0].weight.detach().clone()
    with pytest.raises(ValueError) as info:
        frontend_rate_init(net, batches, n_batches=2, verbose=False)
    assert str(info.value) == (f"frontend_rate_init: {text}; every batch needs at least one sample "
                               "and one time step.")
    assert torch.equal(net[0].weight, before) and net[1].layer_topology == "RC"


# ---------------------------------------------------------------- the search

@pytest.mark.parametrize("family", ["z7v1", "z7v2"])
def test_end_gains_and_equality_counts_as_reached(family):
    """Neuron 0 always spikes, neuron 1 never, neuron 2 spikes in exactly a quarter of the
    steps at every gain: with target_fr = 0.25 it reaches the target at every midpoint."""
    w_max = W_MAX[family]
    net = stage(family, n=3)
    net[1].thr = torch.tensor([-1.0, float("inf"), 1e-9])
    weight = net[0].weight
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("always")
        frontend_rate_init(net, [pattern([0.5, 0.5, 0.25], 100)], target_fr=0.25, verbose=False)
    low = torch.tensor(w_max, dtype=torch.float32) / 131072
    assert net[0].weight is weight and weight.dtype == torch.float32 and weight.requires_grad
    assert weight[0] == low and weight[2] == low
    torch.testing.assert_close(weight[1], torch.tensor(131071 * w_max / 131072), rtol=1e-6, atol=0)


def test_each_neuron_ends_at_its_own_bisection():
    """Inputs spread over (0, 1): the rate rises smoothly with the gain; every neuron ends
    where the reference rate of the gains crosses the target."""
    torch.manual_seed(0)
    x = torch.rand(4, 250, 5)
    thr = torch.tensor([2.0, 4.0, 6.0, 8.0, 10.0])
    net = stage(n=5)
    net[1].thr = thr
    frontend_rate_init(net, [(x, None)], target_fr=0.3, epsilon=0.01, verbose=False)
    w = net[0].weight.detach()
    step = W_MAX["z7v1"] / 65536

    def rate(g):
        return (x * transfer("z7v1", g) > thr).float().mean(dim=(0, 1))

    assert (rate(w - step) < 0.3).all() and (rate(w + step) >= 0.3).all()
    assert ((rate(w) - 0.3).abs() <= 0.01).all()
    assert (w.diff() > 0).all()                      # higher thresholds need more gain


def test_warnings_at_the_callers_line():
    """Neuron 0 converges to a jump of its rate (0 below, 1 above) and misses epsilon;
    neuron 1 reaches 19 % at most (cannot reach, yet within epsilon: no second warning);
    neuron 2 never spikes."""
    net = stage(n=3)
    net[1].thr = torch.tensor([5.0, 1e-9, 1e-9])
    x = pattern([1.0, 0.19, 0.0], 100)

    def call():
        frontend_rate_init(net, [x], verbose=False)

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call()
    w = net[0].weight.detach()
    final0 = float(transfer("z7v1", w[0]) > 5.0)
    assert [str(c.message) for c in caught] == [
        "frontend_rate_init: neuron 0 did not converge within epsilon=2.0% (target=20.0%, "
        f"final={final0:.1%}). Try increasing n_batches (current: 1) for a more stable "
        "firing-rate estimate.",
        "frontend_rate_init: neuron 1 cannot reach target_fr=20.0% even at w_max=0.9 (best "
        "achievable: 19.0%). Consider a higher input amplitude or a lower target_fr.",
        "frontend_rate_init: neuron 2 cannot reach target_fr=20.0% even at w_max=0.9 (best "
        "achievable: 0.0%). Consider a higher input amplitude or a lower target_fr.",
    ]
    assert all(c.category is UserWarning for c in caught)
    assert {(c.filename, c.lineno) for c in caught} == {(__file__, line_of(call))}


def test_range_warning(monkeypatch):
    monkeypatch.setattr(M, "_Z7QP", lambda: SimpleNamespace(w_min=0.5, w_max=0.9))
    net = stage(n=4, thr=-1.0)                    # every gain ends at w_max / 131072

    def call():
        frontend_rate_init(net, [pattern([0.5] * 4, 10)], verbose=False)

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call()
    assert str(caught[-1].message) == (
        "frontend_rate_init: 4/4 frontend weights are outside the hardware range [0.5, 0.9] "
        "(actual range [0.000, 0.000]). These weights will be clipped or saturate on hardware.")
    assert (caught[-1].filename, caught[-1].lineno) == (__file__, line_of(call))


def test_table_with_the_quantized_column(capsys):
    net = stage(n=3, topology="RC")
    net[1].thr = torch.tensor([5.0, 1e-9, 1e-9])
    net[0].quantization_bit = 3
    x = pattern([1.0, 0.19, 0.0], 100)
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("always")
        frontend_rate_init(net, [x])
    w = net[0].weight.detach()
    fr = (x * transfer("z7v1", w) > net[1].thr).float().mean(dim=(0, 1))
    q = FakeQuantize(bits=3, quant_params=net[0].qp).eval()(w)
    fq = (x * transfer("z7v1", q) > net[1].thr).float().mean(dim=(0, 1))
    out = capsys.readouterr().out.splitlines()
    assert out[1:] == [
        "  neuron | w         fr(cont)  fr(quant)",
        f"  neuron  0 | w={w[0]:.4f}  fr={fr[0]:.3f}  →{fq[0]:.3f}  [WARN]",
        f"  neuron  1 | w=0.9000  fr=0.190  →{fq[1]:.3f}  [OK  ]",
        f"  neuron  2 | w=0.9000  fr=0.000  →{fq[2]:.3f}  [WARN]",
        "[frontend_rate_init] done.",
    ]
    assert fq[1] == pytest.approx(0.19) and fq[2] == 0.0


def test_rows_of_index_100_and_more(capsys):
    net = stage(n=101, thr=float("inf"))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        frontend_rate_init(net, [pattern([0.5] * 101, 4)])
    out = capsys.readouterr().out.splitlines()
    assert out[2] == "  neuron  0 | w=0.9000  fr=0.000  [WARN]"
    assert out[102] == "  neuron 100 | w=0.9000  fr=0.000  [WARN]"
    assert len(caught) == 101


def test_verbose_false_prints_nothing_and_still_warns(capsys):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        frontend_rate_init(stage(n=2, thr=float("inf")), [pattern([0.5] * 2, 4)], verbose=0)
    assert capsys.readouterr().out == "" and len(caught) == 2


# ---------------------------------------------------------------- passes and settings

@pytest.mark.parametrize("bits, n_iter, count", [(None, None, 18), (3, None, 19), (None, 3, 5),
                                                 (2, 0, 3)])
def test_passes_and_the_settings_they_see(passes, monkeypatch, bits, n_iter, count):
    if n_iter is not None:
        monkeypatch.setattr(M, "_N_ITER", n_iter)
    net = stage(n=3, topology="RC")
    net[0].quantization_bit = bits
    net[1].thr = torch.tensor([-1.0, float("inf"), 1e-9])
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("always")
        frontend_rate_init(net, [pattern([0.5, 0.5, 0.25], 8)], verbose=False)
    assert len(passes) == count
    searched = count - (bits is not None)
    assert [p[:2] for p in passes[:searched]] == [(None, "FF")] * searched
    assert all(t == "FF" for t in net[1].topologies[: searched * 8])
    if bits is not None:
        assert passes[-1][:2] == (bits, "RC")
        assert torch.equal(passes[-1][2], net[0].weight.detach())
    assert torch.equal(passes[0][2], torch.full((3,), 0.9))
    if searched > 2:
        assert torch.equal(passes[1][2], torch.full((3,), 0.45))
    assert torch.equal(passes[searched - 1][2], net[0].weight.detach())
    assert (net[0].quantization_bit, net[1].layer_topology, net[1].state) == (bits, "RC", None)


def test_a_frontend_without_quantization_bit_ends_with_none(passes):
    class Bare(nn.Module):
        hw_module_kind, hw_family, n, target_device = "frontend", "z7v2", 2, "cpu"

        def __init__(self):
            super().__init__()
            self.weight = nn.Parameter(torch.zeros(2))

        def forward(self, x):
            return x * self.weight

    net = nn.Sequential(Bare(), StepLayer(2, thr=-1.0))
    with pytest.warns(UserWarning, match="did not converge"):
        frontend_rate_init(net, [pattern([0.5, 0.5], 4)], verbose=False)
    assert net[0].quantization_bit is None and len(passes) == 18
    assert torch.equal(net[0].weight.detach(), torch.full((2,), 1.0 / 131072))


def test_a_declared_stage_and_a_second_call_starting_afresh(passes):
    class Net(nn.Module):
        def __init__(self):
            super().__init__()
            self.frontend, self.layer = stage(n=2, thr=-1.0)
            self.frontend_stage = [self.frontend, self.layer]

    net = Net()
    for _ in range(2):
        with pytest.warns(UserWarning, match="did not converge"):
            frontend_rate_init(net, [pattern([0.5, 0.5], 4)], verbose=False)
    assert torch.equal(passes[18][2], torch.full((2,), 0.9))
    assert torch.equal(passes[17][2], passes[35][2])


# ---------------------------------------------------------------- the failure path

class Stop(Exception):
    pass


def failing_pass(monkeypatch, at):
    real, calls = M._measure_fr_per_neuron, []
    error = Stop("pass failed")

    def measure(frontend, layer, batches):
        calls.append(1)
        if len(calls) == at:
            raise error
        return real(frontend, layer, batches)

    monkeypatch.setattr(M, "_measure_fr_per_neuron", measure)
    return error


@pytest.mark.parametrize("at", [1, 5, 18])
def test_a_failing_pass_sets_everything_back(monkeypatch, capsys, at):
    error = failing_pass(monkeypatch, at)
    net = stage(n=3, topology="Rc", thr=torch.tensor([-1.0, float("inf"), 1e-9]))
    net[0].quantization_bit = 4
    net[0].weight.data.copy_(torch.tensor([0.1, 0.2, 0.3]))
    weight = net[0].weight
    net[1].state = "before"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(Stop) as info:
            frontend_rate_init(net, [pattern([0.5, 0.5, 0.25], 8)])
    assert info.value is error
    assert net[0].weight is weight and torch.equal(weight, torch.tensor([0.1, 0.2, 0.3]))
    assert (net[0].quantization_bit, net[1].layer_topology, net[1].state) == (4, "Rc", None)
    assert caught == [] and capsys.readouterr().out == HEADER.format(n=3, F="Z7V1") + "\n"


@pytest.mark.parametrize(
    "error, batch",
    [(KeyboardInterrupt(), pattern([0.5] * 3, 8)),          # an interrupt inside a layer step
     (None, torch.rand(2, 3))],                              # a wrong input shape
)
def test_an_interrupt_or_a_bad_input_sets_everything_back(error, batch):
    net = stage(n=3, topology="RC", error=error, fail_at=50)
    before = net[0].weight.detach().clone()
    expected = IndexError if error is None else KeyboardInterrupt
    with pytest.raises(expected):
        frontend_rate_init(net, [batch], verbose=False)
    assert torch.equal(net[0].weight, before)
    assert (net[0].quantization_bit, net[1].layer_topology, net[1].state) == (None, "RC", None)


def settled_stage():
    net = stage(n=3, topology="Rc", thr=torch.tensor([-1.0, float("inf"), 1e-9]))
    net[0].quantization_bit = 4
    net[0].weight.data.copy_(torch.tensor([0.1, 0.2, 0.3]))
    net[1].state = "before"
    return net


def clean_gains():
    net = settled_stage()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        frontend_rate_init(net, [pattern([0.5, 0.5, 0.25], 8)], verbose=False)
    return net[0].weight.detach().clone()


@pytest.mark.parametrize("failure", ["quantized pass", "warning as error"])
def test_a_failure_after_the_search_keeps_the_final_gains(monkeypatch, failure):
    """Once the search has written its gains and set the settings back, a later failure
    (the quantized pass, a per-neuron warning turned into an error) undoes no gain."""
    expected = clean_gains()
    net = settled_stage()
    weight = net[0].weight
    with warnings.catch_warnings():
        if failure == "quantized pass":
            warnings.simplefilter("ignore")
            error = failing_pass(monkeypatch, 19)
            with pytest.raises(Stop) as info:
                frontend_rate_init(net, [pattern([0.5, 0.5, 0.25], 8)], verbose=False)
            assert info.value is error
        else:
            warnings.simplefilter("error")
            with pytest.raises(UserWarning, match="^frontend_rate_init: neuron 0 "):
                frontend_rate_init(net, [pattern([0.5, 0.5, 0.25], 8)], verbose=False)
    assert net[0].weight is weight and torch.equal(weight, expected)
    assert not torch.equal(expected, torch.tensor([0.1, 0.2, 0.3]))
    assert (net[0].quantization_bit, net[1].layer_topology, net[1].state) == (4, "Rc", None)
