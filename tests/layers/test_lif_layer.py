"""LIFLayer: construction, per-neuron parameters, the CPU step, reset rules, build_Q."""
import inspect
import logging
import math

import pytest
import torch
from torch import nn

from qalixsdk.backend.quantization import FakeQuantize
from qalixsdk.layers import net_setup
from qalixsdk.surrogate import QuickSigmoid, atan

from lif_layer_support import lif_sequence, run_serial

PREPARE = ("Before feeding data you have to prepare the network (net_setup(self) inside the "
           "forward pass of the module).")
NOTICE = "Vintrel can use only subtraction mechanism for now, switching {} to 'subtraction'"


def make(lif, n=3, taus=0.02, th=1.0, reset="subtraction", dt=0.001, **kw):
    return lif.LIFLayer(n, taus, th, reset, dt, **kw)


# ------------------------------------------------------------------ module objects

def test_module_objects(lif):
    assert lif.logger is logging.getLogger("qalixsdk.layers.lif")
    assert type(lif._UNSET) is object
    assert lif.is_default(lif._UNSET) is True
    assert lif.is_default(object()) is False and lif.is_default(None) is False
    assert isinstance(lif._default_spike_grad, QuickSigmoid) and lif._default_spike_grad.slope == 25.0
    assert lif._GPU_DEVICE == "cuda"
    assert lif.LIF_QUANT_PARAMS.w_min < lif.LIF_QUANT_PARAMS.w_max
    assert [b.__name__ for b in lif.LIFLayer.__bases__] == ["SpikeStats", "Module"]
    assert lif.LIFSynapse.__bases__ == (nn.Module,)
    for cls in (lif.LIFLayer, lif.LIFSynapse):
        assert not hasattr(cls, "hw_family") and not hasattr(cls, "hw_module_kind")


def test_signatures(lif):
    sig = inspect.signature(lif.LIFLayer)
    assert list(sig.parameters) == [
        "n_neurons", "taus", "thresholds", "reset_mechanism", "dt", "spike_grad", "layer_topology",
        "learn_taus", "learn_thresholds", "device", "init", "quantization_bit", "detach_reset"]
    assert sig.parameters["spike_grad"].default is lif._default_spike_grad
    assert sig.parameters["init"].default is lif._UNSET
    assert sig.parameters["init"].annotation == "InitSpec"
    sig = inspect.signature(lif.LIFSynapse)
    assert str(sig).startswith("(nb_inputs, nb_outputs, device='cpu', use_bias=False, bias_learn=False, "
                               "quantization_bit=None, init: 'InitSpec' = <function xavier_uniform_")
    layer = make(lif)
    assert not hasattr(layer, "__signature__") or layer.__signature__ is None
    for name, text in [("forward_serial", "(x)"), ("forward_gpu", "(x)"), ("set_taus", "(taus)"),
                       ("build_Q", "()"), ("to_gpu", "()"), ("_reset_mem_sub", "(mem, spk)")]:
        assert str(inspect.signature(getattr(layer, name))) == text
    assert str(inspect.signature(lif.is_default)) == "(init)"
    assert str(inspect.signature(lif._require_cuda)) == "(context)"


@pytest.mark.parametrize("context", [None, 3, b"LIFLayer", type("S", (str,), {})("LIFLayer")])
def test_require_cuda_wants_an_exact_str(lif, context):
    with pytest.raises(TypeError, match="context"):
        lif._require_cuda(context)


def test_require_cuda_asks_at_every_call(lif, monkeypatch):
    answers = iter([True, False])
    monkeypatch.setattr(torch.cuda, "is_available", lambda: next(answers))
    assert lif._require_cuda("X") is None
    with pytest.raises(RuntimeError) as info:
        lif._require_cuda("X.y")
    assert str(info.value) == "X.y requested GPU execution, but torch.cuda.is_available() is False."


# ------------------------------------------------------------------ construction

