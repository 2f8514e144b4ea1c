"""Functions and methods made from one text signature: binding, errors, conversions, calls
from code compiled by torch.compile."""
import copy
import inspect
import pickle

import pytest
import torch

import bridges_demo as B
import helpers_demo as H
import leaky


def kinds(a, b=2, /, c=3, *args, d, e=5, **kw):
    return (a, b, c, args, d, e, kw)


def plain(x, y, *, z):
    return (x, y, z)


def one(x):
    return x


CALLS = [
    ((), {}), ((1,), {}), ((1,), {"d": 4}), ((1, 2, 3, 4, 5), {"d": 1, "q": 9}),
    ((1,), {"a": 1, "d": 2}), ((1,), {"b": 1, "a": 2}), ((1, 2, 3), {"c": 1, "d": 2}),
    ((), {"d": 1}), ((1, 2), {}), ((1, 2, 3), {}), ((1, 2, 3, 4), {"z": 1}),
    ((1, 2), {"z": 3}), ((1,), {"z": 3, "w": 1}), ((), {"x": 1, "y": 2}),
    ((1, 2), {"x": 1, "z": 1}), ((1, 2), {"z": 1, "x": 1}), ((1, 2, 3), {"z": 1}),
]


def outcome(fn, args, kwargs):
    try:
        return "ok", fn(*args, **kwargs)
    except TypeError as e:
        return "TypeError", str(e)


@pytest.mark.parametrize("python_fn, made", [(kinds, H.kinds), (plain, H.plain), (one, H.one)],
                         ids=["kinds", "plain", "one"])
@pytest.mark.parametrize("args, kwargs", CALLS)
def test_binding_and_errors_match_a_python_function(python_fn, made, args, kwargs):
    assert outcome(made, args, kwargs) == outcome(python_fn, args, kwargs)


@pytest.mark.parametrize("python_fn, made", [(kinds, H.kinds), (plain, H.plain), (one, H.one)])
def test_signature_names_kinds_and_defaults(python_fn, made):
    assert inspect.signature(made) == inspect.signature(python_fn)


def test_annotations_docstring_and_identity():
    sig = inspect.signature(H.typed)
    assert str(sig) == ("(t: torch.Tensor, f: float = 1.0, n: int = 2, s: str = 'a', "
                        "b: bool = False, o=None) -> tuple")
    assert sig.parameters["t"].annotation is torch.Tensor
    assert H.typed.__doc__ == "Typed parameters."
    assert (H.typed.__name__, H.typed.__qualname__, H.typed.__module__) == ("typed", "typed", "helpers_demo")


@pytest.mark.parametrize("args, exc, text", [
    ((1,), TypeError, "typed() argument 't' must be Tensor, not int"),
    ((torch.ones(1), "x"), TypeError, "typed() argument 'f' must be a real number, not str"),
    ((torch.ones(1), 1.0, 1.5), TypeError, "typed() argument 'n' must be int, not float"),
    ((torch.ones(1), 1.0, 2**70), OverflowError,
     "typed() argument 'n' does not fit a 64-bit integer: 1180591620717411303424"),
    ((torch.ones(1), 1.0, 2, 3), TypeError, "typed() argument 's' must be str, not int"),
    # several bad arguments: the first in parameter order is reported
    ((torch.ones(1), "x", 1.5, 3), TypeError, "typed() argument 'f' must be a real number, not str"),
])
def test_typed_conversions_name_the_argument(args, exc, text):
    with pytest.raises(exc) as info:
        H.typed(*args)
    assert str(info.value) == text


def test_typed_conversions_values():
    assert H.typed(torch.ones(3), 2, 3, "x", [], 4) == (3.0, 2.0, 3, "x", False, 4.0)
    assert H.typed(torch.ones(1), b=[1])[4] is True


