"""get_chip_consumption and the modules it bills."""
import warnings

import pytest
import torch
from torch import nn
from torch.nn.utils import parametrize

from qalixsdk.metrics import consumptions as cs

from deploy_nets_support import fill_, frontend, layer, lif, sequential, synapse
import deploy_support as ref

SKIP_NOTICE = ("Frontend power consumption is not supported yet. Skipping the initial Frontend "
               "-> Layer stage in power estimation.")


def spikes(*sizes, batch=3, steps=20, dtype=torch.float32, seed=0):
    gen = torch.Generator().manual_seed(seed)
    return [(torch.rand(batch, steps, n, generator=gen) < 0.3).to(dtype) for n in sizes]


def mixed_weights(net, seed=0):
    """Weights of both signs and magnitudes on both sides of 0.1."""
    gen = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, p in net.named_parameters():
            if name.endswith("weight") or name.endswith("recurrent_weights"):
                p.copy_(torch.rand(p.shape, generator=gen) * 0.6 - 0.3)
    return net


# ---------------------------------------------------------------- the billed modules

def test_power_modules_in_module_order():
    net = sequential("z7v2", [4, 3, 2], with_frontend=False)
    net.insert(1, lif(4))
    assert cs._get_power_modules(net) == [net[0], net[2], net[3], net[4], net[5]]
    syn = synapse("z7v1", 2, 2)
    assert cs._get_power_modules(syn) == [syn]
    nested = nn.Sequential(nn.Sequential(layer("z7v1", 2), nn.ReLU()), synapse("z7v1", 2, 2))
    assert cs._get_power_modules(nested) == [nested[0][0], nested[1]]


def test_leading_frontend_stage_is_dropped_with_a_notice():
    net = sequential("z7v1", [4, 3])
    with pytest.warns(UserWarning) as record:
        mods = cs._get_power_modules(net)
    assert mods == [net[2], net[3]] and type(mods) is list
    assert [str(w.message) for w in record] == [SKIP_NOTICE]


@pytest.mark.parametrize("make", [
    lambda: [frontend(), synapse("z7v1", 2, 2), layer("z7v1", 2)],
    lambda: [frontend("z7v2")],
    lambda: [layer("z7v1", 2), frontend()],
])
def test_other_frontends_stay(make):
    mods = make()
    net = mods[0] if len(mods) == 1 else nn.Sequential(*mods)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert cs._get_power_modules(net) == mods


@pytest.mark.parametrize("model, error, text", [
    ([], TypeError, "model must be a torch.nn.Module, got <class 'list'>"),
    (nn.Sequential(nn.Linear(2, 2)), ValueError,
     "No supported hardware layers were found inside the provided model."),
])
def test_power_module_errors(model, error, text):
    for fn in (cs._get_power_modules, lambda m: cs.get_chip_consumption(m, [], 1e-3)):
        with pytest.raises(error) as info:
            fn(model)
        assert str(info.value) == text


def test_only_a_frontend_stage_left():
    net = nn.Sequential(frontend(), layer("z7v1", 3), lif(3))
    with pytest.warns(UserWarning, match="^Frontend power consumption") as record:
        with pytest.raises(ValueError, match="^After skipping the unsupported frontend stage, no "
                                             "hardware modules remain for power estimation.$"):
            cs._get_power_modules(net)
    assert len(record) == 1
    net.extend(nn.Sequential(lif(3), nn.ReLU()))   # nothing to count either
    with pytest.warns(UserWarning), pytest.raises(ValueError):
        cs.get_chip_consumption(net, spikes(3), 1e-3)


# ---------------------------------------------------------------- the estimate

@pytest.mark.parametrize("rc", [(False, True, False), (True, False, False), (False, False, True),
                                (True, True, True)])
@pytest.mark.parametrize("family", ["z7v1", "z7v2"])
def test_total_against_the_step_by_step_estimate(family, rc):
    """Lists that alternate from a layer: the kit pairs as the two counters do."""
    net = nn.Sequential(layer(family, 6, rc=rc[0]), synapse(family, 6, 5), layer(family, 5, rc=rc[1]),
                        synapse(family, 5, 4), layer(family, 4, rc=rc[2]))
    mixed_weights(net)
    spks = spikes(6, 5, 4)
    got = cs.get_chip_consumption(net, spks, 1e-3)
    assert type(got) is float and got > 0
    assert got == pytest.approx(ref.chip_consumption(net, spks, 1e-3), rel=1e-6)
    # A tensor step gives the same.
    assert cs.get_chip_consumption(model=net, spks=tuple(spks), dt=torch.tensor(1e-3)) == \
        pytest.approx(got, rel=1e-6)