def test_default_construction(lif):
    layer = make(lif, n=4)
    assert layer.n_neurons == 4 and layer.dt == 0.001 and layer.reset_mechanism == "subtraction"
    assert layer.device == "cpu" and layer.target_device == "cpu" and layer.layer_topology == "FF"
    assert layer.state is None and layer._free_mem is False and layer.detach_reset is False
    assert layer._threads == 256 and layer.quantization_bit is None
    assert layer._metrics_enabled is False
    assert layer.forward == layer.forward_serial and "forward" in vars(layer)
    assert layer.reset_mem == layer._reset_mem_sub
    assert not hasattr(layer, "recurrent_weights") and not hasattr(layer, "weight_to_use")
    assert list(layer.state_dict()) == [] and list(layer.parameters()) == []
    assert sorted(n for n, _ in layer.named_buffers()) == ["_n_obs", "_spk_count"]


def test_decay_factors(lif):
    layer = make(lif, n=4, taus=0.02, dt=0.001)
    assert layer.taus.dtype == torch.float32 and layer._d_taus.dtype == torch.float32
    assert torch.allclose(layer._d_taus, torch.full((4,), math.exp(-0.05)), rtol=1e-6, atol=0)
    assert abs(layer._d_taus[0].item() - 0.951) < 1e-3
    layer = make(lif, n=3, taus=[1, 2, 4], dt=1)
    assert layer.taus.dtype == torch.float32 and torch.equal(layer.taus, torch.tensor([1.0, 2.0, 4.0]))
    expected = torch.tensor([math.exp(-1), math.exp(-0.5), math.exp(-0.25)])
    assert torch.allclose(layer._d_taus, expected, rtol=1e-6, atol=0)


def test_default_surrogate_is_shared(lif):
    a, b = make(lif), make(lif)
    assert a.spike_grad is b.spike_grad is lif._default_spike_grad
    own = atan()
    assert make(lif, spike_grad=own).spike_grad is own
    old = a.spike_grad.slope
    try:
        a.spike_grad.slope = 7.0
        assert b.spike_grad.slope == 7.0
    finally:
        lif._default_spike_grad.slope = old


def test_topology_any_case_and_errors(lif):
    low = make(lif, layer_topology="rc")
    assert low.layer_topology == "rc" and low.recurrent_weights.shape == (3, 3)
    with pytest.raises(KeyError) as info:
        make(lif, layer_topology="xy")
    assert info.value.args[0] == "Supported layer_topology are FF and RC, passed xy"
    with pytest.raises(AttributeError):
        make(lif, layer_topology=3)
    with pytest.raises(KeyError) as info:
        make(lif, init=nn.init.zeros_)
    assert info.value.args[0] == "Passed a custom initialization for recurrent weights, but using FF topology."
    ff = make(lif, quantization_bit=4)
    assert ff.quantization_bit == 4 and not hasattr(ff, "fake_quant")


@pytest.mark.parametrize("device", ["xpu", "cuda", "", "cpu0"])
def test_unknown_device_is_refused(lif, device):
    with pytest.raises(ValueError) as info:
        make(lif, device=device)
    assert str(info.value) == f"Supported devices are cpu and gpu, passed {device}"
    with pytest.raises(ValueError) as info:
        lif.LIFSynapse(2, 2, device=device)
    assert str(info.value) == f"Supported devices are cpu and gpu, passed {device}"


def test_device_is_lower_cased(lif):
    layer = make(lif, device="CPU")
    assert layer.device == "cpu" and layer.forward == layer.forward_serial


def test_recurrent_construction(lif):
    torch.manual_seed(0)
    layer = make(lif, n=20, layer_topology="RC")
    w = layer.recurrent_weights
    assert isinstance(w, nn.Parameter) and w.shape == (20, 20) and w.requires_grad
    assert w.dtype == torch.float32 and w.device.type == "cpu"
    bound = math.sqrt(6.0 / 40.0)
    assert 0.8 * bound < w.detach().abs().max() <= bound  # xavier_uniform_ by default
    custom = make(lif, layer_topology="RC", init=(nn.init.constant_, {"val": 0.125}))
    assert torch.equal(custom.recurrent_weights.detach(), torch.full((3, 3), 0.125))
    q = make(lif, layer_topology="RC", quantization_bit=3)
    assert isinstance(q.fake_quant, FakeQuantize) and q.fake_quant.bits == 3
    assert q.fake_quant.default_quant_params is lif.LIF_QUANT_PARAMS
    with pytest.raises(ValueError) as info:
        make(lif, layer_topology="RC", quantization_bit=0)
    assert str(info.value) == "bits must be positive, got 0"


