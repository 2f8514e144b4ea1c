"""Which surrogate objects a ramp target holds, and which attribute a surrogate uses."""
import collections

import pytest
from torch import nn

from qalixsdk.layers import lif as lif_module
from qalixsdk.optim.surrogate_scheduler.SurrogateRamp import SurrogateRamp
from qalixsdk.surrogate import atan, fast_sigmoid
from ramp_support import OTHER_DEFAULT, OtherLayer, TinyLIF, lif_layer

UNSUPPORTED = (
    "Unsupported target type: {}. Expected one of:\n"
    "- a model/module containing layers with `.spike_grad`\n"
    "- a single layer/module exposing `.spike_grad`\n"
    "- a surrogate exposing `.slope` or `.alpha`\n"
    "- a list/tuple of the above"
)


class AlphaLayer(nn.Module):
    """Exposes both a surrogate parameter and a `spike_grad`."""

    def __init__(self):
        super().__init__()
        self.alpha = 2.0
        self.spike_grad = fast_sigmoid()


def _shared_default():
    net = TinyLIF()
    return net, [lif_module._default_spike_grad]


def _two_modules():
    net = nn.Sequential(lif_layer(3), OtherLayer(), lif_layer(2), OtherLayer())
    return net, [lif_module._default_spike_grad, OTHER_DEFAULT]


def _modules_order():
    s1, s2, s3 = fast_sigmoid(), fast_sigmoid(), fast_sigmoid()
    # Depth first: the nested layer comes before the later sibling.
    net = nn.Sequential(nn.Sequential(lif_layer(2, spike_grad=s2), lif_layer(2, spike_grad=s1)),
                        lif_layer(2, spike_grad=s3), lif_layer(2, spike_grad=s2))
    return net, [s2, s1, s3]


def _layer():
    s = fast_sigmoid(3.0)
    return lif_layer(2, spike_grad=s), [s]


def _atan():
    a = atan()
    return a, [a]


def _layer_and_its_surrogate():
    layer = lif_layer(2, spike_grad=fast_sigmoid())
    return [layer, layer.spike_grad], [layer.spike_grad]


def _tuple_of_models():
    s1, s2, s3 = fast_sigmoid(), fast_sigmoid(), fast_sigmoid()
    first = nn.Sequential(OtherLayer(s1), OtherLayer(s2))
    second = nn.Sequential(OtherLayer(s2), OtherLayer(s3), OtherLayer(s1))
    return (first, second), [s1, s2, s3]


def _alpha_and_spike_grad():
    layer = AlphaLayer()
    return [layer], [layer]


def _unheld_surrogate():
    held, loose = fast_sigmoid(), fast_sigmoid()
    net = nn.Sequential(OtherLayer(held), loose)
    return net, [held]


def _layer_holding_none():
    return OtherLayer(None), [None]


@pytest.mark.parametrize("build", [
    _shared_default, _two_modules, _modules_order, _layer, _atan, _layer_and_its_surrogate,
    _tuple_of_models, _alpha_and_spike_grad, _unheld_surrogate, _layer_holding_none,
    lambda: ([], []), lambda: ((), []),
], ids=["shared-default", "two-module-defaults", "modules-order", "layer", "atan",
        "layer-and-its-surrogate", "tuple-of-models", "alpha-and-spike-grad",
        "unheld-surrogate", "layer-holding-none", "empty-list", "empty-tuple"])
def test_resolution(build):
    target, expected = build()
    ramp = SurrogateRamp.__new__(SurrogateRamp)
    found = ramp._resolve_surrogates(target)
    assert type(found) is list
    assert [id(s) for s in found] == [id(s) for s in expected]


def test_resolution_changes_nothing():
    s = fast_sigmoid(7.0)
    net = nn.Sequential(OtherLayer(s), OtherLayer(s))
    SurrogateRamp.__new__(SurrogateRamp)._resolve_surrogates([net, s])
    assert s.slope == 7.0
    assert net[0].spike_grad is s and net[1].spike_grad is s


@pytest.mark.parametrize("target, type_name", [
    ([[OtherLayer()]], "list"),
    ([OtherLayer(), ("inner",)], "tuple"),
    ("abc", "str"),
    (None, "NoneType"),
    (3, "int"),
    ({"slope": 1.0}, "dict"),
    ((x for x in [fast_sigmoid()]), "generator"),
    (nn.ModuleList(), "ModuleList"),
    (nn.Sequential(nn.Linear(2, 2), nn.ReLU()), "Sequential"),
])
def test_unsupported_target(target, type_name):
    ramp = SurrogateRamp.__new__(SurrogateRamp)
    with pytest.raises(TypeError) as info:
        ramp._resolve_surrogates(target)
    assert str(info.value) == UNSUPPORTED.format(type_name)


def test_module_container_with_layers_is_walked():
    # A ModuleList is no sequence, but as a module its walk finds the layers.
    s = fast_sigmoid()
    ramp = SurrogateRamp.__new__(SurrogateRamp)
    assert ramp._resolve_surrogates(nn.ModuleList([OtherLayer(s)])) == [s]


class RaisingSlope:
    @property
    def slope(self):
        raise RuntimeError("slope unreadable")


