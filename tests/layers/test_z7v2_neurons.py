"""Z7v2Layer: module import, construction, leak profiles, thresholds, mismatch and the
stability warning."""
import inspect
import logging
import math
import os
import subprocess
import sys
import textwrap

import pytest
import torch
from torch import nn

from qalixsdk.backend.Z8 import consts, leakage
from qalixsdk.layers import Z7v1Layer, net_setup
from qalixsdk.surrogate import QuickSigmoid

from z7_layer_support import recorded

GPU_TEXT = " requested GPU execution, but torch.cuda.is_available() is False."
NO_EXTENSION = "Z7v2 GPU extension is not available. Compile z8_kernels_hip / z8_kernels_cuda first."


def make(v2, n=4, taus=0.01, dt=0.001, **kw):
    return v2.Z7v2Layer(n, taus, dt, **kw)


def check_invariants(layer):
    """Vleak, Vt and reset_drop follow the slopes and thresholds in force."""
    slope = layer._base_slope if layer._slope_mismatch is None else layer._slope_mismatch
    vt = layer._vt if layer._vt_mismatch is None else layer._vt_mismatch
    assert (layer._slope_mismatch is None) == (layer._vt_mismatch is None)
    for t in (layer.Vleak, layer.Vt, layer.reset_drop):
        assert t.dtype == torch.float32 and t.is_contiguous() and t.shape == (layer.n_neurons,)
    assert torch.equal(layer.Vleak, (slope * layer.dt).float())
    assert torch.equal(layer.Vt, vt.float())
    assert torch.equal(layer.reset_drop, layer.Vt + 0.022)


# ------------------------------------------------------------------ module

def test_module_objects(v2):
    assert v2.logger is logging.getLogger("qalixsdk.layers.z7v2_neurons")
    assert type(v2._UNSET) is object and v2._GPU_DEVICE == "cuda"
    assert v2.is_default(v2._UNSET, 1.0) == (True, False)
    assert v2.DSP is consts.SynapticParams and v2.HWParams is consts.HWParams
    assert v2.QuantParams is consts.QuantParams
    assert v2.snap_taus_to_supported is leakage.snap_taus_to_supported
    assert v2._sample_mismatch is leakage._sample_mismatch
    from qalixsdk.layers.ext.common import encode_surrogate
    from qalixsdk.layers.ext.hw import z8_autograd
    assert v2.AGradFF is z8_autograd.AGradFF and v2.AGradRC is z8_autograd.AGradRC
    assert v2.encode_surrogate is encode_surrogate
    assert [b.__name__ for b in v2.Z7v2Layer.__bases__] == ["SpikeStats", "Module"]
    assert (v2.Z7v2Layer.hw_family, v2.Z7v2Layer.hw_module_kind) == ("z7v2", "layer")
    assert (v2.Z7v2Synapse.hw_family, v2.Z7v2Synapse.hw_module_kind) == ("z7v2", "synapse")
    assert "Vleak = slope * dt" in v2.Z7v2Layer.__doc__ and "dV = fo * weight" in v2.Z7v2Layer.__doc__
    sig = inspect.signature(v2.Z7v2Layer)
    assert list(sig.parameters) == [
        "n_neurons", "taus", "dt", "ileak_mismatch", "spike_grad", "layer_topology", "init",
        "lif_threshold", "quantization_bit", "device", "detach_reset", "threads"]
    default = sig.parameters["spike_grad"].default
    assert isinstance(default, QuickSigmoid) and default.slope == 25.0
    assert make(v2).spike_grad is make(v2, layer_topology="RC").spike_grad is default
    assert Z7v1Layer(2, 0.01, 0.001).spike_grad is not default
    assert str(inspect.signature(v2.sample_threshold_variability)) == \
        "(n_neurons, device='cpu', dtype=torch.float32)"