def test_learnt_parameters_and_state_dict(lif):
    layer = make(lif, learn_taus=True, learn_thresholds=True, layer_topology="RC")
    assert isinstance(layer.thresholds, nn.Parameter) and isinstance(layer._d_taus, nn.Parameter)
    assert not isinstance(layer.taus, nn.Parameter)
    assert list(layer.state_dict()) == ["thresholds", "_d_taus", "recurrent_weights"]
    layer.build_Q()
    assert layer.weight_to_use is layer.recurrent_weights
    assert list(layer.state_dict()) == ["thresholds", "_d_taus", "recurrent_weights", "weight_to_use"]
    assert len(list(layer.parameters())) == 3


# ------------------------------------------------------------------ set_taus

def test_set_taus_changes_only_the_time_constants(lif):
    layer = make(lif, n=2)
    layer.forward_serial(torch.ones(1, 2) * 0.5)
    state = layer.state
    assert layer.set_taus([0.01, 0.04]) is None
    assert torch.equal(layer.taus, torch.tensor([0.01, 0.04]))
    assert torch.allclose(layer._d_taus, torch.tensor([math.exp(-0.1), math.exp(-0.025)]), rtol=1e-6)
    assert layer.state is state


def test_set_taus_on_learnt_decay_changes_nothing(lif):
    layer = make(lif, n=2, learn_taus=True)
    taus, decay = layer.taus, layer._d_taus
    values = decay.detach().clone()
    with pytest.raises(TypeError, match="_d_taus"):
        layer.set_taus(0.5)
    assert layer.taus is taus and torch.equal(layer.taus, torch.full((2,), 0.02))
    assert layer._d_taus is decay and torch.equal(decay.detach(), values)


# ------------------------------------------------------------------ the CPU step

def test_first_step_equals_input_and_state_is_one_dict(lif):
    layer = make(lif, n=3, layer_topology="RC", init=nn.init.ones_)
    layer.build_Q()
    x = torch.tensor([[0.25, 0.5, 0.75], [0.1, 0.2, 0.3]])
    spk, mem = layer.forward_serial(x)
    assert torch.equal(mem, x) and torch.equal(spk, torch.zeros_like(x))
    state = layer.state
    assert set(state) == {"mem", "spk"} and state["mem"] is mem and state["spk"] is spk
    layer.forward_serial(x)
    assert layer.state is state


def test_two_steps_below_threshold(lif):
    layer = make(lif, n=3, taus=[0.01, 0.02, 0.05])
    x = torch.tensor([[0.1, 0.2, 0.3]])
    _, m1 = layer.forward_serial(x)
    _, m2 = layer.forward_serial(x)
    assert torch.equal(m1, x)
    assert torch.allclose(m2, x * (1 + layer._d_taus), rtol=1e-6)


def test_threshold_equality_gives_no_spike(lif):
    th = torch.tensor([1.0, 0.5, -0.25])
    layer = make(lif, th=th)
    spk, mem = layer.forward_serial(th.clone().unsqueeze(0))
    assert torch.equal(spk, torch.zeros(1, 3)) and torch.equal(mem, th.unsqueeze(0))
    layer.reset()
    above = torch.nextafter(th, torch.full_like(th, 10.0)).unsqueeze(0)
    spk, _ = layer.forward_serial(above)
    assert torch.equal(spk, torch.ones(1, 3))


@pytest.mark.parametrize("mechanism, after", [("subtraction", 0.5), ("zero", 0.0), ("none", 1.5)])
def test_reset_table(lif, mechanism, after):
    layer = make(lif, n=1, reset=mechanism)
    spk, mem = layer.forward_serial(torch.tensor([[1.5]]))
    assert spk.item() == 1.0 and mem.item() == after
    layer._free_mem = True
    layer.reset()
    spk, mem = layer.forward_serial(torch.tensor([[1.5]]))
    assert spk.item() == 1.0 and mem.item() == 1.5


