"""is_net_deployable: the checks, their labels and the printed report."""
import dataclasses
import math
import warnings

import pytest
import torch
from torch import nn
from torch.nn.utils import parametrize

from qalixsdk.utils import deploy_check as dc

from deploy_nets_support import fill_, frontend, layer, sequential, synapse, verdicts

C1 = "First layer is Frontend and nb_inputs <= 16"
C5 = "All synapse parameters within corresponding layer weight range"


def c2(layer_name):
    return f"Second layer is {layer_name}"


def c3(family):
    v = family[3]
    return f"Only Z7v{v}Synapse/Z7v{v}Layer allowed and alternating (after first layer)"


def c4(family, limit):
    return f"Total core neurons (excluding frontend Z7v{family[3]}Layer) <= {limit}"


def c6(block=5):
    return f"Sign-topology per-column blocks (block={block}) on all non-Frontend 2D weights"


def check(net, capsys):
    """(result, {label: verdict}, printed text) of one call."""
    result = dc.is_net_deployable(net)
    text = capsys.readouterr().out
    return result, verdicts(text), text


def test_passing_z7v1_network_report(capsys):
    net = sequential("z7v1", [20, 30, 10])
    state = {k: v.clone() for k, v in net.state_dict().items()}
    result = dc.is_net_deployable(net)
    assert result is True
    assert capsys.readouterr().out == (
        "=== HW SNN Constraint Check ===\n"
        "Detected HW family: Z7V1\n"
        "Layer chain detected (top-level): ['0:Z7v1Frontend', '1:Z7v1Layer', '2:Z7v1Synapse', "
        "'3:Z7v1Layer', '4:Z7v1Synapse', '5:Z7v1Layer']\n"
        "Total core neurons (excluding frontend Z7v1Layer): 40 (limit 256)\n"
        "\n"
        "[PASS \u2705] First layer is Frontend and nb_inputs <= 16\n"
        "[PASS \u2705] Second layer is Z7v1Layer\n"
        "[PASS \u2705] Only Z7v1Synapse/Z7v1Layer allowed and alternating (after first layer)\n"
        "[PASS \u2705] Total core neurons (excluding frontend Z7v1Layer) <= 256\n"
        "[PASS \u2705] All synapse parameters within corresponding layer weight range\n"
        "[PASS \u2705] Sign-topology per-column blocks (block=5) on all non-Frontend 2D weights\n"
        "\n"
        "OVERALL: PASS \u2705\n")
    # Nothing of the network changed, and gradient recording is back on.
    assert all(torch.equal(v, state[k]) for k, v in net.state_dict().items())
    assert torch.is_grad_enabled()


def test_failing_z7v2_network_report(capsys):
    # Hidden layer of 70 over the record's 64; one weight above the Z7v2 range; one column
    # with two signs in its first block.
    net = sequential("z7v2", [64, 70, 10], n_inputs=12)
    with torch.no_grad():
        net[4].weight[3, 1] = 1.25
        net[2].weight[1, 0] = -0.5
    result = dc.is_net_deployable(net)
    assert result is False
    assert capsys.readouterr().out == (
        "=== HW SNN Constraint Check ===\n"
        "Detected HW family: Z7V2\n"
        "Layer chain detected (top-level): ['0:Z7v2Frontend', '1:Z7v2Layer', '2:Z7v2Synapse', "
        "'3:Z7v2Layer', '4:Z7v2Synapse', '5:Z7v2Layer']\n"
        "Total core neurons (excluding frontend Z7v2Layer): 80 (limit 256)\n"
        "\n"
        "[PASS \u2705] First layer is Frontend and nb_inputs <= 16\n"
        "[PASS \u2705] Second layer is Z7v2Layer\n"
        "[PASS \u2705] Only Z7v2Synapse/Z7v2Layer allowed and alternating (after first layer)\n"
        "[PASS \u2705] Total core neurons (excluding frontend Z7v2Layer) <= 256\n"
        "[FAIL \u274c] Z7v2 hidden core layers (all post-frontend Z7v2Layer except last) <= 64 neurons\n"
        "[PASS \u2705] Z7v2 output core layer (last post-frontend Z7v2Layer) <= 128 neurons\n"
        "[FAIL \u274c] All synapse parameters within corresponding layer weight range\n"
        "[FAIL \u274c] Sign-topology per-column blocks (block=5) on all non-Frontend 2D weights\n"
        "  -> First out-of-range param: '4.weight' (Z7v2Synapse) with min=0.500000, max=1.250000, "
        "allowed=[-1.0, 1.0]\n"
        "  -> First sign-topology failure at module='2', param='weight'\n"
        "\n"
        "OVERALL: FAIL \u274c\n")


