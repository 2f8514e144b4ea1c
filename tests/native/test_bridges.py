"""The library's bridges and layer helpers, helper-made classes and functions crossing process
boundaries (DataLoader workers, Ray), and the reprs of half-built objects."""
import logging
import pickle

import numpy as np
import pytest
import torch
from torch.utils.data import DataLoader

import bridges_demo as B
import helpers_demo as H


# ---------------------------------------------------------------- bridges

class Falsy:
    def __bool__(self):
        return False


class BadBool:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


class Prop:
    @property
    def broken(self):
        raise KeyError("inside")


def test_truth_value_and_its_errors():
    assert B.truth_of([1]) is True and B.truth_of(Falsy()) is False
    with pytest.raises(ZeroDivisionError, match="no truth"):
        B.truth_of(BadBool())
    with pytest.raises(RuntimeError, match="ambiguous"):
        B.truth_of(torch.tensor([1, 2]))


def test_attribute_lookup_only_hides_attribute_errors():
    assert B.attr_or_none(Prop(), "missing") is None and B.has(Prop(), "missing") is False
    assert B.has(Prop(), "__class__") is True
    for fn in (B.attr_or_none, B.has):
        with pytest.raises(KeyError, match="inside"):
            fn(Prop(), "broken")


def test_module_attribute_lookup_finds_what_getattr_finds():
    s = H.Scaler(2.0)
    s.extra = 5
    s.sub = torch.nn.Linear(1, 1)
    assert B.found(s, "weight") is s.weight and B.found(s, "sub") is s.sub
    assert B.found(s, "extra") == 5 and B.found(s, "forward").__func__ is H.Scaler.forward
    assert B.found(s, "nothing") is None
    assert B.tensor_of(s, "weight") is not None
    with pytest.raises(TypeError, match="'extra' must be a Tensor, got <class 'int'>"):
        B.tensor_of(s, "extra")
    with pytest.raises(AttributeError, match="nothing"):
        B.tensor_of(s, "nothing")


@pytest.mark.parametrize("value, n, error", [
    ((1, 2), 2, None), ([1, 2], 2, None), (iter("ab"), 2, None),
    ((1, 2, 3), 2, "too many values to unpack (expected 2)"),
    ([1], 2, "not enough values to unpack (expected 2, got 1)"),
    (5, 2, "cannot unpack non-iterable int object"),
])
def test_unpack_has_the_interpreters_messages(value, n, error):
    def python(v):
        a, b = v
        return (a, b)

    if error is None:
        assert B.unpacked(value, n) == tuple(value) if not hasattr(value, "__next__") else True
        return
    with pytest.raises((ValueError, TypeError)) as mine:
        B.unpacked(value, n)
    with pytest.raises(type(mine.value)) as theirs:
        python(value)
    assert str(mine.value) == str(theirs.value) == error


@pytest.mark.parametrize("op, a, b, want", [
    ("+", 1, 2, 3), ("-", 1.5, 2, -0.5), ("*", "ab", 2, "abab"), ("/", 1, 4, 0.25),
    ("//", -7, 2, -4), ("%", -7, 2, 1), ("**", 2, 10, 1024), ("neg", 3, None, -3),
    ("abs", -2.5, None, 2.5), ("<", 1, 2, True), ("<", np.float32(3), 2, False),
    ("float", " 2.5 ", None, 2.5), ("float", torch.tensor([3]), None, 3.0),
])
def test_number_arithmetic_has_python_semantics(op, a, b, want):
    assert B.arith(op, a, b) == want


def test_number_arithmetic_errors_propagate():
    with pytest.raises(ZeroDivisionError):
        B.arith("/", 1, 0)
    with pytest.raises(TypeError):
        B.arith("+", 1, "a")
    assert torch.equal(B.arith("*", torch.ones(2), 3), torch.full((2,), 3.0))