@pytest.mark.parametrize("fn", ["_reset_mem_sub", "_reset_mem_to_zero", "_reset_mem_none"])
def test_reset_functions_return_the_membrane_itself_when_they_leave_it(lif, fn):
    layer = make(lif, n=2, reset="none")
    mem, spk = torch.tensor([[1.5, 0.2]]), torch.tensor([[1.0, 0.0]])
    layer._free_mem = True
    assert getattr(layer, fn)(mem, spk) is mem


@pytest.mark.parametrize("mechanism", ["Subtraction", "reset", "", None])
def test_unknown_reset_mechanism_fails_at_the_first_cpu_step(lif, mechanism):
    layer = make(lif, reset=mechanism)
    assert not hasattr(layer, "reset_mem")
    with pytest.raises(ValueError) as info:
        layer.forward_serial(torch.ones(1, 3))
    assert str(info.value) == ("reset_mechanism must be 'subtraction', 'zero' or 'none' to run on "
                               f"the CPU, passed {mechanism}")


def test_user_reset_function_is_called(lif):
    layer = make(lif, n=2)
    seen = []
    layer.reset_mem = lambda mem, spk: seen.append((mem, spk)) or mem * 0 + 7.0
    spk, mem = layer.forward_serial(torch.tensor([[2.0, 0.0]]))
    assert len(seen) == 1 and torch.equal(mem, torch.full((1, 2), 7.0))


def test_recurrent_rows_are_senders(lif):
    layer = make(lif, n=3, taus=1e9, layer_topology="RC")
    W = torch.tensor([[0.1, 0.2, 0.3], [1.0, 2.0, 3.0], [10.0, 20.0, 30.0]])
    with torch.no_grad():
        layer.recurrent_weights.copy_(W)
    layer.build_Q()
    spk, mem = layer.forward_serial(torch.tensor([[1.5, 0.0, 0.0]]))  # only neuron 0 fires
    assert torch.equal(spk, torch.tensor([[1.0, 0.0, 0.0]]))
    _, mem2 = layer.forward_serial(torch.zeros(1, 3))
    # the decay is 1 (up to float32), so the membrane gains row 0 of the matrix
    assert torch.allclose(mem2, mem + W[0], rtol=0, atol=1e-6)


def test_guard_before_build_q(lif):
    layer = make(lif, layer_topology="RC")
    with pytest.raises(RuntimeError) as info:
        layer.forward_serial(torch.ones(1, 3))
    assert str(info.value) == PREPARE
    assert layer.state is None
    ff = make(lif)
    assert ff.build_Q() is None and not hasattr(ff, "weight_to_use")
    ff.forward_serial(torch.ones(1, 3))
    net_setup(layer)
    assert layer.weight_to_use is layer.recurrent_weights and layer.state is None
    layer.forward_serial(torch.ones(1, 3))
    layer.forward_serial(torch.ones(1, 3))  # keeps stepping on the same matrix


def test_forward_ff_has_no_guard_but_needs_the_matrix(lif):
    layer = make(lif, layer_topology="RC")
    with pytest.raises(AttributeError):
        layer.forward_ff(torch.ones(1, 3))


def test_quantized_recurrent_matrix(lif):
    bits = 3
    layer = make(lif, n=6, layer_topology="RC", quantization_bit=bits,
                 init=lambda w: w.copy_(torch.linspace(-1.5, 1.5, 36).reshape(6, 6)))
    layer.build_Q()
    q = layer.weight_to_use
    assert not isinstance(q, nn.Parameter) and q.requires_grad
    lo, hi = lif.LIF_QUANT_PARAMS.w_min, lif.LIF_QUANT_PARAMS.w_max
    grid = lo + torch.arange(2 ** bits) * (hi - lo) / (2 ** bits - 1)
    assert torch.all((q.detach().unsqueeze(-1) - grid).abs().min(-1).values < 1e-6)
    assert q.min().item() == pytest.approx(lo) and q.max().item() == pytest.approx(hi)
    assert list(layer.state_dict()) == ["recurrent_weights"]
    q.sum().backward()
    assert layer.recurrent_weights.grad is not None


