"""Constant records of both chip generations."""
import dataclasses
import inspect
import math

import pytest
import torch

from qalixsdk.backend.Z7 import consts as z7
from qalixsdk.backend.Z8 import consts as z8


def f32(v):
    return torch.tensor(v, dtype=torch.float32).item()


Z7_FIELDS = {
    "NetConstraints": [("max_total_neurons", "int", 256)],
    "QuantParams": [("bits", "int", 5), ("w_min", "float", -0.9), ("w_max", "float", 0.9)],
    "SynapticParams": [("m", "torch.Tensor", 22.3), ("b", "torch.Tensor", 0.0),
                       ("fo", "torch.Tensor", 24.2312), ("to", "torch.Tensor", 2.8501),
                       ("stddv", "torch.Tensor", 4.0)],
    "HWParams": [("C", "torch.Tensor", 100.0), ("_vth", "torch.Tensor", 0.0252),
                 ("vt", "torch.Tensor", 0.204)],
}


@pytest.mark.parametrize("record", list(Z7_FIELDS))
def test_z7_record_fields_in_order_with_declared_types_and_defaults(record):
    cls = getattr(z7, record)
    assert dataclasses.is_dataclass(cls) and cls.__module__ == "qalixsdk.backend.Z7.consts"
    fields = dataclasses.fields(cls)
    assert [(f.name, f.type) for f in fields] == [(n, t) for n, t, _ in Z7_FIELDS[record]]
    assert list(inspect.signature(cls).parameters) == [n for n, _, _ in Z7_FIELDS[record]]
    inst = cls()
    for name, kind, value in Z7_FIELDS[record]:
        got = getattr(inst, name)
        if kind == "torch.Tensor":
            assert isinstance(got, torch.Tensor)
            assert got.dim() == 0 and got.dtype == torch.float32 and got.device.type == "cpu"
            assert not got.requires_grad and got.item() == f32(value)
            # The field default is the shared tensor itself, with no factory.
            assert next(f for f in fields if f.name == name).default is got
            assert next(f for f in fields if f.name == name).default_factory is dataclasses.MISSING
        else:
            assert type(got) is type(value) and got == value


def test_z7_default_tensors_are_shared_between_instances():
    a, b = z7.HWParams(), z7.HWParams()
    assert a.C is b.C and a._vth is b._vth and a.vt is b.vt
    original = a.C.clone()
    try:
        a.C.mul_(2.0)
        assert b.C.item() == 200.0 and z7.HWParams().C.item() == 200.0
    finally:
        a.C.copy_(original)


def test_z7_own_tensor_stays_with_its_instance():
    own = torch.tensor(5.0)
    a = z7.HWParams(C=own)
    assert a.C is own
    assert z7.HWParams().C is not own and z7.HWParams().C.item() == 100.0


def test_z7_values_are_stored_unconverted():
    s = z7.SynapticParams(1.0)
    assert s.m == 1.0 and type(s.m) is float
    assert s.b is z7.SynapticParams().b and s.fo is z7.SynapticParams().fo
    q = z7.QuantParams(4)
    assert (q.bits, q.w_min, q.w_max) == (4, -0.9, 0.9)
    assert z7.HWParams(1, 2, 3) == z7.HWParams(C=1, _vth=2, vt=3)
    assert z7.QuantParams() == z7.QuantParams() and z7.QuantParams() != q
    assert repr(q) == "QuantParams(bits=4, w_min=-0.9, w_max=0.9)"


@pytest.mark.parametrize("cls, attrs", [
    (z7.LayerConsumptionParams, {"no_spike_cons": 1.2e-07, "spike_cons": 2e-12}),
    (z7.SynapseConsumptionParams, {"synapse_dynamic_energy": 2e-13, "synapse_static_power": 1e-12}),
])
def test_z7_consumption_records_hold_class_floats(cls, attrs):
    assert dataclasses.is_dataclass(cls) and dataclasses.fields(cls) == ()
    inst = cls()
    for name, value in attrs.items():
        assert getattr(cls, name) == value and type(getattr(inst, name)) is float
        assert name not in vars(inst)
    with pytest.raises(TypeError):
        cls(**{next(iter(attrs)): 1.0})
    with pytest.raises(TypeError):
        cls(1.0)


