"""The surrogate ramp: construction checks, schedules, clipping, writing and settings."""
import copy
import inspect
import io
import math
import pickle
import sys
import types

import numpy as np
import pytest
import torch
from torch import nn

import qalixsdk.optim.surrogate_scheduler.SurrogateRamp as imported
from qalixsdk.optim.surrogate_scheduler.SurrogateRamp import SurrogateRamp
from qalixsdk.surrogate import atan, fast_sigmoid
from ramp_support import OtherLayer

MODULE = sys.modules["qalixsdk.optim.surrogate_scheduler.SurrogateRamp"]


def slopes(*values):
    return [fast_sigmoid(v) for v in values]


# ---------------------------------------------------------------- the module and the class

def test_module_and_class():
    assert imported is MODULE
    names = [n for n in vars(MODULE) if not n.startswith("__")]
    assert names == ["math", "nn", "Any", "Dict", "List", "Optional", "Sequence", "Union",
                     "SurrogateRamp"]
    assert MODULE.math is math and MODULE.nn is nn and MODULE.__doc__ is None
    assert SurrogateRamp.__mro__ == (SurrogateRamp, object)
    assert SurrogateRamp.__module__ == MODULE.__name__
    assert SurrogateRamp.SUPPORTED_POLICIES == {"constant", "linear", "exp", "cosine", "step"}
    assert type(SurrogateRamp.SUPPORTED_POLICIES) is set
    operations = [n for n, v in vars(SurrogateRamp).items() if callable(v) or
                  isinstance(v, staticmethod)]
    assert operations == [
        "__init__", "_is_sequence", "_is_surrogate_object", "_is_layer_with_spike_grad",
        "_resolve_surrogates", "_extract_from_single_target", "_deduplicate",
        "_infer_param_name", "_clip", "_set_value", "get_value", "_compute_value", "step",
        "state_dict", "load_state_dict"]
    assert all(getattr(SurrogateRamp, n).__doc__ is None for n in operations[1:])
    assert "slope" in SurrogateRamp.__doc__ and "alpha" in SurrogateRamp.__doc__


def test_signatures():
    sig = inspect.signature(SurrogateRamp)
    assert list(sig.parameters) == ["target", "policy", "start_value", "end_value",
                                    "total_steps", "step_size", "gamma", "min_value",
                                    "max_value", "last_step"]
    assert [p.default for p in list(sig.parameters.values())[1:]] == [
        "constant", None, None, 100, 10, 2.0, None, None, -1]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    assert sig.parameters["start_value"].annotation == MODULE.Optional[float]
    assert sig.parameters["total_steps"].annotation is int
    assert str(inspect.signature(SurrogateRamp.step)) == "(self, step: Optional[int] = None) -> float"
    assert str(inspect.signature(SurrogateRamp._deduplicate)) == "(items: List[Any]) -> List[Any]"
    with pytest.raises(TypeError, match=r"^SurrogateRamp\.__init__\(\) missing 1 required "
                                        r"positional argument: 'target'$"):
        SurrogateRamp()


def test_all_arguments_by_position():
    s = slopes(1.0)
    ramp = SurrogateRamp(s, "Step", 2.0, 9.0, 50, 5, 3, 1.0, 100.0, 4)
    assert [ramp.policy, ramp.start_value, ramp.end_value, ramp.total_steps, ramp.step_size,
            ramp.gamma, ramp.min_value, ramp.max_value, ramp.last_step] == [
        "step", 2.0, 9.0, 50, 5, 3.0, 1.0, 100.0, 4]
    assert type(ramp.gamma) is float
    assert list(vars(ramp)) == ["policy", "surrogates", "param_name", "start_value",
                                "end_value", "total_steps", "step_size", "gamma", "min_value",
                                "max_value", "last_step"]
    assert not isinstance(ramp, nn.Module)
    # The surrogates are the network's own objects; a later last_step keeps the start value.
    assert ramp.surrogates == s and ramp.surrogates[0] is s[0] and s[0].slope == 2.0


# ---------------------------------------------------------------- argument types