def test_reset_and_reset_state(lif):
    layer = make(lif, n=2)
    layer.forward_serial(torch.ones(1, 2) * 0.5)
    assert layer.reset() is None and layer.state is None
    layer.forward_serial(torch.ones(1, 2) * 0.5)
    assert layer.reset_state() is None and layer.state is None
    _, mem = layer.forward_serial(torch.ones(1, 2) * 0.5)
    assert torch.equal(mem, torch.full((1, 2), 0.5))
    assert layer.initialize(torch.ones(4, 2, dtype=torch.float64)) is None
    assert layer.state["mem"].shape == (4, 2) and layer.state["spk"].dtype == torch.float64


@pytest.mark.parametrize("topology", ["FF", "RC"])
@pytest.mark.parametrize("mechanism", ["subtraction", "zero", "none"])
def test_serial_steps_match_the_reference(lif, topology, mechanism):
    torch.manual_seed(1)
    n, T = 5, 12
    layer = make(lif, n=n, taus=torch.linspace(0.005, 0.05, n), th=torch.linspace(0.5, 1.0, n),
                 reset=mechanism, layer_topology=topology, learn_thresholds=True, learn_taus=True)
    net_setup(layer)
    x = (torch.rand(4, T, n) * 1.2).requires_grad_()
    spk, mem = run_serial(layer, x)
    W = layer.weight_to_use if topology == "RC" else None
    rspk, rmem = lif_sequence(x, layer._d_taus, layer.thresholds, W, reset=mechanism)
    # the step may fuse v * d + x into one rounding: equal up to the last bits
    assert torch.equal(spk, rspk) and torch.allclose(mem, rmem, rtol=1e-6, atol=1e-6)
    assert spk.sum() > 0
    params = [x, layer._d_taus, layer.thresholds] + ([layer.recurrent_weights] if W is not None else [])
    loss = mem.square().sum() + (spk * torch.arange(T).view(1, T, 1)).sum()
    rloss = rmem.square().sum() + (rspk * torch.arange(T).view(1, T, 1)).sum()
    got = torch.autograd.grad(loss, params)
    want = torch.autograd.grad(rloss, params)
    for g, w in zip(got, want):
        assert torch.allclose(g, w, rtol=1e-4, atol=1e-6 * w.abs().max().item())


@pytest.mark.parametrize("mechanism", ["subtraction", "zero"])
def test_detach_reset_changes_gradients_only(lif, mechanism):
    torch.manual_seed(2)
    x = torch.rand(3, 8, 4) * 1.5
    results = {}
    for detach in (False, True):
        layer = make(lif, n=4, reset=mechanism, detach_reset=detach, learn_thresholds=True)
        xi = x.clone().requires_grad_()
        spk, mem = run_serial(layer, xi)
        gx, gth = torch.autograd.grad(mem.sum() + spk.sum(), [xi, layer.thresholds])
        rspk, rmem = lif_sequence(xi, layer._d_taus, layer.thresholds, reset=mechanism, detach=detach)
        rx, rth = torch.autograd.grad(rmem.sum() + rspk.sum(), [xi, layer.thresholds])
        assert torch.allclose(gx, rx, rtol=1e-5, atol=1e-6) and torch.allclose(gth, rth, rtol=1e-5, atol=1e-6)
        results[detach] = (spk.detach(), mem.detach(), gx, gth)
    assert torch.equal(results[False][0], results[True][0])
    assert torch.equal(results[False][1], results[True][1])
    assert not torch.allclose(results[False][2], results[True][2])


def test_other_surrogates_and_callables(lif):
    calls = []

    def hard(v):
        calls.append(v.shape)
        return (v > 0).float()

    layer = make(lif, n=2, spike_grad=hard)
    spk, _ = layer.forward_serial(torch.tensor([[2.0, 0.5]]))
    assert torch.equal(spk, torch.tensor([[1.0, 0.0]])) and calls == [(1, 2)]


def test_metrics_are_switched_by_net_setup(lif):
    layer = make(lif)
    layer._spk_count += 3
    net_setup(layer, collect_metrics=True, reset_metrics=False)
    assert layer._metrics_enabled is True and layer._spk_count.item() == 3
    net_setup(layer)
    assert layer._metrics_enabled is False and layer._spk_count.item() == 0


# ------------------------------------------------------------------ without a GPU

