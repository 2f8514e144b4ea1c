"""The CPU steps' gradients against finite differences (first and second order), through
the leak of both chip generations, with a trainable leak as well."""
import pytest
import torch

from qalixsdk.layers import Z7v1Layer, Z7v2Layer

LAYERS = {
    # The detached reset: the surrogate's gradient of a spike that did not happen would
    # otherwise enter the membrane's (it is not a derivative of the values).
    "Z7v1": lambda: Z7v1Layer(3, [0.005, 0.01, 0.02], 0.001, detach_reset=True),
    "Z7v2": lambda: Z7v2Layer(3, [0.005, 0.01, 0.02], 0.001),
}
# Inputs that keep every membrane positive and below the threshold: the step is smooth there.
SCALE = {"Z7v1": 6.0, "Z7v2": 0.06}


@pytest.mark.parametrize("name", LAYERS)
def test_gradcheck_of_three_steps(name):
    layer = LAYERS[name]()
    vleak = layer.Vleak.double().requires_grad_()
    layer.Vleak = vleak
    torch.manual_seed(0)
    x = (0.2 + torch.rand(2, 3, 3, dtype=torch.float64)) * SCALE[name] / 1.2
    x.requires_grad_()

    def membranes(x, vleak):
        layer.Vleak = vleak
        layer.reset()
        mems = [layer.forward_serial(x[:, t])[1] for t in range(3)]
        return torch.stack(mems, 1)

    spk = layer.forward_serial(x[:, 0])[0]
    assert spk.sum() == 0 and (membranes(x, vleak) > 0).all()
    assert torch.autograd.gradcheck(membranes, (x, vleak))
    assert torch.autograd.gradgradcheck(membranes, (x, vleak))