TYPE_FAULTS = [
    ("gamma", "x", None),
    ("policy", b"linear", "Argument 'policy' has incorrect type (expected str, got bytes)"),
    ("start_value", 10, "Argument 'start_value' has incorrect type (expected float, got int)"),
    ("end_value", np.float64(5.0),
     "Argument 'end_value' has incorrect type (expected float, got numpy.float64). "
     "Subclasses of built-in types are refused."),
    ("total_steps", True,
     "Argument 'total_steps' has incorrect type (expected int, got bool). "
     "Subclasses of built-in types are refused."),
    ("step_size", 2.0, "Argument 'step_size' has incorrect type (expected int, got float)"),
    ("min_value", type("MyFloat", (float,), {})(1.0),
     "Argument 'min_value' has incorrect type (expected float, got MyFloat). "
     "Subclasses of built-in types are refused."),
    ("max_value", "9.0", "Argument 'max_value' has incorrect type (expected float, got str)"),
    ("last_step", np.int64(3), "Argument 'last_step' has incorrect type (expected int, got numpy.int64)"),
]


@pytest.mark.parametrize("first", range(len(TYPE_FAULTS)), ids=[f[0] for f in TYPE_FAULTS])
def test_argument_types_in_order(first):
    """Every fault from `first` on is present; the first one in check order is reported."""
    s = slopes(7.0)
    kwargs = {name: value for name, value, _ in TYPE_FAULTS[first:]}
    with pytest.raises(TypeError) as info:
        SurrogateRamp(s, **kwargs)
    name, _, message = TYPE_FAULTS[first]
    if message is None:
        assert f"'{name}'" in str(info.value) and "real number" in str(info.value)
    else:
        assert str(info.value) == message
    assert s[0].slope == 7.0


@pytest.mark.parametrize("gamma, stored", [(3, 3.0), (np.float64(2.5), 2.5), (1.5, 1.5)])
def test_gamma_converts_to_float(gamma, stored):
    ramp = SurrogateRamp(slopes(1.0), gamma=gamma)
    assert ramp.gamma == stored and type(ramp.gamma) is float


@pytest.mark.parametrize("call, message", [
    (lambda r: r.step(1.0), "Argument 'step' has incorrect type (expected int, got float)"),
    (lambda r: r.step(True), "Argument 'step' has incorrect type (expected int, got bool). "
                             "Subclasses of built-in types are refused."),
    (lambda r: r._compute_value(None),
     "Argument 'step_idx' has incorrect type (expected int, got NoneType)"),
    (lambda r: r._compute_value(np.int64(1)),
     "Argument 'step_idx' has incorrect type (expected int, got numpy.int64)"),
])
def test_step_argument_types(call, message):
    s = slopes(7.0)
    ramp = SurrogateRamp(s)
    with pytest.raises(TypeError) as info:
        call(ramp)
    assert str(info.value) == message
    assert ramp.last_step == -1 and s[0].slope == 7.0


def test_clip_and_set_value_take_real_numbers():
    s = slopes(1.0)
    ramp = SurrogateRamp(s)
    ramp._set_value(4)
    assert s[0].slope == 4.0 and type(s[0].slope) is float
    assert ramp._clip(np.float32(0.5)) == 0.5
    with pytest.raises(TypeError, match="'value'"):
        ramp._clip("1.0")
    with pytest.raises(TypeError, match="'value'"):
        ramp._set_value(None)
    assert s[0].slope == 4.0


# ---------------------------------------------------------------- validation

SUPPORTED = "['constant', 'cosine', 'exp', 'linear', 'step']"
UNSUPPORTED_STR = "Unsupported target type: str."

VALUE_FAULTS = [
    ("policy", "Foo", ValueError, f"Unsupported policy 'Foo'. Supported: {SUPPORTED}"),
    ("target", "abc", TypeError, UNSUPPORTED_STR),
    ("target", [], ValueError, "No valid surrogate objects found in target."),
    ("target", [OtherLayer(None)], TypeError,
     "Unsupported surrogate type: NoneType. Expected an object with `.slope` or `.alpha`."),
    ("target", "mixed", ValueError,
     "All scheduled surrogates must use the same parameter type. Found both 'slope' and 'alpha'."),
    ("total_steps", 0, ValueError, "total_steps must be > 0."),
    ("step_size", -1, ValueError, "step_size must be > 0."),
    ("gamma", 0, ValueError, "gamma must be > 0."),
]


@pytest.mark.parametrize("first", range(len(VALUE_FAULTS)),
                         ids=[f"{f[0]}-{f[3][:20]}" for f in VALUE_FAULTS])
def test_validation_in_order(first):
    """Every fault from `first` on is present (for the target, the first one wins); the
    first in check order is reported and no surrogate is touched."""
    s = slopes(7.0, 3.0)
    a = atan(4.0)
    kwargs = {"target": s}
    for name, value, _, _ in reversed(VALUE_FAULTS[first:]):
        kwargs[name] = [s[0], a, s[1]] if value == "mixed" else value
    _, _, error, message = VALUE_FAULTS[first]
    with pytest.raises(error) as info:
        SurrogateRamp(**kwargs)
    assert str(info.value).startswith(message)
    assert [s[0].slope, s[1].slope, a.alpha] == [7.0, 3.0, 4.0]