def test_methods_bind_like_python_methods():
    c = H.Counter(2, step=3)
    assert str(inspect.signature(H.Counter)) == "(start: int = 0, *, step=1)"
    assert str(inspect.signature(c.forward)) == "(x)"
    assert c.forward.__func__ is H.Counter.forward and c.forward.__self__ is c
    assert c(10) == 50
    assert H.Counter.zero() == c.zero() == 0
    assert H.Counter.build(5).value == 5
    with pytest.raises(TypeError, match=r"^Counter\.__init__\(\) takes from 1 to 2 positional "
                                         r"arguments but 3 were given$"):
        H.Counter(1, 2)
    with pytest.raises(TypeError, match=r"^Counter\.forward\(\) missing 1 required positional "
                                         r"argument: 'x'$"):
        c.forward()


def test_made_functions_and_instances_pickle_by_reference():
    c = H.Counter(2)
    assert pickle.loads(pickle.dumps(H.Counter.forward)) is H.Counter.forward
    assert pickle.loads(pickle.dumps(H.kinds)) is H.kinds
    assert copy.deepcopy(H.kinds) is H.kinds
    assert pickle.loads(pickle.dumps(c)).value == 2
    assert pickle.loads(pickle.dumps(c.forward))(1) == 3


def test_dataclass_default_factory_and_post_init():
    a, b = H.Bag(), H.Bag(2)
    a.items.append(1)
    assert b.items == [] and a.items == [1]
    with pytest.raises(ValueError, match="n must be >= 0"):
        H.Bag(-1)


class Doubled(H.Scaler):
    def forward(self, x):
        return super().forward(x) * 2


def leaky_steps(m, x):
    m.reset()
    m.step(x)
    return m.step(x * 2)


def bound_method_passed_on(m, x):
    step = m.forward
    return step(x) + 1


def property_written_then_read(m, x):
    m.factor = m.factor + 1.0
    return x * m.factor


# What compiled code does with made functions and methods: (object, function of it and x).
COMPILED = {
    "method of an instance": (lambda: leaky.Leaky(3), leaky_steps),
    "forward called on the instance": (lambda: H.Scaler(2.0), lambda m, x: m.forward(x)),
    "module call": (lambda: H.Counter(1, step=2), lambda m, x: m(x)),
    "method found on the class": (lambda: H.Scaler(2.0), lambda m, x: type(m).forward(m, x)),
    "bound method passed on": (lambda: H.Scaler(2.0), bound_method_passed_on),
    "method giving a str": (lambda: H.Scaler(2.0), lambda m, x: x + len(m.extra_repr())),
    "own method taken directly": (B.Stepper, lambda m, x: (x + 1, m(x))),
    "overridden, calling super": (lambda: Doubled(2.0), lambda m, x: m(x)),
    "property": (lambda: H.Scaler(2.0), property_written_then_read),
    "static method": (lambda: H.Scaler(2.0), lambda m, x: x + H.Scaler.unit() + m.unit()),
    "class method": (lambda: H.Scaler(2.0), lambda m, x: H.Scaler.make(3.0)(x) + m.make(0.5)(x)),
    "dataclass __post_init__": (lambda: None, lambda m, x: x + H.Bag(2).n),
    "module function": (lambda: None, lambda m, x: H.scale(x, 3.0)),
}


def same(a, b):
    if isinstance(a, tuple):
        return type(b) is tuple and len(a) == len(b) and all(map(same, a, b))
    if isinstance(a, torch.Tensor):
        return isinstance(b, torch.Tensor) and torch.equal(a, b)
    return a == b


@pytest.mark.parametrize("make, fn", COMPILED.values(), ids=COMPILED)
def test_compiled_code_calls_made_methods_on_their_instance(make, fn):
    """Each call may break the graph; run twice on one object, the compiled function gives
    what the uncompiled one gives."""
    torch._dynamo.reset()
    x = torch.arange(3.0)
    compiled, plain = torch.compile(fn, backend="eager"), fn
    ours, theirs = make(), make()
    results = [compiled(ours, x) for _ in range(2)], [plain(theirs, x) for _ in range(2)]
    torch._dynamo.reset()
    assert all(map(same, *results)), results