def test_gpu_requests_without_a_gpu(lif, no_gpu):
    with pytest.raises(RuntimeError) as info:
        make(lif, device="gpu")
    assert str(info.value) == "LIFLayer requested GPU execution, but torch.cuda.is_available() is False."
    layer = make(lif, layer_topology="RC", learn_thresholds=True)
    with pytest.raises(RuntimeError) as info:
        layer.to_gpu()
    assert str(info.value) == "LIFLayer.to_gpu requested GPU execution, but torch.cuda.is_available() is False."
    assert layer.device == "cpu" and layer.forward == layer.forward_serial
    with pytest.raises(RuntimeError) as info:
        layer.forward_gpu(torch.ones(1, 2, 3))
    assert str(info.value) == ("LIFLayer.forward_gpu requested GPU execution, but "
                               "torch.cuda.is_available() is False.")


# ------------------------------------------------------------------ the INFO notice

@pytest.mark.parametrize("mechanism, logged", [
    ("zero", True), ("none", True), ("Subtraction", False), ("subtraction", False), ("SUBTRACTION", False),
])
def test_reset_notice_of_gpu_layers(lif, gpu_on_cpu, caplog, mechanism, logged):
    with caplog.at_level(logging.INFO, logger="qalixsdk.layers.lif"):
        layer = make(lif, reset=mechanism, device="GPU")
    records = [r for r in caplog.records if r.name == "qalixsdk.layers.lif"]
    expected = [NOTICE.format(mechanism)] if logged else []
    assert [r.getMessage() for r in records] == expected
    assert all(r.levelno == logging.INFO for r in records)
    assert layer.reset_mechanism == mechanism and layer.forward == layer.forward_gpu
    caplog.clear()
    with caplog.at_level(logging.INFO, logger="qalixsdk.layers.lif"):
        make(lif, reset=mechanism).to_gpu()
    assert [r.getMessage() for r in caplog.records if r.name == "qalixsdk.layers.lif"] == expected


def test_notice_needs_a_text_mechanism_on_gpu(lif, gpu_on_cpu):
    with pytest.raises(AttributeError):
        make(lif, reset=None, device="gpu")


def test_forward_serial_runs_an_overridden_forward_ff(lif):
    class Traced(lif.LIFLayer):
        def forward_ff(self, x):
            return "traced", x

    layer = Traced(2, 0.02, 1.0, "subtraction", 0.001)
    x = torch.ones(1, 2)
    assert layer(x) == ("traced", x)
    assert isinstance(layer, lif.LIFLayer) and layer.state is None


def test_state_dict_round_trip(lif, tmp_path):
    src = make(lif, n=4, layer_topology="RC", learn_thresholds=True, learn_taus=True)
    net_setup(src)
    path = tmp_path / "lif.pt"
    torch.save(src.state_dict(), path)
    state = torch.load(path, weights_only=True)
    fresh = make(lif, n=4, layer_topology="RC", learn_thresholds=True, learn_taus=True)
    with pytest.raises(RuntimeError, match="weight_to_use"):
        fresh.load_state_dict(state)  # unbuilt: it lacks the key of the effective matrix
    fresh.build_Q()
    fresh.load_state_dict(state)
    for name in ("recurrent_weights", "thresholds", "_d_taus"):
        assert torch.equal(getattr(fresh, name), getattr(src, name))
    assert fresh.weight_to_use is fresh.recurrent_weights
    x = torch.rand(2, 6, 4) * 1.5
    assert torch.equal(run_serial(fresh, x)[1], run_serial(src, x)[1])


def test_pickle_and_deepcopy_keep_the_bound_path(lif):
    import copy
    import pickle

    layer = make(lif, n=3, reset="zero", layer_topology="RC")
    net_setup(layer)
    x = torch.rand(2, 5, 3) * 1.5
    want = run_serial(layer, x)
    layer.reset()  # the state of a sequence holds autograd history, which cannot be copied
    for clone in (copy.deepcopy(layer), pickle.loads(pickle.dumps(layer))):
        assert clone.forward.__self__ is clone and clone.reset_mem.__self__ is clone
        assert clone.weight_to_use is clone.recurrent_weights
        got = run_serial(clone, x)
        assert torch.equal(got[0], want[0]) and torch.equal(got[1], want[1])