def test_settings_are_read_at_every_call(capsys, monkeypatch):
    net = sequential("z7v1", [8, 4], n_inputs=17)
    result, got, _ = check(net, capsys)
    assert result is False and got[C1] is False

    monkeypatch.setattr(dc, "max_frontend_inputs", 32)
    result, got, _ = check(net, capsys)
    assert result is True and got[C1] is True      # the label still reads 16

    # Signs uniform in blocks of 3 rows, not of 5: the block height is the one of the moment.
    with torch.no_grad():
        net[2].weight[3:] = -0.5
    result, got, _ = check(net, capsys)
    assert result is False and got[c6()] is False
    monkeypatch.setattr(dc, "sign_topology_block", 3)
    result, got, _ = check(net, capsys)
    assert result is True and got[c6(3)] is True

    monkeypatch.setattr(dc, "verbose", False)
    assert dc.is_net_deployable(net) is True
    monkeypatch.setattr(dc, "sign_topology_block", 5)
    assert dc.is_net_deployable(net) is False
    assert capsys.readouterr().out == ""


def test_range_bounds_are_inclusive_on_a_float64_weight(capsys):
    net = sequential("z7v1", [5, 2])
    net[2].weight = nn.Parameter(torch.tensor([[-0.9, 0.9]] * 5, dtype=torch.float64))
    result, got, _ = check(net, capsys)
    assert result is True and got[C5] is True
    with torch.no_grad():
        net[2].weight[4, 1] = math.nextafter(0.9, 1.0)
    result, got, text = check(net, capsys)
    assert result is False and got[C5] is False
    assert ("  -> First out-of-range param: '2.weight' (Z7v1Synapse) with min=-0.900000, "
            "max=0.900000, allowed=[-0.9, 0.9]\n") in text


@pytest.mark.parametrize("attrs, expected", [
    ({"n": 16}, True),
    ({"n": 17}, False),
    ({"n": 0, "in_features": 12}, True),
    ({"n": None, "in_features": 0, "nb_inputs": 20}, False),
    ({"drop": ["n"], "nb_inputs": 0}, True),
    ({"drop": ["n"], "in_features": 16.9}, True),      # int() of the count
    ({"drop": ["n"]}, False),
    ({"drop": ["n"], "nb_inputs": None}, False),
])
def test_frontend_input_count(capsys, attrs, expected):
    net = nn.Sequential(frontend("z7v1", **attrs), layer("z7v1", 4))
    assert check(net, capsys)[1][C1] is expected


def labels(family, limit, block=5):
    return [C1, c2(f"Z7v{family[3]}Layer"), c3(family), c4(family, limit), C5, c6(block)]


def test_chain_without_frontend(capsys):
    net = sequential("z7v1", [6, 4], with_frontend=False)
    result, got, text = check(net, capsys)
    assert result is False
    assert got == dict(zip(labels("z7v1", 256), [False, False, False, True, True, True]))
    assert "Total core neurons (excluding frontend Z7v1Layer): 10 (limit 256)\n" in text


def test_chain_of_two_layers_after_the_frontend(capsys):
    net = nn.Sequential(frontend(n=4), layer("z7v1", 4), layer("z7v1", 7))
    result, got, text = check(net, capsys)
    assert got == dict(zip(labels("z7v1", 256), [True, True, False, True, True, True]))
    assert "Total core neurons (excluding frontend Z7v1Layer): 7 (limit 256)\n" in text


class Recorder:
    def __init__(self, result=(True, True, True)):
        self.calls, self.result = [], result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