def test_policy_letter_case():
    ramp = SurrogateRamp(slopes(1.0), policy="LiNeAr")
    assert ramp.policy == "linear" and ramp.state_dict()["policy"] == "linear"


def test_exp_policy_checks_at_step():
    s = slopes(1.0, 2.0)
    ramp = SurrogateRamp(s, policy="exp", start_value=-2.0, end_value=4.0)
    assert [x.slope for x in s] == [-2.0, -2.0]
    with pytest.raises(ValueError, match=r"^Exponential scheduling requires start_value > 0 "
                                         r"and end_value > 0\.$"):
        ramp.step()
    assert ramp.last_step == 0 and [x.slope for x in s] == [-2.0, -2.0]
    # A valid ramp whose end value is later made invalid keeps its previous value.
    ramp = SurrogateRamp(s, policy="exp", start_value=1.0, end_value=16.0, total_steps=5)
    assert ramp.step() == 1.0 and ramp.step() == 2.0
    ramp.end_value = 0.0
    with pytest.raises(ValueError, match="Exponential scheduling"):
        ramp.step()
    assert ramp.last_step == 2 and [x.slope for x in s] == [2.0, 2.0]


# ---------------------------------------------------------------- start value

def test_start_value_from_the_first_surrogate():
    s = slopes(25.0, 3.0)
    ramp = SurrogateRamp(s)
    assert ramp.start_value == 25.0 and ramp.end_value == 25.0
    assert [x.slope for x in s] == [25.0, 25.0]
    a = [atan(1.5), atan(9.0)]
    ramp = SurrogateRamp(a)
    assert ramp.param_name == "alpha" and [x.alpha for x in a] == [1.5, 1.5]


def test_start_value_given_and_clipped():
    s = slopes(25.0, 3.0)
    SurrogateRamp(s, start_value=10.0)
    assert [x.slope for x in s] == [10.0, 10.0]
    ramp = SurrogateRamp(s, start_value=10.0, min_value=12.0)
    assert ramp.start_value == 10.0 and [x.slope for x in s] == [12.0, 12.0]


# ---------------------------------------------------------------- the schedule

WORKED = [
    (dict(policy="linear", start_value=25.0, end_value=5.0, total_steps=5),
     [-1, 0, 1, 2, 3, 4, 5, 6], [25.0, 25.0, 20.0, 15.0, 10.0, 5.0, 5.0, 5.0]),
    (dict(policy="cosine", start_value=25.0, end_value=5.0, total_steps=3),
     [0, 1, 2], [25.0, 15.0, 5.0]),
    (dict(policy="exp", start_value=1.0, end_value=16.0, total_steps=5),
     [0, 1, 2, 3, 4], [1.0, 2.0, 4.0, 8.0, 16.0]),
    (dict(policy="step", start_value=10.0, gamma=2.0, step_size=10, total_steps=100),
     [0, 9, 10, 19, 95, 99, 150], [10.0, 10.0, 20.0, 20.0, 5120.0, 5120.0, 5120.0]),
    (dict(policy="step", start_value=8.0, end_value=1000.0, gamma=0.5, step_size=2,
          total_steps=9, min_value=1.0),
     [0, 1, 2, 4, 6, 8], [8.0, 8.0, 4.0, 2.0, 1.0, 1.0]),
    (dict(policy="constant", start_value=3.0, end_value=9.0, total_steps=4), [0, 3], [3.0, 3.0]),
] + [
    (dict(policy=p, start_value=4.0, end_value=9.0, total_steps=1), [-1, 0, 1, 5], [v] * 4)
    for p, v in [("linear", 9.0), ("cosine", 9.0), ("exp", 9.0), ("constant", 4.0),
                 ("step", 4.0)]
]


@pytest.mark.parametrize("settings, indices, values", WORKED,
                         ids=[f"{s['policy']}-{s['total_steps']}" for s, _, _ in WORKED])
def test_worked_values(settings, indices, values):
    s = slopes(1.0, 2.0)
    ramp = SurrogateRamp(s, **settings)
    for idx, value in zip(indices, values):
        assert ramp._compute_value(idx) == pytest.approx(value, rel=1e-12, abs=0.0)
        got = ramp.step(idx)
        assert got == ramp._compute_value(idx) and type(got) is float
        assert ramp.get_value() == got and [x.slope for x in s] == [got, got]