class AbsentSlope:
    alpha = 2.0

    @property
    def slope(self):
        raise AttributeError("no slope here")


class RaisingSpikeGrad(nn.Module):
    @property
    def spike_grad(self):
        raise ValueError("spike_grad unreadable")


def test_attribute_errors_other_than_absence_propagate():
    ramp = SurrogateRamp.__new__(SurrogateRamp)
    with pytest.raises(RuntimeError, match="^slope unreadable$"):
        ramp._resolve_surrogates(RaisingSlope())
    with pytest.raises(RuntimeError, match="^slope unreadable$"):
        SurrogateRamp._infer_param_name(RaisingSlope())
    with pytest.raises(ValueError, match="^spike_grad unreadable$"):
        ramp._resolve_surrogates(nn.Sequential(OtherLayer(), RaisingSpikeGrad()))
    # An AttributeError from a property is absence: the object is an alpha surrogate.
    absent = AbsentSlope()
    assert ramp._resolve_surrogates(absent) == [absent]
    assert SurrogateRamp._infer_param_name(absent) == "alpha"


def test_methods_reach_the_other_operations_through_the_object():
    class Tagged(SurrogateRamp):
        @staticmethod
        def _is_surrogate_object(x):
            return isinstance(x, str)

    ramp = Tagged.__new__(Tagged)
    assert ramp._resolve_surrogates(["a", "b", "a"]) == ["a", "b"]


@pytest.mark.parametrize("value, expected", [
    ([], True), ((), True), (collections.UserList(), False),
    (type("L", (list,), {})(), True), (collections.namedtuple("P", "x")(1), True),
    (nn.ModuleList(), False), ({1}, False), ("ab", False), (iter([]), False), (None, False),
])
def test_is_sequence(value, expected):
    assert SurrogateRamp._is_sequence(value) is expected


@pytest.mark.parametrize("value, surrogate, layer", [
    (fast_sigmoid(), True, False),
    (atan(), True, False),
    (lif_layer(2), False, True),
    (AlphaLayer(), True, True),
    (object(), False, False),
])
def test_attribute_tests(value, surrogate, layer):
    assert SurrogateRamp._is_surrogate_object(value) is surrogate
    assert SurrogateRamp._is_layer_with_spike_grad(value) is layer


def test_static_operations_on_the_class_and_on_an_object():
    s = fast_sigmoid()
    ramp = SurrogateRamp(s)
    for name, arg in [("_is_sequence", [s]), ("_is_surrogate_object", s),
                      ("_is_layer_with_spike_grad", s), ("_infer_param_name", s),
                      ("_deduplicate", [s, s])]:
        assert getattr(ramp, name)(arg) == getattr(SurrogateRamp, name)(arg)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'x'"):
        ramp._is_sequence()


def test_deduplicate_by_identity():
    a, b = [1], [1]  # equal, distinct, unhashable
    items = [a, b, a, 2.5, b]
    out = SurrogateRamp._deduplicate(items)
    assert out == [a, b, 2.5] and out[0] is a and out[1] is b
    assert out is not items and items == [a, b, a, 2.5, b]
    assert SurrogateRamp._deduplicate([]) == []


@pytest.mark.parametrize("items, message", [
    ((1, 2), "Argument 'items' has incorrect type (expected list, got tuple)"),
    (type("Items", (list,), {})([1]),
     "Argument 'items' has incorrect type (expected list, got Items). "
     "Subclasses of built-in types are refused."),
    (None, "Argument 'items' has incorrect type (expected list, got NoneType)"),
])
def test_deduplicate_refuses_anything_but_a_list(items, message):
    with pytest.raises(TypeError) as info:
        SurrogateRamp._deduplicate(items)
    assert str(info.value) == message


def _surrogate(class_name, **attrs):
    return type(class_name, (), attrs)()


@pytest.mark.parametrize("surrogate, name", [
    (fast_sigmoid(), "slope"),
    (atan(), "alpha"),
    (_surrogate("Sigmoid", slope=1.0, alpha=1.0), "slope"),
    (_surrogate("MyQuickSigmoid", slope=1.0, alpha=1.0), "slope"),
    (_surrogate("QuickSigmoidATan", slope=1.0, alpha=1.0), "slope"),
    (_surrogate("FastATan", slope=1.0, alpha=1.0), "alpha"),
    (_surrogate("SigmoidLike", slope=1.0, alpha=1.0), "slope"),
    (_surrogate("Other", slope=1.0, alpha=1.0), "slope"),
    (_surrogate("Sigmoid", alpha=1.0), "alpha"),
    (_surrogate("ATan", slope=1.0), "slope"),
])
def test_infer_param_name(surrogate, name):
    assert SurrogateRamp._infer_param_name(surrogate) == name


@pytest.mark.parametrize("surrogate, class_name", [
    (_surrogate("NoParamThing"), "NoParamThing"),
    (None, "NoneType"),
    (lif_layer(2), "LIFLayer"),
])
def test_infer_param_name_refuses_objects_without_a_parameter(surrogate, class_name):
    with pytest.raises(TypeError) as info:
        SurrogateRamp._infer_param_name(surrogate)
    assert str(info.value) == (f"Unsupported surrogate type: {class_name}. "
                               "Expected an object with `.slope` or `.alpha`.")