def test_z7v2_budgets_get_the_counted_layers(capsys, monkeypatch):
    validate = Recorder()
    monkeypatch.setattr(dc, "validate_z8_layer_neuron_limits", validate)
    check(sequential("z7v2", [64, 40, 10]), capsys)
    assert validate.calls == [((), {"layer_sizes": [40, 10], "max_hidden_neurons": 64,
                                    "max_output_neurons": 128})]

    # Only a frontend: no layer counted.
    validate.calls.clear()
    result, got, text = check(nn.Sequential(frontend("z7v2")), capsys)
    assert validate.calls[0][1]["layer_sizes"] == []
    assert [got[c2("Z7v2Layer")], got[c3("z7v2")], got[c4("z7v2", 256)]] == [False, True, True]


def test_z7v2_budgets_fall_back_to_50_and_100(capsys, monkeypatch):
    @dataclasses.dataclass
    class Limits:
        max_total_neurons: int = 300

    validate = Recorder(result=("first", 0, "yes"))
    monkeypatch.setattr(dc, "NC2", Limits)
    monkeypatch.setattr(dc, "validate_z8_layer_neuron_limits", validate)
    result, got, _ = check(sequential("z7v2", [8, 4]), capsys)
    assert validate.calls[0][1]["max_hidden_neurons"] == 50
    assert validate.calls[0][1]["max_output_neurons"] == 100
    assert got["Z7v2 hidden core layers (all post-frontend Z7v2Layer except last) <= 50 neurons"] is False
    assert got["Z7v2 output core layer (last post-frontend Z7v2Layer) <= 100 neurons"] is True
    assert got[c4("z7v2", 300)] is True and result is False


def test_network_that_is_a_single_hardware_module(capsys):
    syn = synapse("z7v1", 3, 2, value=5.0)
    with torch.no_grad():
        syn.weight[0, 0] = -5.0
    result, got, text = check(syn, capsys)
    # Its own parameters are examined by neither weight check.
    assert got[C5] is True and got[c6()] is True
    assert "Layer chain detected (top-level): [':Z7v1Synapse']\n" in text


@pytest.mark.parametrize("values, range_ok, topology_ok", [
    ([[math.nan, 0.5]] * 5, True, False),      # NaN: no comparison fails, its block does
    ([[0.0, 0.5]] * 4 + [[0.5, 0.5]], True, False),   # zero and positive in one block
    ([[-0.9, 0.2]] * 5 + [[0.9, 0.2]], True, True),   # a new block, a new sign
])
def test_weight_values(capsys, values, range_ok, topology_ok):
    net = sequential("z7v1", [len(values), 2])
    net[2].weight = nn.Parameter(torch.tensor(values))
    _, got, _ = check(net, capsys)
    assert (got[C5], got[c6()]) == (range_ok, topology_ok)


def test_which_weights_each_check_examines(capsys):
    net = sequential("z7v1", [5, 2])
    # A 1-D "weight" of a hardware layer: in the range check only.
    net[1].weight = nn.Parameter(torch.tensor([2.0, -3.0]))
    result, got, text = check(net, capsys)
    assert (got[C5], got[c6()]) == (False, True)
    assert "'1.weight' (Z7v1Layer) with min=-3.000000, max=2.000000" in text

    # A plain linear module: in the sign check only.
    net = sequential("z7v1", [5, 2])
    lin = nn.Linear(5, 5)
    fill_(lin.weight, 7.0)
    with torch.no_grad():
        lin.weight[0, 0] = -7.0
    net[1].add_module("proj", lin)
    result, got, text = check(net, capsys)
    assert (got[C5], got[c6()]) == (True, False)
    assert "  -> First sign-topology failure at module='1.proj', param='weight'\n" in text

    # A frontend's weight is examined by neither.
    net = sequential("z7v1", [5, 2])
    net[0].weight = nn.Parameter(torch.tensor([[4.0, -4.0]]))
    assert dc.is_net_deployable(net) is True


def test_recurrent_weights_are_examined(capsys):
    net = nn.Sequential(frontend(n=4), layer("z7v1", 4), synapse("z7v1", 4, 6),
                        layer("z7v1", 6, rc=True, value=-0.3))
    assert dc.is_net_deployable(net) is True
    with torch.no_grad():
        net[3].recurrent_weights[2, 5] = 0.3
    result, got, text = check(net, capsys)
    assert got[c6()] is False and "module='3', param='recurrent_weights'" in text


