"""The PSP kernel probe."""
import pytest
import torch
from torch import nn

import qalixsdk.init.fluctuation_init as fi
from fluct_support import ToyLayer


def test_closed_form_and_length():
    lyr = ToyLayer(4, beta=0.9, fo=2.0)
    psp = fi._measure_psp(lyr)
    assert len(psp) == 500 and all(type(v) is float for v in psp)
    # below threshold the membrane is 0.01 * fo * beta**t; per unit weight fo * beta**t
    assert psp[:60] == pytest.approx([2.0 * 0.9 ** t for t in range(60)], rel=1e-5)
    assert fi._measure_psp(lyr, 7) == psp[:7]
    # the probe input is the double 0.01 * fo multiplied into float32 ones
    assert psp[0] == (torch.ones(1, 4) * (0.01 * 2.0)).mean().item() / 0.01


def test_state_and_topology_come_back():
    lyr = ToyLayer(3, "RC", fo=1.5)
    lyr.build_Q()
    saved = {"mem": torch.full((1, 3), 5.0), "spk": torch.ones(1, 3)}
    lyr.state = saved
    fresh = ToyLayer(3, fo=1.5)
    assert fi._measure_psp(lyr, 40) == fi._measure_psp(fresh, 40)   # independent of the state
    assert lyr.state is saved and torch.equal(saved["mem"], torch.full((1, 3), 5.0))
    assert lyr.layer_topology == "RC" and set(lyr.seen_topologies) == {"FF"}


def test_membrane_after_reset():
    lyr = ToyLayer(2, beta=0.4, vt=0.01, fo=3.0)      # probe 0.03 crosses the threshold
    assert fi._measure_psp(lyr, 2) == pytest.approx([(0.03 - 0.01) / 0.01, 0.4 * 0.02 / 0.01])


@pytest.mark.parametrize("n_steps", [0, -3])
def test_no_steps(n_steps):
    lyr = ToyLayer(2)
    lyr.state = "before"
    assert fi._measure_psp(lyr, n_steps) == []
    assert lyr.state == "before" and lyr.seen_topologies == []


class Plain(nn.Module):
    """The one-step protocol without target_device; records the device of each input."""

    def __init__(self, params):
        super().__init__()
        self.n_neurons, self.state, self.layer_topology = 2, None, "FF"
        self.dsp = type("D", (), {"fo": 1.0})()
        if params:
            self.w = nn.Parameter(torch.zeros(1, device="meta"))
        self.devices = []

    def forward_serial(self, x):
        self.devices.append(x.device)
        return x, torch.zeros(1, 2)


@pytest.mark.parametrize("params, target, device", [
    (False, None, "cpu"), (True, None, "meta"), (True, "cpu", "cpu"), (False, "meta", "meta")])
def test_device_choice(params, target, device):
    lyr = Plain(params)
    if target is not None:
        lyr.target_device = target
    fi._measure_psp(lyr, 2)
    assert lyr.devices == [torch.device(device)] * 2


class Failing(ToyLayer):
    def forward_serial(self, x):
        if len(self.seen_topologies) == 3:
            raise RuntimeError("step failed")
        return super().forward_serial(x)


@pytest.mark.parametrize("lyr, n_steps, error", [
    (Failing(2, "RC"), 10, RuntimeError),
    (ToyLayer(2, "RC"), 2.0, TypeError),
], ids=["probe run", "steps not an int"])
def test_errors_restore_the_layer(lyr, n_steps, error):
    lyr.build_Q()
    saved = {"mem": torch.zeros(1, 2), "spk": torch.zeros(1, 2)}
    lyr.state = saved
    with pytest.raises(error):
        fi._measure_psp(lyr, n_steps)
    assert lyr.state is saved and lyr.layer_topology == "RC"


def test_errors_before_the_probe():
    lyr = ToyLayer(2)
    del lyr.dsp
    with pytest.raises(AttributeError):
        fi._measure_psp(lyr)
    lyr = ToyLayer(2)
    lyr.dsp.fo = torch.ones(2)
    with pytest.raises((ValueError, RuntimeError, TypeError)):
        fi._measure_psp(lyr)
    assert lyr.layer_topology == "FF" and lyr.seen_topologies == []


def test_three_values_per_step():
    class PL(ToyLayer):
        def forward_serial(self, x):
            return (*super().forward_serial(x), x)

    lyr = PL(2, "RC")
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        fi._measure_psp(lyr)
    assert lyr.layer_topology == "RC" and lyr.state is None
