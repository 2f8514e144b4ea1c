"""Plain-weight state dicts of tempered networks (save and load hooks, key builders) and the
hard-sign export (hardware_state_dict, bake_hardware_weights_)."""
import copy
import re
from collections import OrderedDict

import pytest
import torch
import torch.nn as nn
from torch.nn.utils import parametrize

import sign_support as ref
from sign_support import Net, Recurrent, Synapse
from qalixsdk.backend.rowblock_sign import RowBlockSignParam
from qalixsdk.optim.sign_scheduler.SignTempering import SignTempering

SUFFIXES = ["original", "0.theta_m", "0.a", "0.alpha"]


def sign_param(layer, name="weight"):
    return getattr(layer.parametrizations, name)[0]


def tempered_net(seed=0, **kw):
    torch.manual_seed(seed)
    net = Net()
    return net, SignTempering(net, 5, **kw)


def hard_weight(p):
    return ref.weight(p.theta_m.detach(), p.a.detach(), p.alpha, p.block_size, p.max_abs, hard=True)


class Block(nn.Module):
    def __init__(self):
        super().__init__()
        self.syn = Synapse(7, 3)


class Model(nn.Module):
    """A tempered network held as submodule `core` between two plain modules."""

    def __init__(self):
        super().__init__()
        self.pre = nn.Linear(3, 8)
        self.core = Net()
        self.post = nn.Linear(16, 2)


# ---------------------------------------------------------------------- keys


@pytest.mark.parametrize("module_name, weight_id, key, prefix", [
    ("fc1", "weight", "fc1.weight", "fc1.parametrizations.weight."),
    ("block.syn", "recurrent_weights", "block.syn.recurrent_weights", "block.syn.parametrizations.recurrent_weights."),
    ("", "weight", "weight", "parametrizations.weight."),
    (None, "weight", "weight", "parametrizations.weight."),
    (3, "weight", "3.weight", "3.parametrizations.weight."),
])
def test_key_builders(module_name, weight_id, key, prefix):
    assert SignTempering._state_key(module_name, weight_id) == key
    assert SignTempering._parametrized_state_prefix(module_name, weight_id) == prefix
    if not module_name:
        assert SignTempering._state_key(module_name, weight_id) is weight_id


def test_save_keys():
    net, _ = tempered_net()
    assert list(net.state_dict()) == ["fc1.weight", "rec.recurrent_weights"]
    syn = Synapse(6, 2)
    SignTempering(syn, 3)
    assert list(syn.state_dict()) == ["weight"]
    outer = nn.Module()
    outer.block = Block()
    t = SignTempering(outer, 3)
    assert list(outer.state_dict()) == ["block.syn.weight"]
    t._state_dict_hook_handle.remove()
    assert list(outer.state_dict()) == ["block.syn.parametrizations.weight." + s for s in SUFFIXES]
    model = Model()
    plain = model.state_dict()
    SignTempering(model.core, 3)
    saved = model.state_dict()
    assert list(saved) == ["pre.weight", "pre.bias", "core.fc1.weight", "core.rec.recurrent_weights",
                           "post.weight", "post.bias"]
    for k in ("pre.weight", "pre.bias", "post.weight", "post.bias"):
        assert torch.equal(saved[k], plain[k])


def test_saved_values():
    net, t = tempered_net()
    t.step(net, 2)
    soft = net.state_dict()
    torch.testing.assert_close(soft["fc1.weight"], net.fc1.weight, rtol=0, atol=0)
    torch.testing.assert_close(soft["rec.recurrent_weights"], net.rec.recurrent_weights, rtol=0, atol=0)
    assert not any(v.requires_grad for v in soft.values())
    soft["fc1.weight"].add_(1.0)
    assert not torch.equal(soft["fc1.weight"], net.fc1.weight)
    t.save_hard = True                                    # changes the next save
    hard = net.state_dict()
    torch.testing.assert_close(hard["fc1.weight"], hard_weight(sign_param(net.fc1)))
    assert ref.block_signs_ok(hard["rec.recurrent_weights"])
    assert (hard["rec.recurrent_weights"].abs() > 0).all()


