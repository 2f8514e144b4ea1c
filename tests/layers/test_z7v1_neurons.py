"""Z7v1Layer: module objects, construction, leak, stability warning and mismatch."""
import inspect
import logging

import pytest
import torch
from torch import nn

from qalixsdk.backend.Z7 import consts
from qalixsdk.layers import LIFLayer, net_setup
from qalixsdk.surrogate import QuickSigmoid

from z7_layer_support import recorded

GPU_TEXT = " requested GPU execution, but torch.cuda.is_available() is False."
NOTICE = "Synapse mismatch at stddev = {} has now been enabled"
WARNING_2MS = (
    "Z7Layer: dt/taus ratio 0.500 exceeds the BPTT stability limit 0.412 (J at mem=0 = -1.43, "
    "need |J| < 1). With dt=1.0 ms the minimum safe taus is 2.4 ms. Gradients can overflow to "
    "NaN during BPTT. Increase taus or use a NaN guard (clip_grad_norm + skip step if grad_norm "
    "is not finite).")


def make(v1, n=4, taus=0.01, dt=0.001, **kw):
    return v1.Z7v1Layer(n, taus, dt, **kw)


# ------------------------------------------------------------------ module objects

def test_module_objects(v1):
    assert v1.logger is logging.getLogger("qalixsdk.layers.z7v1_neurons")
    assert type(v1._UNSET) is object
    assert v1.is_default(v1._UNSET, v1._UNSET) == (True, True)
    assert v1.is_default(nn.init.xavier_uniform_, 1.0) == (False, False)
    assert v1._GPU_DEVICE == "cuda"
    assert v1.DSP is consts.SynapticParams and v1.HWParams is consts.HWParams
    assert v1.QuantParams is consts.QuantParams
    for name in ["torch", "nn", "logging", "warnings", "FakeQuantize", "_sample_mismatch",
                 "cast_to_tensor", "fast_sigmoid", "atan", "init_weights", "InitSpec", "AGradFF",
                 "AGradFFPL", "AGradRC", "AGradRCPL", "encode_surrogate", "PLAdjuster"]:
        assert hasattr(v1, name), name
    assert [b.__name__ for b in v1.Z7v1Layer.__bases__] == ["SpikeStats", "Module"]
    assert v1.Z7v1Synapse.__bases__ == (nn.Module,)
    assert (v1.Z7v1Layer.hw_family, v1.Z7v1Layer.hw_module_kind) == ("z7v1", "layer")
    assert (v1.Z7v1Synapse.hw_family, v1.Z7v1Synapse.hw_module_kind) == ("z7v1", "synapse")


def test_signatures_and_shared_default_surrogate(v1):
    sig = inspect.signature(v1.Z7v1Layer)
    assert list(sig.parameters) == [
        "n_neurons", "taus", "dt", "ileak_mismatch", "spike_grad", "layer_topology", "init",
        "lif_threshold", "quantization_bit", "stddev", "device", "detach_reset"]
    default = sig.parameters["spike_grad"].default
    assert isinstance(default, QuickSigmoid) and default.slope == 25.0
    assert sig.parameters["init"].default is v1._UNSET is sig.parameters["lif_threshold"].default
    a, b = make(v1), make(v1, layer_topology="RC")
    assert a.spike_grad is b.spike_grad is default
    assert LIFLayer(2, 0.02, 1.0, "subtraction", 0.001).spike_grad is not default
    default.slope = 7.0
    try:
        assert b.spike_grad.slope == 7.0
    finally:
        default.slope = 25.0
    sig = inspect.signature(v1.Z7v1Synapse)
    assert list(sig.parameters) == ["nb_inputs", "nb_outputs", "quantization_bit", "stddev", "init",
                                    "lif_threshold", "device"]
    assert sig.parameters["init"].default is nn.init.xavier_uniform_
    assert str(sig.parameters["lif_threshold"]) == "lif_threshold: Union[float, int, torch.Tensor] = 1.0"
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'dt'"):
        v1.Z7v1Layer(3, 0.01)