GUARDED_IMPORT = textwrap.dedent("""
    import os, sys, types
    import torch
    import qalixsdk
    # The layers package without its initialiser, so that only this module's imports run.
    package = types.ModuleType("qalixsdk.layers")
    package.__path__ = [os.path.join(os.path.dirname(qalixsdk.__file__), "layers")]
    sys.modules["qalixsdk.layers"] = package
    sys.modules[sys.argv[1]] = None  # importing it raises ImportError
    from qalixsdk.layers import z7v2_neurons as v2
    assert (v2.AGradFF, v2.AGradRC, v2.encode_surrogate) == (None, None, None)
    layer = v2.Z7v2Layer(4, 0.01, 0.001, layer_topology="RC")
    layer.build_Q()
    spk, mem = layer(torch.rand(2, 4))
    assert spk.shape == (2, 4)
    torch.cuda.is_available = lambda: False
    try:
        layer.forward_gpu(torch.rand(2, 3, 4))
    except RuntimeError as e:
        assert str(e).startswith("Z7v2Layer.forward_gpu requested GPU execution")
    torch.cuda.is_available = lambda: True
    try:
        layer.forward_gpu(torch.rand(2, 3, 4))
    except ImportError as e:
        assert e.__cause__ is None
        print(str(e))
""")


@pytest.mark.parametrize("blocked", ["qalixsdk.layers.ext.hw.z8_autograd", "qalixsdk.layers.ext.common"])
def test_gpu_functions_are_one_guarded_import(blocked):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", GUARDED_IMPORT, blocked], capture_output=True,
                         text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == NO_EXTENSION


# ------------------------------------------------------------------ construction

def test_construction(v2):
    with pytest.warns(UserWarning, match="dt/taus ratio 0.784"):
        layer = make(v2, n=3, taus=[0.01, 0.03, 0.001], threads=64)
    assert layer.threads == 64 and layer._metrics_enabled is False and layer.state is None
    assert (layer.detach_reset, layer.ileak_mismatch, layer.layer_topology) == (False, False, "FF")
    assert layer._vth == consts.HWParams()._vth and layer.refractory_bias == 0.022
    assert layer._vt_mean.dtype == torch.float32 and layer._vt_mean.dim() == 0
    assert layer._vt_mean.item() == pytest.approx(consts.HWParams().THRESHOLD_MEAN)
    assert torch.equal(layer._vt, layer._vt_mean.expand(3))
    assert layer._slope_mismatch is None and layer._vt_mismatch is None
    for name in ("recurrent_weights", "quantization_bit", "fake_quant", "Q_syn"):
        assert not hasattr(layer, name)
    assert list(layer.state_dict()) == [] and layer.forward.__func__ is v2.Z7v2Layer.forward_serial
    check_invariants(layer)
    rc = make(v2, n=3, layer_topology="rc", quantization_bit=3)
    assert list(rc.state_dict()) == ["recurrent_weights"] and rc.fake_quant.w_max == rc.qp.w_max
    assert rc.recurrent_weights.shape == (3, 3) and rc.recurrent_weights.requires_grad


FF_ERRORS = [
    ({"quantization_bit": 0, "init": nn.init.xavier_uniform_, "lif_threshold": 1.0},
     "Passed a quantization_bit initialization for recurrent weights, but using FF topology."),
    ({"init": nn.init.xavier_uniform_, "lif_threshold": 1.0},
     "Passed a custom initialization for recurrent weights, but using FF topology. "),
    ({"lif_threshold": 1.0},
     "Passed a custom lif threshold used for initialization for recurrent weights, but using FF topology. "),
]


@pytest.mark.parametrize("kwargs, message", FF_ERRORS)
def test_feed_forward_rejects_recurrent_arguments_in_order(v2, kwargs, message):
    with pytest.raises(KeyError) as info:
        make(v2, layer_topology="ff", **kwargs)
    assert info.value.args == (message,)


