"""Flat and nested forms of search configurations: _prefix_dict and _extract_namespace."""
import collections
import inspect
import pickle

import pytest

from qalixsdk.optim.hpo._config_namespaces import _extract_namespace, _prefix_dict

SUBCLASS_NOTE = ". Subclasses of built-in types are refused."


def test_signatures():
    for fn, names in ((_prefix_dict, ["prefix", "d"]), (_extract_namespace, ["config", "prefix"])):
        sig = inspect.signature(fn)
        assert list(sig.parameters) == names
        assert all(p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty
                   for p in sig.parameters.values())
        assert sig.return_annotation is dict
    assert inspect.signature(_prefix_dict).parameters["prefix"].annotation is str
    assert inspect.signature(_extract_namespace).parameters["config"].annotation is dict
    assert pickle.loads(pickle.dumps(_extract_namespace)) is _extract_namespace


@pytest.mark.parametrize("prefix, d, expected", [
    ("model", {}, {}),
    ("loss.main", {"weight": 0.5}, {"loss.main.weight": 0.5}),
    ("", {"a": 1}, {".a": 1}),
    ("x", {1: "A", "1": "B"}, {"x.1": "B"}),
    ("m", {0.5: 1, 1e-5: 2, True: 3, 3: 4}, {"m.0.5": 1, "m.1e-05": 2, "m.True": 3, "m.3": 4}),
    ("a.b", {"c.d": 1}, {"a.b.c.d": 1}),
])
def test_prefix_dict_keys(prefix, d, expected):
    out = _prefix_dict(prefix, d)
    assert out == expected
    assert list(out) == list(expected)


def test_prefix_dict_collision_keeps_first_place():
    out = _prefix_dict("x", {1: "A", "z": 0, "1": "B"})
    assert list(out.items()) == [("x.1", "B"), ("x.z", 0)]


def test_prefix_dict_values_are_not_copied_and_input_unchanged():
    inner = {"tau": 0.02}
    space = object()
    d = {"lif": inner, "hidden": space}
    out = _prefix_dict("model", d)
    assert out["model.lif"] is inner and out["model.hidden"] is space
    assert d == {"lif": inner, "hidden": space}
    assert _extract_namespace(out, "model")["lif"] is inner


def test_prefix_dict_key_formatting_errors_propagate():
    class Bad:
        def __format__(self, spec):
            raise ValueError("no text")

    with pytest.raises(ValueError, match="no text"):
        _prefix_dict("p", {Bad(): 1})


FLAT = {"model.hidden": 64, "model.lif.tau": 0.02, "optim.lr": 0.001, "model": 3, "models.x": 1}


@pytest.mark.parametrize("config, prefix, expected", [
    (FLAT, "model", {"hidden": 64, "lif": {"tau": 0.02}}),
    (FLAT, "optim", {"lr": 0.001}),
    (FLAT, "sched", {}),
    ({"model.": 1}, "model", {"": 1}),
    ({"model.a..b": 2}, "model", {"a": {"": {"b": 2}}}),
    ({"a": 1, ".b": 2, ".c.d": 3}, "", {"b": 2, "c": {"d": 3}}),
    ({"loss.main.weight": 0.5, "loss.aux.weight": 1}, "loss.main", {"weight": 0.5}),
    # later keys win on the same path, both ways
    ({"model.a.b": 2, "model.a": 1}, "model", {"a": 1}),
    ({"model.a": 1, "model.a.b": 2}, "model", {"a": {"b": 2}}),
    ({"model.b": 0, "model.a.x": 1, "model.a.y": 2}, "model", {"b": 0, "a": {"x": 1, "y": 2}}),
])
def test_extract_namespace(config, prefix, expected):
    out = _extract_namespace(config, prefix)
    assert out == expected
    assert list(out) == list(expected)


def test_round_trip_keeps_order_and_objects():
    values = [object(), [1, 2], {"k": 1}]
    ns = {"z": values[0], "a": values[1], "m": values[2]}
    back = _extract_namespace(_prefix_dict("trainer", ns), "trainer")
    assert list(back) == ["z", "a", "m"]
    assert all(back[k] is ns[k] for k in ns)


def test_dict_value_on_the_path_is_written_into():
    cfg = {"lr": 0.1}
    flat = {"early_stop.cfg": cfg, "early_stop.cfg.patience": 3, "early_stop.mode": "min"}
    out = _extract_namespace(flat, "early_stop")
    assert out["cfg"] is cfg
    assert cfg == {"lr": 0.1, "patience": 3}
    assert list(out) == ["cfg", "mode"]


def test_dict_subclass_on_the_path_counts_as_dict():
    sub = collections.OrderedDict(a=1)
    out = _extract_namespace({"m.s": sub, "m.s.b": 2}, "m")
    assert out["s"] is sub and sub == {"a": 1, "b": 2}


def test_integer_key_raises_attribute_error():
    with pytest.raises(AttributeError):
        _extract_namespace({"model.a": 1, 1: 2}, "zzz")


@pytest.mark.parametrize("call, message", [
    (lambda: _prefix_dict(None, {}), "Argument 'prefix' has incorrect type (expected str, got NoneType)"),
    (lambda: _prefix_dict(1, {}), "Argument 'prefix' has incorrect type (expected str, got int)"),
    (lambda: _prefix_dict("a", None), "Argument 'd' has incorrect type (expected dict, got NoneType)"),
    (lambda: _prefix_dict(1, None), "Argument 'prefix' has incorrect type (expected str, got int)"),
    (lambda: _extract_namespace(None, 1), "Argument 'config' has incorrect type (expected dict, got NoneType)"),
    (lambda: _extract_namespace({}, 1), "Argument 'prefix' has incorrect type (expected str, got int)"),
])
def test_type_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


class Text(str):
    pass


@pytest.mark.parametrize("call, name, expected", [
    (lambda: _prefix_dict("a", collections.OrderedDict()), "d", "dict"),
    (lambda: _prefix_dict(Text("a"), {}), "prefix", "str"),
    (lambda: _extract_namespace(collections.defaultdict(int), "a"), "config", "dict"),
    (lambda: _extract_namespace({}, Text("a")), "prefix", "str"),
])
def test_subclasses_are_refused(call, name, expected):
    with pytest.raises(TypeError) as info:
        call()
    text = str(info.value)
    assert text.startswith(f"Argument '{name}' has incorrect type (expected {expected}, got ")
    assert text.endswith(SUBCLASS_NOTE)


@pytest.mark.parametrize("call", [
    lambda: _prefix_dict("a"),
    lambda: _prefix_dict("a", {}, {}),
    lambda: _extract_namespace({}, prefix="a", extra=1),
])
def test_argument_count_errors(call):
    with pytest.raises(TypeError):
        call()


def test_str_subclass_keys_use_their_own_methods():
    class Key(str):
        def startswith(self, prefix):
            return True  # claims every namespace

    out = _extract_namespace({Text("m.a.b"): 1, Text("n.x"): 2, Key("zz.q"): 3}, "m")
    assert out == {"a": {"b": 1}, "": {"q": 3}}  # "zz.q" cut after len("m.") characters