def test_steps_without_an_index_follow_the_schedule():
    ramp = SurrogateRamp(slopes(1.0), policy="linear", start_value=25.0, end_value=5.0,
                         total_steps=5)
    assert [ramp.step() for _ in range(7)] == [25.0, 20.0, 15.0, 10.0, 5.0, 5.0, 5.0]
    assert ramp.last_step == 6


@pytest.mark.parametrize("index, value, then", [
    (7, 5.0, 5.0), (-3, 25.0, 25.0), (10**400, 5.0, 5.0), (-10**400, 25.0, 25.0)])
def test_explicit_step_index(index, value, then):
    ramp = SurrogateRamp(slopes(1.0), policy="linear", start_value=25.0, end_value=5.0,
                         total_steps=5)
    assert ramp.step(index) == value and ramp.last_step == index
    assert ramp.step() == then and ramp.last_step == index + 1


def test_get_value_reads_the_first_surrogate():
    s = slopes(1.0, 2.0)
    ramp = SurrogateRamp(s, start_value=5.0)
    s[0].slope = 6
    assert ramp.get_value() == 6.0 and type(ramp.get_value()) is float


def test_step_policy_overflow_is_clipped():
    """gamma ** n beyond the range of doubles is inf, then bounded; never OverflowError."""
    ramp = SurrogateRamp(slopes(1.0), policy="step", start_value=1.0, gamma=10.0, step_size=1,
                         total_steps=1000)
    assert ramp.step(400) == math.inf and ramp.get_value() == math.inf
    ramp.max_value = 50.0
    assert ramp.step() == 50.0 and ramp.get_value() == 50.0
    ramp.start_value = -1.0
    ramp.min_value = -7.0
    assert ramp.step() == -7.0


# ---------------------------------------------------------------- clipping

@pytest.mark.parametrize("low, high, value, clipped", [
    (18.0, None, 15.0, 18.0),
    (18.0, None, 19.0, 19.0),
    (None, 20.0, 25.0, 20.0),
    (30.0, 20.0, 25.0, 20.0),   # the lower bound first: a minimum above the maximum loses
    (30.0, 20.0, 10.0, 20.0),
    (1.0, 3.0, 2.0, 2.0),
    (1.0, None, math.nan, 1.0),
    (None, 3.0, math.nan, 3.0),
    (1.0, 0.5, math.nan, 0.5),
    (None, None, math.nan, math.nan),
    (None, None, -math.inf, -math.inf),
])
def test_clip(low, high, value, clipped):
    ramp = SurrogateRamp(slopes(2.0), start_value=2.0, min_value=low, max_value=high)
    got = ramp._clip(value)
    assert type(got) is float
    assert got == clipped or (math.isnan(got) and math.isnan(clipped))


def test_clipped_schedule():
    ramp = SurrogateRamp(slopes(1.0), policy="linear", start_value=25.0, end_value=5.0,
                         total_steps=5, min_value=18.0)
    assert [ramp.step() for _ in range(5)] == [25.0, 20.0, 18.0, 18.0, 18.0]
    ramp = SurrogateRamp(slopes(1.0), policy="linear", start_value=25.0, end_value=5.0,
                         total_steps=5, min_value=30.0, max_value=20.0)
    assert ramp.get_value() == 20.0
    assert [ramp.step() for _ in range(5)] == [20.0] * 5


# ---------------------------------------------------------------- settings

KEYS = ["policy", "param_name", "start_value", "end_value", "total_steps", "step_size",
        "gamma", "min_value", "max_value", "last_step", "current_value"]


def test_state_dict_of_a_fresh_ramp():
    sd = SurrogateRamp(slopes(25.0, 25.0)).state_dict()
    assert type(sd) is dict and list(sd) == KEYS
    assert sd == {"policy": "constant", "param_name": "slope", "start_value": 25.0,
                  "end_value": 25.0, "total_steps": 100, "step_size": 10, "gamma": 2.0,
                  "min_value": None, "max_value": None, "last_step": -1,
                  "current_value": 25.0}


def _stepped_ramp():
    ramp = SurrogateRamp(slopes(25.0, 30.0), policy="linear", end_value=5.0, total_steps=5,
                         min_value=1.0)
    ramp.step()
    ramp.step()
    return ramp