class Scale(nn.Module):
    def forward(self, w):
        return 0.1 * w


def test_parametrized_weights_are_named_in_a_warning(capsys):
    net = nn.Sequential(frontend(n=4), layer("z7v1", 5), synapse("z7v1", 5, 3),
                        layer("z7v1", 3, rc=True))
    for mod, name in [(net[2], "weight"), (net[3], "recurrent_weights")]:
        with torch.no_grad():
            getattr(mod, name)[0, 0] = -5.0          # out of range, two signs in a block
        parametrize.register_parametrization(mod, name, Scale())
    with pytest.warns(UserWarning) as record:
        result = dc.is_net_deployable(net)
    text = capsys.readouterr().out
    # The verdicts and the report are the ones of a network without those weights...
    assert result is True and all(verdicts(text).values())
    # ...and each unexamined weight is named once, at the caller's line.
    messages = [str(w.message) for w in record]
    assert len(messages) == 2
    for name, message in zip(["2.weight", "3.recurrent_weights"], messages):
        assert message.startswith(f"is_net_deployable: '{name}' is held under a parametrization "
                                  "and was not checked")
    assert {w.filename for w in record} == {__file__}

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        parametrize.remove_parametrizations(net[2], "weight")
        parametrize.remove_parametrizations(net[3], "recurrent_weights")
        assert dc.is_net_deployable(net) is False


def mixed(net):
    net.append(layer("z7v2", 3))


def no_total(monkeypatch):
    monkeypatch.setattr(dc, "NC1", type("Empty", (), {}))


@pytest.mark.parametrize("build, patch, error, text", [
    (lambda: nn.Sequential(nn.Linear(2, 2), nn.ReLU()), None, ValueError,
     "Could not determine whether model is Z7v1 or Z7v2."),
    (lambda: nn.Sequential(), None, ValueError,
     "Could not determine whether model is Z7v1 or Z7v2."),
    (lambda: nn.Sequential(nn.Sequential(*sequential("z7v1", [4, 2]))), None, ValueError,
     "Could not determine whether model is Z7v1 or Z7v2."),
    (lambda: nn.Sequential(frontend(), layer("z7v2", 3)), None, ValueError,
     "Mixed Z7v1/Z7v2 models are not supported by is_net_deployable."),
    (lambda: nn.Sequential(frontend(n="many"), layer("z7v1", 3)), None, ValueError,
     "invalid literal for int() with base 10: 'many'"),
    (lambda: sequential("z7v1", [3, 2]), no_total, AttributeError, "max_total_neurons"),
    (lambda: sequential("z7v2", [3, 2]),
     lambda mp: mp.setattr(dc, "validate_z8_layer_neuron_limits", Recorder((True, True))),
     ValueError, "not enough values to unpack (expected 3, got 2)"),
    (lambda: sequential("z7v1", [3, 2]), lambda mp: mp.setattr(dc, "sign_topology_block", 2.0),
     TypeError, "Argument 'block' has incorrect type (expected int, got float)"),
    (lambda: sequential("z7v1", [3, 2]), lambda mp: mp.setattr(dc, "sign_topology_block", 0),
     ValueError, "block must be at least 1, got 0"),
])
def test_errors_print_nothing(capsys, monkeypatch, build, patch, error, text):
    net = build()
    if patch:
        patch(monkeypatch)
    with pytest.raises(error) as info:
        dc.is_net_deployable(net)
    assert text in str(info.value)
    assert capsys.readouterr().out == "" and torch.is_grad_enabled()


def test_an_empty_weight_raises_the_reduction_error(capsys):
    net = sequential("z7v1", [3, 2])
    net[2].weight = nn.Parameter(torch.zeros(0, 2))
    with pytest.raises(RuntimeError):
        dc.is_net_deployable(net)
    assert capsys.readouterr().out == "" and torch.is_grad_enabled()


def test_call_forms():
    net = sequential("z7v1", [3, 2])
    dc.verbose, saved = False, dc.verbose
    try:
        assert dc.is_net_deployable(model=net) is True
        for args, kwargs in [((), {}), ((net, net), {}), ((net,), {"strict": True})]:
            with pytest.raises(TypeError):
                dc.is_net_deployable(*args, **kwargs)
    finally:
        dc.verbose = saved