def test_round_trip_through_a_file(tmp_path):
    sender, t = tempered_net(seed=1)
    t.step(sender, 3)
    path = tmp_path / "net.pt"
    torch.save(sender.state_dict(), path)
    saved = torch.load(path, weights_only=True)
    receiver, r = tempered_net(seed=2)
    r.step(receiver, 3)                                   # the plain form carries no alpha
    result = receiver.load_state_dict(torch.load(path, weights_only=True), strict=True)
    assert not result.missing_keys and not result.unexpected_keys
    for name, key in [("fc1", "fc1.weight"), ("rec", "rec.recurrent_weights")]:
        layer = getattr(receiver, name)
        W = saved[key]
        torch.testing.assert_close(getattr(layer, key.split(".")[1]), ref.reproduced(W), rtol=1e-4, atol=1e-6)
        got = getattr(layer, key.split(".")[1]).detach()
        for _, r0, r1 in ref.block_ranges(W.shape[0], 5):       # largest magnitudes shrink by 1 - eps
            torch.testing.assert_close(got[r0:r1].abs().amax(0), W[r0:r1].abs().amax(0) * (1 - 1e-4),
                                       rtol=1e-5, atol=1e-7)
    assert sign_param(receiver.fc1).alpha.item() == pytest.approx(r.alpha_schedule(3, 5, 0.5, 10.0))


def test_hard_save_loads_back_as_soft_latents():
    sender, t = tempered_net(seed=3, save_hard=True)
    state = sender.state_dict()
    receiver, _ = tempered_net(seed=4)
    receiver.load_state_dict(state)
    torch.testing.assert_close(receiver.fc1.weight, ref.reproduced(state["fc1.weight"]), rtol=1e-4, atol=1e-6)


def test_untempered_state_dict_is_converted():
    torch.manual_seed(5)
    plain = Net()
    state = plain.state_dict()
    assert not ref.block_signs_ok(state["fc1.weight"])
    receiver, _ = tempered_net(seed=6)
    receiver.load_state_dict(state)
    p = sign_param(receiver.fc1)
    theta, a = ref.latents_of(state["fc1.weight"], 5, 0.9, 0.5)
    torch.testing.assert_close(p.theta_m, theta, rtol=0, atol=1e-6)
    torch.testing.assert_close(p.a, a, rtol=1e-6, atol=1e-6)
    assert ref.block_signs_ok(receiver.fc1.weight.detach())
    assert receiver.fc1.parametrizations.weight.original.data_ptr() != state["fc1.weight"].data_ptr()
    torch.testing.assert_close(receiver.fc1.parametrizations.weight.original, state["fc1.weight"])


def parametrized_state(net):
    t = SignTempering(net, 3)
    t._state_dict_hook_handle.remove()
    return net.state_dict()


def test_parametrized_form_loads_unchanged():
    sender, t = tempered_net(seed=7)
    t._state_dict_hook_handle.remove()
    state = sender.state_dict()
    receiver, _ = tempered_net(seed=8)
    receiver.load_state_dict(state)
    assert torch.equal(sign_param(receiver.fc1).theta_m, sign_param(sender.fc1).theta_m)


def test_conversion_of_a_dictionary():
    net, _ = tempered_net(seed=9)
    W = torch.randn(8, 16, dtype=torch.float64) * 0.3
    stale = {"x": torch.zeros(1)}
    stale.update({"fc1.parametrizations.weight." + s: torch.zeros(1) for s in SUFFIXES})
    state = OrderedDict(stale)
    state["fc1.weight"] = W
    state["rec.recurrent_weights"] = "not a tensor"
    state["ghost.weight"] = torch.zeros(8, 16)             # no such module: not looked at
    state["fc1.parametrizations.weight.0.__class__"] = torch.zeros(1)
    SignTempering._replace_constrained_weights_with_parametrization_state(net, state)
    assert list(state) == ["x"] + ["fc1.parametrizations.weight." + s for s in SUFFIXES] + [
        "rec.recurrent_weights", "ghost.weight", "fc1.parametrizations.weight.0.__class__"]
    theta, a, alpha = sign_param(net.fc1).state_from_constrained_weight(W)
    assert torch.equal(state["fc1.parametrizations.weight.0.theta_m"], theta)
    assert torch.equal(state["fc1.parametrizations.weight.0.a"], a)
    assert torch.equal(state["fc1.parametrizations.weight.0.alpha"], alpha)
    original = state["fc1.parametrizations.weight.original"]
    assert original.dtype == torch.float64 and torch.equal(original, W) and original.data_ptr() != W.data_ptr()
    assert state["rec.recurrent_weights"] == "not a tensor"
    assert not any(k.startswith("rec.parametrizations") for k in state)
    with pytest.raises(RuntimeError, match="rec"):
        net.load_state_dict(state)