@pytest.mark.parametrize("value, want", [
    (2, 2.0), (2.5, 2.5), (True, 1.0), (np.float64(0.5), 0.5), (torch.tensor([4.0]), 4.0),
    (None, None), ("1.0", None),
])
def test_real_number(value, want):
    assert B.real(value) == want


def test_real_number_propagates_other_errors():
    with pytest.raises(OverflowError):
        B.real(10 ** 400)


class _Float(float):
    def __float__(self):
        return 7.0


@pytest.mark.parametrize("value", [2, 2.5, True, np.float64(0.5), torch.tensor([4.0]), "1.5", _Float(1.0)])
def test_float_conversions(value):
    # to_float is float(); the argument conversion takes no str and a float subclass's value.
    assert B.to_float(value) == float(value)
    if isinstance(value, str):
        with pytest.raises(TypeError, match=r"^real_arg\(\) argument 'x' must be a real number, not str$"):
            B.real_arg(value)
    else:
        assert B.real_arg(value) == B.real(value) == (1.0 if type(value) is _Float else float(value))


@pytest.mark.parametrize("value, want", [
    (3, 3), (np.int64(-4), -4), (2 ** 63 - 1, 2 ** 63 - 1), (True, None), (1.0, None), (None, None),
])
def test_index_value(value, want):
    assert B.index(value) == want


@pytest.mark.parametrize("value", [2 ** 63, -2 ** 63 - 1, 2 ** 70])
def test_index_value_out_of_range_names_the_argument(value):
    with pytest.raises(OverflowError) as info:
        B.index(value)
    assert str(info.value) == f"x does not fit a 64-bit integer: {value}"


def test_module_globals_are_read_at_call_time(monkeypatch):
    assert B.limit_plus(1) == 4
    monkeypatch.setattr(B, "LIMIT", 10)
    assert B.limit_plus(1) == 11
    monkeypatch.delattr(B, "LIMIT")
    with pytest.raises(NameError, match="name 'LIMIT' is not defined"):
        B.limit_plus(1)


def test_from_import_binds_the_names():
    assert B.Dataset is torch.utils.data.Dataset and B.torch is torch and B.Scaler is H.Scaler


def test_named_log_levels(caplog):
    assert B.levels() == (logging.DEBUG, logging.INFO, logging.WARNING, logging.ERROR,
                          logging.CRITICAL)
    with caplog.at_level(logging.DEBUG):
        B.log_at("qalix.bridges", logging.WARNING, "careful")
    assert ("qalix.bridges", logging.WARNING, "careful") in caplog.record_tuples


# ---------------------------------------------------------------- the direct-call path

def test_own_method_runs_directly_and_overrides_are_called():
    s = B.Stepper()
    assert s(1) == "direct"
    s.inner = lambda x: ("replaced", x)
    assert s(1) == ("replaced", 1)

    class Sub(B.Stepper):
        def inner(self, x):
            return "override"

    assert Sub()(1) == "override"
    other = B.Stepper()
    s2 = B.Stepper()
    s2.inner = other.inner  # the same function, bound to another object
    assert s2(1) == "own"


# ---------------------------------------------------------------- layer helpers

def test_require_cuda_and_gpu_device(monkeypatch):
    assert B._GPU_DEVICE == "cuda"
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    with pytest.raises(RuntimeError, match=r"^X requested GPU execution, but torch.cuda"):
        B._require_cuda("X")
    with pytest.raises(TypeError, match="context must be a str"):
        B._require_cuda(b"X")


def test_move_keeps_parameter_identity(monkeypatch):
    monkeypatch.setattr(B, "_GPU_DEVICE", "cpu")
    s = H.Scaler(2.0)
    w, data = s.weight, s.weight.data
    s.plain = torch.ones(2)
    B.to_gpu(s, "weight")
    B.to_gpu(s, "plain")
    B.to_gpu(s, "absent")
    assert s.weight is w and torch.equal(w, data) and torch.equal(s.plain, torch.ones(2))
    monkeypatch.setattr(B, "_GPU_DEVICE", "no-such-device")
    with pytest.raises(RuntimeError):
        B.to_gpu(s, "weight")


