"""End to end on the CPU: a ramp over a small LIF network sets each epoch's surrogate
gradient, through the layer module's shared default surrogate."""
import pytest
import torch

from qalixsdk.layers import lif as lif_module
from qalixsdk.optim.surrogate_scheduler.SurrogateRamp import SurrogateRamp
from qalixsdk.surrogate import fast_sigmoid
from ramp_support import OTHER_DEFAULT, OtherLayer, TinyLIF, lif_layer


def gradients(net, x, readout):
    x = x.clone().requires_grad_(True)
    params = list(net.parameters())
    loss = (net(x) * readout).sum()
    return torch.autograd.grad(loss, [x] + params)


def copy_parameters(dst, src):
    with torch.no_grad():
        for d, s in zip(dst.parameters(), src.parameters()):
            d.copy_(s)


def test_each_epoch_trains_with_the_written_slope(shared_defaults):
    torch.manual_seed(0)
    net = TinyLIF()  # both layers share the LIF module's default surrogate
    ramp = SurrogateRamp(net, policy="linear", start_value=25.0, end_value=1.0, total_steps=4)
    assert ramp.surrogates == [lif_module._default_spike_grad]
    x = torch.rand(3, 5, 6) * 2.0
    readout = torch.randn(3, 5, 3)

    first_epoch = None
    for epoch in range(4):
        value = ramp.step()
        assert value == 25.0 - 8.0 * epoch
        assert lif_module._default_spike_grad.slope == value
        assert lif_layer(2).spike_grad.slope == value  # layers built later share it too
        for _ in range(2):
            reference = TinyLIF(spike_grad=fast_sigmoid(slope=value))
            copy_parameters(reference, net)
            got = gradients(net, x, readout)
            expected = gradients(reference, x, readout)
            assert all(torch.equal(g, e) for g, e in zip(got, expected))
            assert got[0].abs().sum() > 0
            with torch.no_grad():  # one plain gradient-descent step
                for p, g in zip(net.parameters(), got[1:]):
                    p.sub_(0.05 * g)
        if first_epoch is None:
            first_epoch = (reference, got)
    # The slope matters: the last epoch's slope gives other gradients at the first weights.
    first_weights, first_grads = first_epoch
    copy_parameters(net, first_weights)
    assert not torch.equal(gradients(net, x, readout)[0], first_grads[0])


def test_defaults_of_two_layer_modules_are_both_written(shared_defaults):
    lif_default, other_default = shared_defaults
    net = torch.nn.Sequential(lif_layer(2), OtherLayer(), lif_layer(3))
    ramp = SurrogateRamp(net, start_value=4.0)
    assert ramp.surrogates == [lif_default, other_default]
    assert lif_default.slope == other_default.slope == 4.0
    assert OtherLayer().spike_grad is OTHER_DEFAULT


@pytest.mark.parametrize("order", ["first", "second"])
def test_shared_defaults_are_restored(order, shared_defaults):
    # Run twice: the second run sees the slope the fixture restored, not 3.0.
    assert lif_module._default_spike_grad.slope == 25.0
    SurrogateRamp(lif_layer(2), start_value=3.0)
    assert lif_module._default_spike_grad.slope == 3.0