def test_prefixed_conversion_and_nested_loading():
    model = Model()
    SignTempering(model.core, 3)
    torch.manual_seed(10)
    donor = Model()
    state = donor.state_dict()
    model.load_state_dict(state)
    assert torch.equal(model.pre.weight, donor.pre.weight)
    torch.testing.assert_close(model.core.fc1.weight, ref.reproduced(donor.core.fc1.weight.detach()),
                               rtol=1e-4, atol=1e-6)
    d = {"core.fc1.weight": torch.randn(8, 16)}
    SignTempering._replace_constrained_weights_with_parametrization_state(model.core, d, prefix="core.")
    assert list(d) == ["core.fc1.parametrizations.weight." + s for s in SUFFIXES]


def test_shape_errors_of_loading():
    net, _ = tempered_net()
    state = {"fc1.weight": torch.randn(8, 16), "rec.recurrent_weights": torch.randn(15, 16)}
    message = "Expected weight shape (16, 16), got (15, 16)"
    with pytest.raises(AssertionError, match=re.escape(message)):
        SignTempering._replace_constrained_weights_with_parametrization_state(net, state)
    assert "fc1.weight" not in state and "rec.recurrent_weights" in state
    assert "fc1.parametrizations.weight.0.a" in state
    with pytest.raises(AssertionError, match=re.escape(message)):
        net.load_state_dict({"fc1.weight": torch.randn(8, 16), "rec.recurrent_weights": torch.randn(15, 16)})


def test_one_layer_alone_is_not_converted():
    net, _ = tempered_net()
    own = net.fc1.state_dict()
    assert list(own) == ["parametrizations.weight." + s for s in SUFFIXES]
    theta = sign_param(net.fc1).theta_m.detach().clone()
    net.fc1.load_state_dict(own)
    assert torch.equal(sign_param(net.fc1).theta_m, theta)


def test_two_temperings():
    net, first = tempered_net()
    second = SignTempering(net, 5, save_hard=True)
    state = net.state_dict()
    assert list(state) == ["fc1.weight", "rec.recurrent_weights"]
    torch.testing.assert_close(state["fc1.weight"], hard_weight(sign_param(net.fc1)))
    net.load_state_dict(state)
    torch.testing.assert_close(net.fc1.weight, ref.reproduced(state["fc1.weight"]), rtol=1e-4, atol=1e-6)


def test_deep_copy_keeps_the_plain_form():
    net, t = tempered_net(seed=11)
    clone = copy.deepcopy(net)
    with torch.no_grad():
        sign_param(clone.fc1).theta_m.add_(0.5)
    state = clone.state_dict()
    torch.testing.assert_close(state["fc1.weight"], clone.fc1.weight, rtol=0, atol=0)
    net.load_state_dict(state)
    torch.testing.assert_close(net.fc1.weight, ref.reproduced(state["fc1.weight"]), rtol=1e-4, atol=1e-6)


# ---------------------------------------------------------------------- export


def test_hardware_state_dict_call_forms():
    net, t = tempered_net(seed=12)
    by_class = SignTempering.hardware_state_dict(net)
    by_object = t.hardware_state_dict(net)
    other, _ = tempered_net(seed=13)
    ignored = SignTempering.hardware_state_dict(net, other)
    assert type(by_class) is OrderedDict and not hasattr(by_class, "_metadata")
    for d in (by_object, ignored):
        assert list(d) == list(by_class) and all(torch.equal(d[k], by_class[k]) for k in d)
    message = "hardware_state_dict requires a model when called on a SignTempering instance"
    for call in (lambda: t.hardware_state_dict(), lambda: SignTempering.hardware_state_dict(None)):
        with pytest.raises(ValueError, match="^" + message + "$"):
            call()
    assert t.hardware_state_dict.__doc__.startswith("Return a plain state dict with concrete inference weights")