@pytest.mark.parametrize("context", [None, 3, type("S", (str,), {})("Z7v1Layer")])
def test_require_cuda_wants_an_exact_str(v1, context):
    with pytest.raises(TypeError, match="context"):
        v1._require_cuda(context)


def test_require_cuda_asks_at_every_call(v1, monkeypatch):
    answers = iter([True, False])
    monkeypatch.setattr(torch.cuda, "is_available", lambda: next(answers))
    assert v1._require_cuda("X") is None
    with pytest.raises(RuntimeError) as info:
        v1._require_cuda("X.y")
    assert str(info.value) == "X.y" + GPU_TEXT


# ------------------------------------------------------------------ construction

def test_feed_forward_construction(v1):
    layer = make(v1, n=3, taus=[0.01, 0.02, 0.04])
    assert layer._threads == 256 and layer._metrics_enabled is False
    assert layer.detach_reset is False and layer._free_mem is False and layer.ileak_mismatch is False
    assert (layer.n_neurons, layer.dt, layer.layer_topology) == (3, 0.001, "FF")
    assert (layer.device, layer.target_device, layer.state, layer.stddev) == ("cpu", "cpu", None, None)
    assert layer._Ileak_mismatch is None and layer.Q_syn_mismatch is None
    assert layer._vt is layer.hwp.vt and layer._C is layer.hwp.C and layer._vth is layer.hwp._vth
    for name in ("recurrent_weights", "quantization_bit", "fake_quant", "Q_syn", "taus"):
        assert not hasattr(layer, name), name
    assert layer.forward.__func__ is v1.Z7v1Layer.forward_serial
    assert list(layer.state_dict()) == []
    layer.build_Q()
    assert not hasattr(layer, "Q_syn")


def test_recurrent_construction(v1):
    layer = make(v1, n=5, layer_topology="rc", quantization_bit=4, stddev=0.1)
    assert layer.layer_topology == "rc"
    w = layer.recurrent_weights
    assert isinstance(w, nn.Parameter) and w.shape == (5, 5) and w.requires_grad
    assert w.abs().sum() > 0
    assert layer.quantization_bit == 4 and layer.fake_quant.bits == 4 and layer.stddev == 0.1
    assert layer.fake_quant.w_max == layer.qp.w_max
    assert list(layer.state_dict()) == ["recurrent_weights"]
    # The initial weights are the hardware initialiser's: constant draws give one value.
    one = make(v1, n=2, layer_topology="RC", init=(nn.init.constant_, {"val": 0.5}), lif_threshold=2.0)
    h, d = one.hwp, one.dsp
    expected = ((h.C * 0.5) * (h.vt / 2.0) - d.b) / d.m
    assert torch.allclose(one.recurrent_weights, expected.expand(2, 2))


FF_ERRORS = [
    ({"quantization_bit": 4, "stddev": 0.1, "init": nn.init.xavier_uniform_, "lif_threshold": 1.0},
     "Passed a quantization_bit initialization for recurrent weights, but using FF topology."),
    ({"stddev": 0.0, "init": nn.init.xavier_uniform_, "lif_threshold": 1.0},
     "Passed a stddev for mismatch of the reccurent weights, but using FF topology. "),
    ({"init": nn.init.xavier_uniform_, "lif_threshold": 1.0},
     "Passed a custom initialization for recurrent weights, but using FF topology. "),
    ({"lif_threshold": 1.0},
     "Passed a custom lif threshold used for initialization for recurrent weights, but using FF topology. "),
    ({"quantization_bit": 0}, "Passed a quantization_bit initialization for recurrent weights, but using FF topology."),
]


@pytest.mark.parametrize("kwargs, message", FF_ERRORS)
def test_feed_forward_rejects_recurrent_arguments_in_order(v1, kwargs, message):
    with pytest.raises(KeyError) as info:
        make(v1, layer_topology="Ff", **kwargs)
    assert info.value.args == (message,)


