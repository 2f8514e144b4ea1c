"""init_weights (init.lif)."""
import collections
import inspect

import pytest
import torch
from torch import nn

from qalixsdk.init.lif import init_weights


class _Holder(nn.Module):
    def __init__(self, name, shape):
        super().__init__()
        setattr(self, name, nn.Parameter(torch.zeros(shape)))


def _fill(t, value=1.0, *, offset=0.0):
    with torch.no_grad():
        t.fill_(value + offset)


@pytest.mark.parametrize("name", ["weight", "recurrent_weights"])
@pytest.mark.parametrize("spec, expected", [
    (_fill, 1.0),
    ((_fill, {"offset": 0.5}), 1.5),
    ((_fill, (2.0,), {"offset": 0.5}), 2.5),
    ((nn.init.constant_, {"val": -0.25}), -0.25),
])
def test_init_weights_applies_every_spec_form_in_place(name, spec, expected):
    layer = _Holder(name, (3, 4))
    param = getattr(layer, name)
    assert init_weights(layer, init=spec) is None
    assert getattr(layer, name) is param and param.shape == (3, 4) and param.requires_grad
    assert torch.equal(param.detach(), torch.full((3, 4), expected))
    assert param.grad_fn is None


def test_init_weights_xavier_draw_and_errors():
    torch.manual_seed(0)
    layer = _Holder("weight", (50, 30))
    init_weights(layer, init=nn.init.xavier_uniform_)
    bound = (6.0 / 80.0) ** 0.5
    w = layer.weight.detach()
    assert w.abs().max() <= bound and w.abs().max() > 0.9 * bound
    with pytest.raises(KeyError) as info:
        init_weights(nn.ReLU(), init=nn.init.xavier_uniform_)
    assert info.value.args[0] == ("init_weights must receive in input a layer class with either "
                                  "'weight' or 'recurrent_weights' parameter")
    with pytest.raises(TypeError):
        init_weights(layer, init=[nn.init.zeros_])
    assert str(inspect.signature(init_weights)) == "(layer, init)"


def test_init_weights_accepts_ordered_dict_keywords():
    layer = _Holder("weight", (2, 2))
    init_weights(layer, init=(_fill, collections.OrderedDict(offset=1.0)))
    assert torch.equal(layer.weight.detach(), torch.full((2, 2), 2.0))