@pytest.mark.parametrize("call", [
    lambda: z7.NetConstraints(1, 2),
    lambda: z7.QuantParams(nbits=4),
    lambda: z7.HWParams(1, 2, 3, 4),
])
def test_z7_constructor_binding_errors(call):
    with pytest.raises(TypeError):
        call()


def test_z7_records_are_mutable():
    q = z7.QuantParams()
    q.w_max = 0.5
    assert q.w_max == 0.5 and z7.QuantParams().w_max == 0.9


# ---------------------------------------------------------------- Z7v2 records

def test_z8_hwparams_fields_the_layers_read():
    h = z8.HWParams()
    # The Z7v2 kernels have this leak scale compiled in.
    assert float(h._vth) == 0.0252
    assert h.vt == h.THRESHOLD_MEAN
    assert 0 < h.THRESHOLD_MIN < h.THRESHOLD_MEAN < h.THRESHOLD_MAX
    assert 0 < h.THRESHOLD_STD < h.THRESHOLD_MAX - h.THRESHOLD_MIN
    for name in ("C", "vt", "_vth", "THRESHOLD_MEAN", "THRESHOLD_STD", "THRESHOLD_MIN", "THRESHOLD_MAX"):
        assert math.isfinite(float(getattr(h, name)))
    # Combinable with float tensors the way the weight initialiser uses them.
    draw = torch.ones(2, 3)
    dv = (h.C * draw) * (h.vt / torch.tensor(1.0))
    assert dv.dtype == torch.float32


def test_z8_synapse_gain_is_a_small_one_element_tensor():
    d, h = z8.SynapticParams(), z8.HWParams()
    assert isinstance(d.fo, torch.Tensor) and d.fo.numel() == 1 and d.fo.is_floating_point()
    assert d.fo.to("cpu", dtype=torch.float64).dtype == torch.float64
    # A probe weight of 0.01 stays far below the threshold.
    assert 0.01 * float(d.fo) < 0.05 * float(h.vt)
    # The initialiser's inverse transfer matches the synapse: dV = fo * w.
    assert float(d.m) == pytest.approx(float(d.fo)) and float(d.b) == 0.0
    assert z8.SynapticParams().fo is d.fo


def test_z8_quant_net_and_consumption_records():
    q = z8.QuantParams()
    assert isinstance(q.w_min, float) and isinstance(q.w_max, float) and q.w_min < 0 < q.w_max
    assert isinstance(q.bits, int) and q.bits > 0
    n = z8.NetConstraints()
    for name in ("max_total_neurons", "max_hidden_neurons", "max_output_neurons"):
        assert isinstance(getattr(n, name), int) and getattr(n, name) > 0
    assert n.max_hidden_neurons <= n.max_total_neurons and n.max_output_neurons <= n.max_total_neurons
    lc, sc = z8.LayerConsumptionParams(), z8.SynapseConsumptionParams()
    for obj, name in [(lc, "spike_cons"), (lc, "no_spike_cons"),
                      (sc, "synapse_dynamic_energy"), (sc, "synapse_static_power")]:
        assert isinstance(getattr(obj, name), float) and getattr(obj, name) > 0


@pytest.mark.parametrize("name", ["HWParams", "SynapticParams", "QuantParams", "NetConstraints",
                                  "LayerConsumptionParams", "SynapseConsumptionParams"])
def test_z8_records_are_dataclasses_built_without_arguments(name):
    cls = getattr(z8, name)
    assert dataclasses.is_dataclass(cls) and cls.__module__ == "qalixsdk.backend.Z8.consts"
    assert cls() == cls()