def test_construction_errors(v2, no_gpu):
    with pytest.raises(KeyError) as info:
        make(v2, layer_topology="RC ", device="gpu")
    assert info.value.args == ("Supported layer_topology are FF and RC, passed RC ",)
    with pytest.raises(ValueError, match="bits must be positive, got 0"):
        make(v2, layer_topology="RC", quantization_bit=0)
    with pytest.raises(RuntimeError) as info:
        make(v2, device="gpu", quantization_bit=3)
    assert str(info.value) == "Z7v2Layer" + GPU_TEXT
    for device in ("GPU", "cuda"):
        layer = make(v2, device=device)
        assert layer.device == device and layer.target_device == "cpu"
        assert layer.forward.__func__ is v2.Z7v2Layer.forward_serial


def test_gpu_check_texts(v2, no_gpu):
    layer, syn = make(v2, layer_topology="RC"), v2.Z7v2Synapse(3, 4)
    calls = {"Z7v2Layer": lambda: make(v2, device="gpu"),
             "Z7v2Layer.forward_gpu": lambda: layer.forward_gpu(torch.rand(1, 2, 4)),
             "Z7v2Layer.to_gpu": layer.to_gpu,
             "Z7v2Synapse": lambda: v2.Z7v2Synapse(3, 4, device="gpu"),
             "Z7v2Synapse.to_gpu": syn.to_gpu}
    for context, call in calls.items():
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == context + GPU_TEXT
    assert layer.device == syn.device == "cpu"


# ------------------------------------------------------------------ profiles

def test_taus_snap_to_the_supported_profiles(v2):
    supported = leakage.get_supported_taus()
    halfway = float((supported[2] + supported[3]) / 2)
    with pytest.warns(UserWarning, match="dt/taus ratio 1.504"):
        layer = make(v2, n=4, taus=[float(supported[1]), 1.0, halfway, 1e-6])
    assert layer.profile_ids.tolist() == [1, 0, 2, 7]
    assert torch.equal(layer.taus, supported[[1, 0, 2, 7]])
    assert torch.equal(layer._base_slope, leakage.get_allowed_slopes()[[1, 0, 2, 7]])
    check_invariants(layer)
    one = make(v2, n=3, taus=0.02)
    assert one.profile_ids.tolist() == [2, 2, 2] and torch.equal(one.taus, supported[[2, 2, 2]])
    before = (one.profile_ids, one.Vleak)
    with pytest.raises(ValueError):
        one.set_taus([0.01, 0.02])
    assert (one.profile_ids, one.Vleak) == before


def test_nan_taus_are_refused_and_minus_inf_snaps_as_zero(v2):
    with pytest.raises(ValueError, match="^tau 1 is NaN: a tau must be a number of seconds$"):
        make(v2, n=4, taus=[0.01, float("nan"), float("-inf"), 0.05])
    one = make(v2, n=3, taus=0.02)
    before = (one.profile_ids, one.Vleak)
    with pytest.raises(ValueError, match="^tau 2 is NaN"):
        one.set_taus([0.02, 0.02, float("nan")])
    assert (one.profile_ids, one.Vleak) == before
    with pytest.warns(UserWarning):
        layer = make(v2, n=3, taus=[float("-inf"), 0.0, -1.0])
    assert layer.profile_ids.tolist() == [7, 7, 7]
    check_invariants(layer)


def test_sample_threshold_variability(v2):
    h = consts.HWParams()
    torch.manual_seed(0)
    t = v2.sample_threshold_variability(3)
    assert t.shape == (3,) and t.dtype == torch.float32 and t.device.type == "cpu"
    torch.manual_seed(0)
    expected = torch.normal(h.THRESHOLD_MEAN, h.THRESHOLD_STD, (3,)).clamp(h.THRESHOLD_MIN, h.THRESHOLD_MAX)
    assert torch.equal(t, expected)
    assert v2.sample_threshold_variability(3, dtype=torch.float64).dtype == torch.float64
    assert v2.sample_threshold_variability(0).shape == (0,)
    many = v2.sample_threshold_variability(20000)
    assert many.min() >= h.THRESHOLD_MIN and many.max() <= h.THRESHOLD_MAX
    assert (many == h.THRESHOLD_MIN).any() and (many == h.THRESHOLD_MAX).any()


