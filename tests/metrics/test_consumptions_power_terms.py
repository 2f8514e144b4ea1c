"""The power terms and consumption records of the power estimate."""
import inspect
from types import SimpleNamespace

import pytest
import torch
from torch import nn

from qalixsdk.backend.Z7 import consts as z7
from qalixsdk.backend.Z8 import consts as z8
from qalixsdk.metrics import consumptions as cs

from deploy_nets_support import CLASSES, frontend, layer, lif, synapse
import deploy_support as ref


def test_module_namespace_in_definition_order():
    names = [n for n in vars(cs) if not n.startswith("__")]
    assert names == ["warnings", "torch", "nn", "LCP1", "SCP1", "LCP2", "SCP2", "Z7v1Layer",
                     "Z7v1Synapse", "Z7v2Layer", "Z7v2Synapse", "Z7v1Frontend", "Z7v2Frontend",
                     "_dynamic_synapse_consumption", "_static_synapse_consumption",
                     "_dynamic_spike_power", "_static_spike_power", "_get_consumption_params",
                     "_get_power_modules", "get_chip_consumption"]
    assert (cs.LCP1, cs.SCP1, cs.LCP2, cs.SCP2) == (
        z7.LayerConsumptionParams, z7.SynapseConsumptionParams,
        z8.LayerConsumptionParams, z8.SynapseConsumptionParams)
    for name in names[13:]:
        params = inspect.signature(getattr(cs, name)).parameters.values()
        assert all(p.default is p.empty and p.kind is p.POSITIONAL_OR_KEYWORD for p in params)


def worked_spikes():
    """B = 2, four steps, two neurons: neuron 0 spikes 3 times in sample 0, neuron 1 once in
    sample 1."""
    spk = torch.zeros(2, 4, 2)
    spk[0, :3, 0] = 1.0
    spk[1, 0, 1] = 1.0
    return spk


WORKED_MASK = torch.tensor([[1, 0], [1, 0], [0, 1]], dtype=torch.int32)   # 2 and 1 per column

Z7V1 = (z7.LayerConsumptionParams(), z7.SynapseConsumptionParams())
# The same constants as float64 tensors: converted to the spikes' dtype by the dynamic terms,
# kept by the static synapse term.
F64 = (SimpleNamespace(spike_cons=torch.tensor(2e-12, dtype=torch.float64)),
       SimpleNamespace(synapse_dynamic_energy=torch.tensor([2e-13], dtype=torch.float64),
                       synapse_static_power=torch.tensor(1e-12, dtype=torch.float64)))


@pytest.mark.parametrize("records, static_dtype", [(Z7V1, torch.float32), (F64, torch.float64)],
                         ids=["numbers", "float64 tensors"])
def test_worked_examples(records, static_dtype):
    lcp, scp = records
    spk = worked_spikes()
    dyn = cs._dynamic_synapse_consumption(WORKED_MASK, spk, 0.01, scp)
    assert dyn.shape == () and dyn.dtype == torch.float32
    assert float(dyn) == pytest.approx(350 * 2e-13, rel=1e-6)
    dsp = cs._dynamic_spike_power(spk, 0.01, lcp)
    assert dsp.shape == () and dsp.dtype == torch.float32
    assert float(dsp) == pytest.approx(200 * 2e-12, rel=1e-6)
    mask = torch.tensor([[1, 0, 1], [1, 1, 0]], dtype=torch.int32)
    sts = cs._static_synapse_consumption(mask, scp)
    assert sts.shape == () and sts.dtype == static_dtype
    assert float(sts) == pytest.approx(4 * 1e-12, rel=1e-6)
    stp = cs._static_spike_power(7, device=torch.device("cpu"), dtype=torch.float64, lcp=lcp)
    assert stp.shape == () and stp.dtype == torch.float64 and float(stp) == pytest.approx(7 * 2e-12)
    # The same values as the step-by-step formulation.
    for got, want in [(dyn, ref.dynamic_synapse(WORKED_MASK, spk, 0.01, scp)),
                      (dsp, ref.dynamic_spike(spk, 0.01, lcp)),
                      (sts, ref.static_synapse(mask, scp))]:
        assert got.dtype == want.dtype and torch.allclose(got, want, rtol=1e-6, atol=0)