def test_hardware_state_dict_values_and_no_change():
    net, t = tempered_net(seed=14)
    with torch.no_grad():
        sign_param(net.fc1).a[0, 0] = 0.0
    params = list(net.named_parameters())
    buffers = {n: b.clone() for n, b in net.named_buffers()}
    values = {n: p.detach().clone() for n, p in params}
    hw = SignTempering.hardware_state_dict(net)
    assert list(hw) == ["fc1.weight", "rec.recurrent_weights"]
    for key, layer, name in [("fc1.weight", net.fc1, "weight"), ("rec.recurrent_weights", net.rec, "recurrent_weights")]:
        p = sign_param(layer, name)
        torch.testing.assert_close(hw[key], hard_weight(p), rtol=0, atol=0)
        torch.testing.assert_close(hw[key].abs(), p.max_abs * torch.sigmoid(p.theta_m.detach()))
    assert (hw["fc1.weight"][:5, 0] > 0).all()
    soft = SignTempering.hardware_state_dict(net, hard=False)
    torch.testing.assert_close(soft["fc1.weight"], net.fc1.weight, rtol=0, atol=0)
    assert torch.equal(soft["fc1.weight"], net.state_dict()["fc1.weight"])
    hw["fc1.weight"].zero_()
    assert list(net.named_parameters()) == params
    assert all(torch.equal(p, values[n]) for n, p in params)
    assert all(torch.equal(b, buffers[n]) for n, b in net.named_buffers())
    assert list(SignTempering.hardware_state_dict(net.fc1)) == ["weight"]


class WithExtra(nn.Module):
    def __init__(self):
        super().__init__()
        self.fc = nn.Linear(2, 2)
        self.extra = {"kind": "plain"}

    def get_extra_state(self):
        return self.extra

    def set_extra_state(self, state):
        self.extra = state


def test_untempered_network_export():
    net = WithExtra()
    hw = SignTempering.hardware_state_dict(net)
    assert list(hw) == ["_extra_state", "fc.weight", "fc.bias"]
    assert hw["_extra_state"] is net.extra
    assert torch.equal(hw["fc.weight"], net.fc.weight) and hw["fc.weight"].data_ptr() != net.fc.weight.data_ptr()
    assert SignTempering.bake_hardware_weights_(net) is net and list(net.state_dict()) == list(hw)


def test_bake():
    net, t = tempered_net(seed=15)
    weight, rec = net.fc1.parametrizations.weight.original, net.rec.parametrizations.recurrent_weights.original
    hw = SignTempering.hardware_state_dict(net)
    assert SignTempering.bake_hardware_weights_(net) is net
    assert type(net.fc1) is Synapse and type(net.rec) is Recurrent
    assert net.fc1.weight is weight and net.rec.recurrent_weights is rec and weight.requires_grad
    assert torch.equal(net.fc1.weight, hw["fc1.weight"]) and torch.equal(rec, hw["rec.recurrent_weights"])
    assert [n for n, _ in net.named_parameters()] == ["fc1.weight", "rec.recurrent_weights"]
    state = net.state_dict()
    assert list(state) == ["fc1.weight", "rec.recurrent_weights"] and torch.equal(state["fc1.weight"], weight)
    t.step(net, 3)
    SignTempering.bake_hardware_weights_(net)
    assert torch.equal(net.fc1.weight, hw["fc1.weight"])
    net.load_state_dict({k: torch.zeros_like(v) for k, v in state.items()})
    assert (net.fc1.weight == 0).all()


def test_bake_soft_and_both_weights():
    layer = Recurrent(10)
    layer.weight = nn.Parameter(torch.randn(10, 4, dtype=torch.float64))
    layer.recurrent_weights = nn.Parameter(layer.recurrent_weights.detach().double())
    t = SignTempering(layer, 3)
    parametrize.register_parametrization(
        layer, "recurrent_weights", RowBlockSignParam(W_init=layer.recurrent_weights.detach().clone()))
    t.step(layer, 1)
    soft = {"weight": layer.weight.detach().clone(), "recurrent_weights": layer.recurrent_weights.detach().clone()}
    SignTempering.bake_hardware_weights_(layer, hard=False)
    assert type(layer) is Recurrent and not parametrize.is_parametrized(layer)
    for name, value in soft.items():
        assert torch.equal(getattr(layer, name), value)
