"""The spike-statistics mixin and its counters."""
import inspect

import pytest
import torch
from torch import nn

from qalixsdk.layers.SpikeStats import SpikeStats


class Host(SpikeStats, nn.Module):
    def __init__(self):
        nn.Module.__init__(self)
        SpikeStats.__init__(self)
        self.weight = nn.Parameter(torch.ones(2))
        self.enable_metrics(False)


def counts(h):
    return h._spk_count.item(), h._n_obs.item()


@pytest.fixture
def host():
    h = Host()
    h.enable_metrics(True)
    return h


def test_new_host():
    h = Host()
    assert h._metrics_enabled is False
    assert h._metrics_cfg == {"track_spike_rate": True, "per_neuron": False}
    assert Host()._metrics_cfg is not h._metrics_cfg
    out = h.get_metrics()
    assert list(out) == ["spike_rate_running"]
    assert out["spike_rate_running"].dim() == 0 and out["spike_rate_running"].item() == 0.0
    assert list(h.state_dict()) == ["weight"]
    buffers = dict(h.named_buffers())
    assert set(buffers) == {"_spk_count", "_n_obs"}
    assert all(b.dtype == torch.float32 and b.device.type == "cpu" and b.dim() == 0
               for b in buffers.values())
    assert Host.__mro__[1:3] == (SpikeStats, nn.Module)
    assert SpikeStats.__bases__ == (object,)


@pytest.mark.parametrize("call, enabled, cfg_extra", [
    (lambda h: h.enable_metrics(), True, {}),
    (lambda h: h.enable_metrics(per_neuron=False), True, {}),
    (lambda h: h.enable_metrics(False, track_spike_rate=True), False, {}),
    (lambda h: h.enable_metrics(enabled=0, colour="red"), False, {"colour": "red"}),
    (lambda h: h.enable_metrics([1]), True, {}),
])
def test_enable_metrics(call, enabled, cfg_extra):
    h = Host()
    assert call(h) is h
    assert h._metrics_enabled is enabled
    assert h._metrics_cfg == {"track_spike_rate": True, "per_neuron": False, **cfg_extra}


def test_total_counting_worked_example(host):
    host.reset_metrics()
    host._update_metrics_nograd(torch.tensor([[1.0, 0.0, 1.0], [0.0, 1.0, 0.0]]))
    host._update_metrics_nograd(torch.zeros(4, 3))
    assert counts(host) == (3.0, 18.0)
    rate = host.get_metrics()["spike_rate_running"]
    assert rate.item() == pytest.approx(3 / 18, rel=1e-6)
    assert counts(host) == (3.0, 18.0)
    assert torch.equal(host.get_metrics()["spike_rate_running"], rate)


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16, torch.float64, torch.int64, torch.bool])
def test_other_spike_dtypes_are_counted_exactly(host, dtype):
    spk = torch.zeros(64, 100, dtype=dtype)
    spk[:, :77] = 1                                  # 4928 spikes: beyond half precision's exact range
    host._update_metrics_nograd(spk)
    assert counts(host) == (4928.0, 6400.0)
    assert host._spk_count.dtype == torch.float32


@pytest.mark.parametrize("switch", [
    lambda h: h.enable_metrics(False),
    lambda h: h.enable_metrics(True, track_spike_rate=False),
])
def test_no_counting_while_off(host, switch):
    host._update_metrics_nograd(torch.ones(3))
    switch(host)
    count_before = host._spk_count
    host._update_metrics_nograd(torch.ones(5, 5))
    assert counts(host) == (3.0, 3.0) and host._spk_count is count_before
    host._update_metrics_nograd("not a tensor")      # nothing is read while off


def test_reset_keeps_switch_options_and_tensors(host):
    host.enable_metrics(True, per_neuron=False, extra=1)
    host._update_metrics_nograd(torch.ones(2, 2))
    count = host._spk_count
    assert host.reset_metrics() is None
    assert counts(host) == (0.0, 0.0) and host._spk_count is count
    assert host._metrics_enabled and host._metrics_cfg["extra"] == 1


def test_get_metrics_detach(host):
    host._update_metrics_nograd(torch.tensor([1.0, 0.0, 0.0, 1.0]))
    plain = host.get_metrics(detach=False)["spike_rate_running"]
    detached = host.get_metrics()["spike_rate_running"]
    assert torch.equal(plain, host._spk_count / (host._n_obs + torch.tensor(1e-12)))
    assert torch.equal(plain, detached) and not detached.requires_grad
    assert counts(host) == (2.0, 4.0)
    assert str(inspect.signature(SpikeStats.get_metrics)) == "(self, detach=True)"


def test_update_records_no_gradient(host):
    x = torch.ones(2, 3, requires_grad=True)
    spk = x * 1.0
    with torch.enable_grad():
        host._update_metrics_nograd(spk)
    assert host._spk_count.grad_fn is None and not host._spk_count.requires_grad


def test_per_neuron_one_dimensional_counts_like_total(host):
    host.enable_metrics(per_neuron=True)
    host._update_metrics_nograd(torch.tensor([1.0, 0.0, 1.0, 1.0]))
    assert counts(host) == (3.0, 4.0)


@pytest.mark.parametrize("spk, exc, text", [
    (torch.ones(2, 3), RuntimeError, "per-neuron spike counting is not supported"),
    (torch.ones(2, 3, 4), RuntimeError, "per-neuron spike counting is not supported"),
    (torch.tensor(1.0), IndexError, "Dimension specified as 0"),
])
def test_per_neuron_refusals_leave_counters_untouched(host, spk, exc, text):
    host._update_metrics_nograd(torch.ones(3))
    host.enable_metrics(per_neuron=True)
    count, n_obs = host._spk_count, host._n_obs
    with pytest.raises(exc, match=text):
        host._update_metrics_nograd(spk)
    assert counts(host) == (3.0, 3.0)
    assert host._spk_count is count and host._n_obs is n_obs


def test_counters_follow_the_host_and_the_spikes(host):
    host.to(torch.float64)
    assert host._spk_count.dtype == torch.float64
    host._update_metrics_nograd(torch.ones(2, 2, device="meta"))
    assert host._spk_count.device.type == "meta" and host._n_obs.device.type == "meta"
    assert "_spk_count" in dict(host.named_buffers()) and list(host.state_dict()) == ["weight"]


def test_construction():
    assert str(inspect.signature(SpikeStats)) == "()"
    assert str(inspect.signature(SpikeStats.enable_metrics)) == "(self, enabled=True, **cfg)"
    with pytest.raises(TypeError):
        SpikeStats.__init__(Host(), 1)

    class NotAModule(SpikeStats):
        pass

    with pytest.raises(AttributeError):
        NotAModule()

    class Cooperative(SpikeStats, nn.Module):
        def __init__(self):
            super().__init__()                       # SpikeStats -> nn.Module
            self.w = nn.Parameter(torch.zeros(1))

    c = Cooperative()
    assert list(c.state_dict()) == ["w"] and c._metrics_enabled is False