@pytest.mark.parametrize("value, upper, want", [
    ("rc", "RC", True), ("Ff", "FF", True), ("RC ", "RC", False), ("ｒｃ", "RC", False),
])
def test_topology_test(value, upper, want):
    assert B.topology_is(value, upper) is want


def test_parameter_factory():
    p = B.parameter(torch.ones(2), requires_grad=False)
    assert isinstance(p, torch.nn.Parameter) and not p.requires_grad


# ---------------------------------------------------------------- across processes

def scaled_loader(context):
    ds = B.ScaledRange(6, H.Scaler(3.0))
    return DataLoader(ds, batch_size=2, num_workers=2, collate_fn=B.collate,
                      multiprocessing_context=context)


@pytest.mark.parametrize("context", ["spawn", "fork"])
def test_dataset_module_and_function_in_dataloader_workers(context):
    batches = list(scaled_loader(context))
    assert torch.equal(torch.cat(batches), torch.arange(6.0) * 3.0 + 1000.0)


def test_made_objects_pickle_for_workers():
    ds = B.ScaledRange(3, H.Scaler(2.0))
    clone = pickle.loads(pickle.dumps(ds))
    assert type(clone) is B.ScaledRange and clone.scale.factor == 2.0 and len(clone) == 3
    assert pickle.loads(pickle.dumps(B.collate)) is B.collate


def test_module_and_function_in_a_ray_task(ray_runtime):
    # Ray ships the made function (by reference) and the helper-made module (by value) to
    # a worker process, which calls one with the other.
    ray = ray_runtime
    task = ray.remote(lambda fn, *args: fn(*args))  # shipped by value
    out = ray.get(task.remote(B.apply_scale, H.Scaler(4.0), torch.ones(3)))
    assert torch.equal(out, torch.full((3,), 4.0))
    assert torch.equal(ray.get(task.remote(H.scale, torch.ones(2), 5.0)), torch.full((2,), 5.0))


# ---------------------------------------------------------------- half-built objects

def test_repr_of_a_half_built_object_never_raises():
    s = H.Scaler.__new__(H.Scaler)
    assert repr(s) == object.__repr__(s)

    class Failing(H.Scaler):
        def __init__(self):
            torch.nn.Module.__init__(self)  # extra_repr will miss the weight
            raise ValueError("stop")

    with pytest.raises(ValueError):
        Failing()
    half = Failing.__new__(Failing)
    torch.nn.Module.__init__(half)
    assert repr(half) == object.__repr__(half)
    assert repr(H.Scaler(3.0)) == "Scaler(factor=3.0)"


def test_repr_errors_other_than_missing_attributes_propagate():
    class Broken(H.Scaler):
        def extra_repr(self):
            raise KeyError("bad")

    with pytest.raises(KeyError):
        repr(Broken(1.0))


# ---------------------------------------------------------------- the README's example

def test_readme_example_behaves_as_described():
    import copy
    import inspect

    import leaky

    assert str(inspect.signature(leaky.Leaky)) == "(n: int, decay=0.9, *, learn=False)"
    with pytest.raises(TypeError) as info:
        leaky.Leaky()
    assert str(info.value) == "Leaky.__init__() missing 1 required positional argument: 'n'"
    layer = leaky.Leaky(2, 0.5, learn=True)
    assert [name for name, _ in layer.named_parameters()] == ["decay"]
    assert torch.equal(layer(torch.ones(2)), torch.ones(2))
    assert torch.equal(layer(torch.ones(2)), torch.full((2,), 1.5))
    layer.reset()  # the state holds autograd history, which cannot be copied
    clone = copy.deepcopy(layer)
    clone.step = lambda x: "replaced"
    assert clone(torch.ones(2)) == "replaced"
    assert pickle.loads(pickle.dumps(layer)).decay.tolist() == [0.5, 0.5]