@pytest.mark.parametrize("wrap", [dict, types.MappingProxyType], ids=["dict", "mapping"])
def test_restore_and_continue(wrap):
    source = _stepped_ramp()
    s = slopes(1.0, 2.0)
    ramp = SurrogateRamp(s)
    assert ramp.load_state_dict(wrap(source.state_dict())) is None
    assert ramp.state_dict() == source.state_dict()
    assert [x.slope for x in s] == [20.0, 20.0]
    assert ramp.step() == 15.0 and ramp.last_step == 2 and [x.slope for x in s] == [15.0, 15.0]
    assert ramp.surrogates == s


def test_restored_current_value_is_clipped_by_the_restored_bounds():
    sd = _stepped_ramp().state_dict()
    sd["min_value"] = 22.0
    s = slopes(1.0)
    SurrogateRamp(s).load_state_dict(sd)
    assert s[0].slope == 22.0


def test_settings_round_trip_through_torch_save():
    sd = _stepped_ramp().state_dict()
    sd["max_value"] = None
    buffer = io.BytesIO()
    torch.save({"surrogate_scheduler_state_dict": sd}, buffer)
    buffer.seek(0)
    loaded = torch.load(buffer, weights_only=True)["surrogate_scheduler_state_dict"]
    assert loaded == sd and list(loaded) == KEYS
    s = slopes(1.0)
    ramp = SurrogateRamp(s)
    ramp.load_state_dict(loaded)
    assert ramp.state_dict() == sd and ramp.step() == 15.0


def _snapshot(ramp):
    return dict(vars(ramp)), [x.slope for x in ramp.surrogates]


@pytest.mark.parametrize("missing, assigned", [
    ("param_name", []),  # checked before anything is assigned
    ("total_steps", ["policy", "param_name", "start_value", "end_value"]),
    ("current_value", KEYS[:-1]),
])
def test_missing_key(missing, assigned):
    sd = _stepped_ramp().state_dict()
    del sd[missing]
    ramp = SurrogateRamp(slopes(1.0), policy="exp", start_value=2.0, end_value=3.0,
                         total_steps=7, step_size=3, gamma=5.0, min_value=0.5, max_value=9.0)
    before = ramp.state_dict()
    with pytest.raises(KeyError, match=missing):
        ramp.load_state_dict(sd)
    after = ramp.state_dict()
    assert after == {k: sd[k] if k in assigned else before[k] for k in KEYS}
    assert after["current_value"] == 2.0  # the surrogates are unchanged


def test_pickle_and_copy():
    ramp = _stepped_ramp()
    for clone in (pickle.loads(pickle.dumps(ramp)), copy.deepcopy(ramp)):
        assert clone.state_dict() == ramp.state_dict()
        assert clone.surrogates[0] is not ramp.surrogates[0]
        assert clone.step() == 15.0 and ramp.get_value() == 20.0


@pytest.mark.parametrize("name", ["alpha", "forward", "training", "Slope", 5, None])
def test_load_refuses_a_foreign_param_name(name):
    s = slopes(3.0)
    ramp = SurrogateRamp(s, policy="linear", end_value=1.0, total_steps=3)
    sd = _stepped_ramp().state_dict()
    sd["param_name"] = name
    before = _snapshot(ramp)
    with pytest.raises(ValueError) as info:
        ramp.load_state_dict(sd)
    assert repr(name) in str(info.value) and "'slope'" in str(info.value)
    assert _snapshot(ramp) == before
    assert not hasattr(s[0], "alpha") and callable(s[0].forward) and s[0].training is True


def test_load_checks_param_name_against_alpha_surrogates():
    a = [atan(2.0)]
    ramp = SurrogateRamp(a)
    sd = ramp.state_dict()
    sd["param_name"] = "slope"
    with pytest.raises(ValueError, match="'slope'.*'alpha'"):
        ramp.load_state_dict(sd)
    sd["param_name"] = "alpha"
    sd["current_value"] = 4.0
    ramp.load_state_dict(sd)
    assert a[0].alpha == 4.0


def test_loaded_policy_stays_literal():
    s = slopes(3.0)
    ramp = SurrogateRamp(s)
    sd = ramp.state_dict()
    sd["policy"] = "Linear"
    ramp.load_state_dict(sd)
    assert ramp.policy == "Linear"
    with pytest.raises(RuntimeError, match=r"^Unhandled policy 'Linear'\.$"):
        ramp.step()
    assert ramp.last_step == 0 and s[0].slope == 3.0


def test_zero_step_size_after_a_change():
    ramp = SurrogateRamp(slopes(3.0), policy="step")
    ramp.step_size = 0
    with pytest.raises(ZeroDivisionError):
        ramp.step()
    assert ramp.get_value() == 3.0