def test_static_spike_power_of_no_neurons_and_of_a_number():
    lcp = z7.LayerConsumptionParams()
    zero = cs._static_spike_power(0, device="cpu", dtype=torch.float32, lcp=lcp)
    assert zero.shape == () and float(zero) == 0.0
    out = cs._static_spike_power(3, device=torch.device("meta"), dtype=torch.bfloat16, lcp=lcp)
    assert out.shape == () and out.device.type == "meta" and out.dtype == torch.bfloat16


def test_zero_marks_or_spikes_give_zero():
    lcp, scp = Z7V1
    spk, mask = worked_spikes(), torch.zeros(3, 2, dtype=torch.int32)
    assert float(cs._dynamic_synapse_consumption(mask, spk, 0.01, scp)) == 0.0
    assert float(cs._static_synapse_consumption(mask, scp)) == 0.0
    assert float(cs._dynamic_synapse_consumption(WORKED_MASK, torch.zeros_like(spk), 0.01, scp)) == 0.0
    assert float(cs._dynamic_spike_power(torch.zeros_like(spk), 0.01, lcp)) == 0.0


def test_results_land_on_the_device_of_their_operands():
    # "meta" stands for a second device: the mask stays on the CPU, the spikes are elsewhere.
    lcp, scp = F64
    spk = worked_spikes().to("meta")
    assert cs._dynamic_synapse_consumption(WORKED_MASK, spk, 0.01, scp).device.type == "meta"
    assert cs._dynamic_spike_power(spk, 0.01, lcp).device.type == "meta"
    assert cs._static_synapse_consumption(WORKED_MASK, scp).device.type == "cpu"
    meta_scp = SimpleNamespace(synapse_static_power=torch.tensor(1e-12).to("meta"))
    assert cs._static_synapse_consumption(WORKED_MASK.to("meta"), meta_scp).device.type == "meta"
    assert cs._static_spike_power(2, device="meta", dtype=torch.float32, lcp=lcp).device.type == "meta"


def test_term_errors():
    lcp, scp = Z7V1
    with pytest.raises(AttributeError):
        cs._dynamic_synapse_consumption(WORKED_MASK, worked_spikes(), 0.01, lcp)
    with pytest.raises(AttributeError):
        cs._static_spike_power(2, device="cpu", dtype=torch.float32, lcp=scp)
    with pytest.raises(RuntimeError):      # 3 spiking neurons, 2 mask columns
        cs._dynamic_synapse_consumption(WORKED_MASK, torch.zeros(2, 4, 3), 0.01, scp)
    with pytest.raises(IndexError):        # no time axis
        cs._dynamic_spike_power(torch.zeros(2, 4), 0.01, lcp)
    with pytest.raises(TypeError):
        cs._static_synapse_consumption(WORKED_MASK)
    with pytest.raises(TypeError):
        cs._dynamic_spike_power(worked_spikes(), 0.01, lcp, lcp)


class BothFrontends(CLASSES["z7v1"][0], CLASSES["z7v2"][0]):
    pass


@pytest.mark.parametrize("make, family", [
    (lambda: synapse("z7v1", 2, 2), "z7v1"),
    (lambda: layer("z7v1", 2), "z7v1"),
    (lambda: frontend("z7v1"), "z7v1"),
    (lambda: synapse("z7v2", 2, 2), "z7v2"),
    (lambda: layer("z7v2", 2), "z7v2"),
    (lambda: frontend("z7v2"), "z7v2"),
    (lambda: BothFrontends(2), "z7v2"),    # Z7v2 is tested first
])
def test_consumption_records_of_a_module(make, family):
    mod = make()
    lcp, scp = cs._get_consumption_params(mod)
    consts = z7 if family == "z7v1" else z8
    assert type(lcp) is consts.LayerConsumptionParams
    assert type(scp) is consts.SynapseConsumptionParams
    assert cs._get_consumption_params(mod)[0] is not lcp


@pytest.mark.parametrize("make, name", [(lambda: lif(3), "LIFLayer"),
                                        (lambda: nn.Linear(2, 2), "Linear")])
def test_consumption_records_of_other_modules(make, name):
    with pytest.raises(ValueError, match=f"^Unsupported module type for consumption params: {name}$"):
        cs._get_consumption_params(make())