@pytest.mark.parametrize("topology", ["xy", "RC ", "F"])
def test_unsupported_topology(v1, no_gpu, topology):
    # The topology check comes before the GPU check and before the FF checks.
    with pytest.raises(KeyError) as info:
        make(v1, layer_topology=topology, device="gpu", quantization_bit=3)
    assert info.value.args == ("Supported layer_topology are FF and RC, passed " + topology,)


def test_topology_without_upper(v1):
    with pytest.raises(AttributeError):
        make(v1, layer_topology=3)


def test_gpu_check_comes_before_the_feed_forward_checks(v1, no_gpu):
    with pytest.raises(RuntimeError) as info:
        make(v1, device="gpu", quantization_bit=3)
    assert str(info.value) == "Z7v1Layer" + GPU_TEXT


@pytest.mark.parametrize("cls, args", [("Z7v1Layer", (3, 0.01, 0.001)), ("Z7v1Synapse", (3, 2))])
@pytest.mark.parametrize("device", ["GPU", "cuda", "Cpu"])
def test_other_device_strings_build_cpu_objects(v1, no_gpu, cls, args, device):
    obj = getattr(v1, cls)(*args, device=device)
    assert obj.device == device and obj.target_device == "cpu"
    own = "forward_serial" if cls == "Z7v1Layer" else "forward"
    assert obj.forward.__func__ is getattr(getattr(v1, cls), own)


def test_init_and_quantizer_errors_pass_through(v1):
    with pytest.raises(ValueError, match="bits must be positive, got 0"):
        make(v1, layer_topology="RC", quantization_bit=0)
    with pytest.raises(ValueError, match="Provided init spec is not a valid torch initializer call"):
        make(v1, layer_topology="RC", init=(nn.init.constant_, {"nope": 1}))
    with pytest.raises(TypeError, match="lif_threshold must be a float, int, or torch.Tensor"):
        make(v1, layer_topology="RC", lif_threshold="1")


# ------------------------------------------------------------------ leak

def test_leak_from_time_constants(v1):
    layer = make(v1, n=3, taus=[0.01, 0.02, 0.005], dt=0.0005)
    assert layer._Ileak.dtype == torch.float32
    assert layer._Ileak[0].item() == pytest.approx(1360.0, rel=1e-6)
    assert torch.allclose(layer._Ileak, 13.6 / torch.tensor([0.01, 0.02, 0.005]))
    assert torch.equal(layer.Vleak, layer._Ileak * 0.0005 / layer._C)
    layer.set_taus(0.04)
    assert torch.allclose(layer._Ileak, torch.full((3,), 340.0))
    before = (layer._Ileak, layer.Vleak)
    with pytest.raises(ValueError):
        layer.set_taus([0.01, 0.02])
    assert (layer._Ileak, layer.Vleak) == before


@pytest.mark.parametrize("tau, ratio", [(0.0025, None), (0.0024, "0.417"), (0.002, "0.500")])
def test_stability_warning_at_construction(v1, tau, ratio):
    with recorded() as caught:
        v1.Z7v1Layer(3, tau, 0.001)
        line = inspect.currentframe().f_lineno - 1
    if ratio is None:
        assert caught == []
        return
    (w,) = caught
    assert w.category is UserWarning and w.filename == __file__ and w.lineno == line
    assert str(w.message).startswith(f"Z7Layer: dt/taus ratio {ratio} exceeds")
    if tau == 0.002:
        assert str(w.message) == WARNING_2MS


def test_stability_warning_points_at_set_taus_and_net_setup(v1, monkeypatch):
    layer = make(v1, n=2, ileak_mismatch=True)
    with recorded() as caught:
        layer.set_taus(0.002)
        line = inspect.currentframe().f_lineno - 1
    assert [(w.filename, w.lineno) for w in caught] == [(__file__, line)]
    layer.set_taus(0.01)
    # Drawn currents five times the nominal ones give dt / tau = 0.5.
    monkeypatch.setattr(v1, "_sample_mismatch", lambda ileak: ileak * 5)
    with recorded() as caught:
        net_setup(layer)
        line = inspect.currentframe().f_lineno - 1
    assert [(w.filename, w.lineno) for w in caught] == [(__file__, line)]
    assert str(caught[0].message) == WARNING_2MS