def test_recurrent_layer_spikes_are_billed_twice():
    # layer, synapse, recurrent layer: the recurrent layer's spikes and size enter the spike
    # terms with the synapse that feeds it and with its own matrix.
    net = nn.Sequential(layer("z7v1", 4), synapse("z7v1", 4, 3, value=0.0),
                        layer("z7v1", 3, rc=True, value=0.0))
    spks = spikes(4, 3)
    lcp = cs.LCP1()
    one = (cs._dynamic_spike_power(spks[1], 20e-3, lcp)
           + cs._static_spike_power(3, device="cpu", dtype=torch.float32, lcp=lcp))
    assert cs.get_chip_consumption(net, spks, 1e-3) == pytest.approx(2 * float(one), rel=1e-6)


def test_marks_count_magnitudes_above_a_tenth():
    net = nn.Sequential(layer("z7v1", 2), synapse("z7v1", 2, 3, value=0.0), layer("z7v1", 3))
    spks = [torch.zeros(1, 5, 2), torch.zeros(1, 5, 3)]      # only the static terms remain
    base = cs.get_chip_consumption(net, spks, 1e-3)
    above = torch.nextafter(torch.tensor(0.1), torch.tensor(1.0))
    with torch.no_grad():
        net[1].weight.copy_(torch.tensor([[0.1, -0.1, 0.0], [float(above), -0.2, 0.05]]))
    assert cs.get_chip_consumption(net, spks, 1e-3) - base == pytest.approx(2 * 1e-12, rel=1e-5)


def test_a_parametrized_weight_is_read_as_its_value():
    class Zero(nn.Module):
        def forward(self, w):
            return 0 * w

    net = nn.Sequential(layer("z7v1", 4), synapse("z7v1", 4, 3), layer("z7v1", 3))
    spks = spikes(4, 3)
    plain = cs.get_chip_consumption(net, spks, 1e-3)
    parametrize.register_parametrization(net[1], "weight", Zero())
    fill_(net[1].parametrizations.weight.original, 0.0)
    zeroed = cs.get_chip_consumption(net, spks, 1e-3)
    parametrize.remove_parametrizations(net[1], "weight")
    assert zeroed < plain and zeroed == pytest.approx(cs.get_chip_consumption(net, spks, 1e-3))


def test_frontend_stage_and_no_frontend_give_the_same_total():
    with_frontend = mixed_weights(sequential("z7v2", [5, 4, 3]))
    without = nn.Sequential(*list(with_frontend)[1:])
    spks = spikes(5, 4, 3)
    with pytest.warns(UserWarning) as record:
        a = cs.get_chip_consumption(with_frontend, spks, 1e-3)
    b = cs.get_chip_consumption(without, spks, 1e-3)
    assert [str(w.message) for w in record] == [SKIP_NOTICE]
    assert a == b > 0
    # The kit's layout for a dropped frontend stage (a noted deviation from the two counters,
    # which would bill every weight with the entry before its layer's): spks keeps the
    # stage's layer at index 0, and the remaining list reads from index 1 on.
    assert a == pytest.approx(ref.chip_consumption(with_frontend, spks[1:], 1e-3), rel=1e-6)
    with pytest.raises(RuntimeError):
        ref.chip_consumption(with_frontend, spks, 1e-3)