def test_mismatch_on_and_off(v2):
    layer = make(v2, n=64, ileak_mismatch=True)
    h = consts.HWParams()
    torch.manual_seed(2)
    layer.apply_mismatch()
    check_invariants(layer)
    first = (layer.Vleak.clone(), layer.Vt.clone(), layer._slope_mismatch.clone())
    layer.apply_mismatch()
    check_invariants(layer)
    assert not torch.equal(first[0], layer.Vleak) and not torch.equal(first[1], layer.Vt)
    assert layer.Vt.min() >= h.THRESHOLD_MIN and layer.Vt.max() <= h.THRESHOLD_MAX
    # Each neuron's slope comes from its own profile.
    torch.manual_seed(2)
    assert torch.equal(first[2], leakage._sample_mismatch(layer.profile_ids))
    # New taus drop the draw until the next pass.
    layer.set_taus(0.03)
    assert layer._slope_mismatch is None and layer._vt_mismatch is None
    check_invariants(layer)
    layer.apply_mismatch()
    layer.ileak_mismatch = False
    rng = torch.get_rng_state()
    net_setup(layer)
    assert torch.equal(torch.get_rng_state(), rng)  # no random numbers drawn
    assert layer._slope_mismatch is None and torch.equal(layer.Vt, layer._vt)
    check_invariants(layer)


# ------------------------------------------------------------------ stability warning

def expected_warning(dt, tau):
    h = consts.HWParams()
    vt = float(torch.tensor(h.THRESHOLD_MEAN, dtype=torch.float32))
    limit = (2.0 * h._vth) / (vt * 0.6)
    worst = float(torch.tensor(dt) / torch.tensor(tau))
    j = 1.0 - ((vt * (2 / 3)) * (0.9 / h._vth)) * worst
    return (f"Z8Layer: dt/taus ratio {worst:.3f} exceeds the BPTT stability limit {limit:.3f} "
            f"(J at mem=0 = {j:.2f}, need |J| < 1). With dt={dt * 1000.0:.1f} ms the minimum "
            f"safe taus is {dt / limit * 1000.0:.1f} ms. Z8 neurons spend >67% of time "
            "quiescent, so gradients can overflow to NaN within a few BPTT epochs. Increase "
            "taus or use a NaN guard (clip_grad_norm + skip step if grad_norm is not finite).")


def test_warning_once_per_set_taus_at_the_users_line(v2):
    fastest = float(leakage.get_supported_taus()[7])
    with recorded() as caught:
        layer = v2.Z7v2Layer(3, [0.01, fastest, 0.02], 0.001, ileak_mismatch=True)
        line = inspect.currentframe().f_lineno - 1
    assert [(w.filename, w.lineno, w.category) for w in caught] == [(__file__, line, UserWarning)]
    assert str(caught[0].message) == expected_warning(0.001, fastest)
    with recorded() as caught:
        net_setup(layer)  # mismatch plays no part in the check
        layer.set_taus(0.0005)
        line = inspect.currentframe().f_lineno - 1
        layer.set_taus(0.05)
    assert [(w.filename, w.lineno) for w in caught] == [(__file__, line)]


def test_no_warning_at_the_limit(v2):
    layer = make(v2, n=2, taus=0.0025)  # dt / tau = 0.4 < 0.42
    worst = float((layer.dt / layer.taus).max())
    vt = layer._vt_mean.item()
    # A leak scale that puts the limit exactly on the ratio, then one just below it.
    vth = worst * (vt * 0.6) / 2.0
    for _ in range(64):
        limit = (2.0 * vth) / (vt * 0.6)
        if limit == worst:
            break
        vth = math.nextafter(vth, math.inf if limit < worst else -math.inf)
    assert (2.0 * vth) / (vt * 0.6) == worst
    layer._vth = vth
    with recorded() as caught:
        layer._warn_dt_taus_ratio()
        layer._vth = math.nextafter(vth, 0.0)
        layer._warn_dt_taus_ratio()
    assert len(caught) == 1


def test_layer_without_neurons_skips_the_check(v2):
    with recorded() as caught:
        layer = make(v2, n=0, taus=0.0005)
    assert caught == [] and layer.taus.shape == (0,)