def test_layer_without_neurons_skips_the_check(v1):
    with recorded() as caught:
        layer = make(v1, n=0, taus=0.001)
    assert caught == [] and layer.Vleak.shape == (0,)
    spk, mem = layer.forward_serial(torch.zeros(2, 0))
    assert spk.shape == mem.shape == (2, 0)


# ------------------------------------------------------------------ mismatch

def test_leak_mismatch_is_drawn_from_the_nominal_currents(v1, monkeypatch):
    layer = make(v1, n=3, ileak_mismatch=True)
    nominal = layer._Ileak.clone()
    seen = []

    def sampler(ileak):
        seen.append(ileak.clone())
        return ileak * (1.0 + 0.1 * len(seen))

    monkeypatch.setattr(v1, "_sample_mismatch", sampler)
    layer.apply_mismatch()
    layer.apply_mismatch()
    assert all(torch.equal(s, nominal) for s in seen) and len(seen) == 2
    assert torch.allclose(layer._Ileak_mismatch, nominal * 1.2)
    assert torch.allclose(layer.Vleak, nominal * 1.2 * 0.001 / 100.0)
    # New taus change the nominal currents; the leak keeps following the draw until the
    # next pass, which draws from the new nominal currents.
    layer.set_taus(0.02)
    assert torch.allclose(layer._Ileak, nominal / 2)
    assert torch.allclose(layer.Vleak, nominal * 1.2 * 0.001 / 100.0)
    layer.apply_mismatch()
    assert torch.equal(seen[-1], layer._Ileak)
    assert torch.allclose(layer.Vleak, nominal / 2 * 1.3 * 0.001 / 100.0)
    # Switched off, the last draw stays in force.
    layer.ileak_mismatch = False
    kept = layer.Vleak
    layer.apply_mismatch()
    assert layer.Vleak is kept and len(seen) == 3


def test_measured_mismatch_changes_the_leak_only(v1):
    torch.manual_seed(0)
    layer = make(v1, n=64, ileak_mismatch=True)
    nominal = layer._Ileak.clone()
    net_setup(layer)
    first = layer.Vleak.clone()
    net_setup(layer)
    assert torch.equal(layer._Ileak, nominal)
    assert not torch.equal(first, layer.Vleak) and not torch.allclose(first, nominal * 1e-5)
    assert layer.Vleak.dtype == torch.float32 and (layer.Vleak > 0).all()


@pytest.mark.parametrize("stddev", [0.0, 0.5])
def test_charge_mismatch_notice_once_and_redraws_in_place(v1, caplog, stddev):
    torch.manual_seed(1)
    layer = make(v1, n=3, layer_topology="RC", stddev=stddev)
    with caplog.at_level(logging.INFO):
        layer.apply_mismatch()
        buffer = layer.Q_syn_mismatch
        first = buffer.clone()
        layer.apply_mismatch()
    notices = [r for r in caplog.records if r.getMessage() == NOTICE.format(stddev)]
    assert len(notices) == 1 and notices[0].name == "root" and notices[0].levelno == logging.INFO
    assert layer.Q_syn_mismatch is buffer and buffer.shape == (3, 3)
    assert "Q_syn_mismatch" in dict(layer.named_buffers()) and "Q_syn_mismatch" not in layer.state_dict()
    if stddev == 0.0:
        assert torch.equal(buffer, torch.zeros(3, 3)) and torch.equal(first, buffer)
    else:
        assert not torch.equal(first, buffer)
    # Each object logs its own notice.
    caplog.clear()
    with caplog.at_level(logging.INFO):
        make(v1, n=3, layer_topology="RC", stddev=stddev).apply_mismatch()
    assert [r.getMessage() for r in caplog.records] == [NOTICE.format(stddev)]