@pytest.mark.parametrize("frontend_stage", [False, True])
def test_lists_that_do_not_alternate_from_a_layer(frontend_stage):
    """The kit's pairing where the two counters disagree with the layers (a noted deviation):
    every matrix, recurrent ones included, is billed with the spikes of the layer it feeds,
    entry k of spks holding the k-th layer's (the dropped frontend stage's layer first)."""
    mods = [synapse("z7v1", 8, 6), layer("z7v1", 6, rc=True), synapse("z7v1", 6, 4),
            layer("z7v1", 4, rc=True)]
    if frontend_stage:
        mods = [frontend(n=8), layer("z7v1", 8)] + mods
    net = mixed_weights(nn.Sequential(*mods))
    spks = spikes(*([8] if frontend_stage else []), 6, 4)
    first = 1 if frontend_stage else 0
    syn1, lay1, syn2, lay2 = net[-4:]
    lcp, scp = cs.LCP1(), cs.SCP1()
    pairs = [(syn1.weight, first), (lay1.recurrent_weights, first), (syn2.weight, first + 1),
             (lay2.recurrent_weights, first + 1)]
    expected = sum(float(ref.billed(W.detach(), spks[i], 20e-3, lcp, scp)) for W, i in pairs)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        got = cs.get_chip_consumption(net, spks, 1e-3)
        assert got == pytest.approx(expected, rel=1e-6)
        # The two counters would bill the first recurrent matrix [6, 6] with the next
        # layer's 4 neurons.
        with pytest.raises(RuntimeError):
            ref.chip_consumption(net, spks[first:], 1e-3)


def test_a_frontend_left_in_the_list_is_skipped():
    # The frontend's weight is its vector of gains.
    net = mixed_weights(nn.Sequential(frontend(n=4), synapse("z7v1", 4, 3), layer("z7v1", 3)))
    spks = spikes(3)
    got = cs.get_chip_consumption(net, spks, 1e-3)
    assert got == pytest.approx(ref.chip_consumption(net[1:], spks, 1e-3), rel=1e-6)


def test_layers_without_matrices_give_zero_and_still_read_entry_0():
    net = nn.Sequential(layer("z7v1", 3), layer("z7v1", 3))
    assert cs.get_chip_consumption(net, spikes(3, 3), 1e-3) == 0.0
    with pytest.raises(IndexError):
        cs.get_chip_consumption(net, [], 1e-3)


def test_float64_spikes_sum_in_float64():
    net = mixed_weights(sequential("z7v1", [6, 5], with_frontend=False))
    spks = spikes(6, 5, dtype=torch.float64)
    got = cs.get_chip_consumption(net, spks, 1e-3)
    assert got == pytest.approx(ref.chip_consumption(net, spks, 1e-3), rel=1e-12)
    f32 = cs.get_chip_consumption(net, [s.float() for s in spks], 1e-3)
    assert got != f32 and got == pytest.approx(f32, rel=1e-5)


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16])
def test_narrow_float_spikes_are_computed_in_float32(dtype):
    net = mixed_weights(sequential("z7v1", [6, 5], with_frontend=False))
    spks = spikes(6, 5)
    narrow = [s.to(dtype) for s in spks]
    if dtype == torch.float16:
        assert ref.chip_consumption(net, narrow, 1e-3) == 0.0      # the constants underflow
    got = cs.get_chip_consumption(net, narrow, 1e-3)
    assert got > 0 and got == pytest.approx(cs.get_chip_consumption(net, spks, 1e-3), rel=1e-6)


def broken_entry(spks):
    spks[1] = "spikes"
    return spks


@pytest.mark.parametrize("alter, error", [
    (lambda s: s[:1], IndexError),                        # a counter past the end
    (broken_entry, AttributeError),
    (lambda s: [s[0], s[0]], RuntimeError),               # 6 neurons against 5 columns
    (lambda s: [s[0].int(), s[1]], RuntimeError),         # an integer running total
])
def test_estimate_errors_restore_the_gradient_mode(alter, error):
    net = mixed_weights(sequential("z7v1", [6, 5], with_frontend=False))
    with pytest.raises(error):
        cs.get_chip_consumption(net, alter(spikes(6, 5)), 1e-3)
    assert torch.is_grad_enabled()
    with torch.no_grad():
        with pytest.raises(error):
            cs.get_chip_consumption(net, alter(spikes(6, 5)), 1e-3)
        assert not torch.is_grad_enabled()


def test_estimate_leaves_model_and_spikes_alone():
    net = mixed_weights(sequential("z7v1", [6, 5], with_frontend=False))
    spks = spikes(6, 5)
    before = [s.clone() for s in spks], {k: v.clone() for k, v in net.state_dict().items()}
    cs.get_chip_consumption(net, spks, 1e-3)
    assert all(torch.equal(a, b) for a, b in zip(spks, before[0]))
    assert all(torch.equal(v, before[1][k]) for k, v in net.state_dict().items())
    with pytest.raises(TypeError):
        cs.get_chip_consumption(net, spks)
    with pytest.raises(TypeError):
        cs.get_chip_consumption(net, spks, 1e-3, step=1)
