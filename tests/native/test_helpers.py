"""The shared helper library, exercised through the test-only module helpers_demo."""
import copy
import inspect
import logging
import pickle
import warnings

import pytest
import torch

import qalixsdk  # noqa: F401
import helpers_demo as h


def test_module_function_signature_and_pickling():
    assert str(inspect.signature(h.scale)) == "(x, factor=2.0)"
    assert h.scale.__doc__ == "Multiply a tensor by a factor."
    assert torch.equal(h.scale(torch.ones(2)), torch.full((2,), 2.0))
    assert pickle.loads(pickle.dumps(h.scale)) is h.scale


def test_module_class_is_a_real_nn_module():
    assert str(inspect.signature(h.Scaler)) == "(factor=1.0)"
    s = h.Scaler(3.0)
    assert isinstance(s, torch.nn.Module)
    assert list(s.state_dict()) == ["weight"]
    assert repr(s) == "Scaler(factor=3.0)"
    assert str(inspect.signature(h.Scaler.forward)) == "(self, x)"
    assert str(inspect.signature(s.forward)) == "(x)"
    assert torch.equal(s(torch.ones(2)), torch.full((2,), 3.0))
    assert h.Scaler.unit() == 1
    assert isinstance(h.Scaler.make(2.0), h.Scaler)
    s.factor = 5.0
    assert s.factor == 5.0
    for clone in (pickle.loads(pickle.dumps(s)), copy.deepcopy(s)):
        assert type(clone) is h.Scaler and clone.factor == 5.0


def test_autograd_function_subclass():
    assert issubclass(h._Square, torch.autograd.Function)
    x = torch.tensor([3.0], requires_grad=True)
    h._Square.apply(x).backward()
    assert x.grad.item() == 6.0


def test_dataclass_shares_its_tensor_default():
    a, b = h.Record(), h.Record(5)
    assert a.t is b.t and b.n == 5
    assert h.Record.__module__ == "helpers_demo"
    assert str(inspect.signature(h.Record)).startswith("(n: 'int' = 3, t: 'torch.Tensor'")
    with pytest.raises(TypeError):
        h.Record(1, 2, 3)


@pytest.mark.parametrize("kind, exc, text", [
    ("key", KeyError, "'no such key'"),
    ("value", ValueError, "bad value"),
    ("type", TypeError, "bad type"),
    ("runtime", RuntimeError, "bad state"),
    ("assert", AssertionError, "bad shape"),
])
def test_errors_carry_type_and_text(kind, exc, text):
    with pytest.raises(exc) as info:
        h.fail(kind)
    assert str(info.value) == text


def test_error_chaining():
    def bad():
        raise OSError("inner")

    with pytest.raises(ImportError) as info:
        h.chained(bad)
    assert isinstance(info.value.__cause__, OSError) and info.value.__suppress_context__
    with pytest.raises(RuntimeError) as info:
        h.chained_none(bad)
    assert info.value.__cause__ is None and info.value.__suppress_context__


def test_raise_while_handling_and_from_an_object():
    def bad():
        raise OSError("inner")

    with pytest.raises(RuntimeError, match="^while handling$") as info:
        h.rethrown(bad)
    err = info.value
    assert type(err.__context__) is OSError and str(err.__context__) == "inner"
    assert err.__cause__ is None and not err.__suppress_context__
    outer = KeyError("outer")
    try:
        raise outer
    except KeyError:
        with pytest.raises(RuntimeError, match="^caused$") as info:
            h.caused_by(ValueError("recorded"))
    err = info.value
    assert type(err.__cause__) is ValueError and err.__suppress_context__
    assert err.__context__ is outer


def test_imports_at_call_time():
    import json
    import os
    import xml.dom

    assert h.import_value("os.path", "join") is os.path.join
    assert h.import_value("xml", "dom") is xml.dom  # a submodule, as `from xml import dom`
    h.import_under("os", "sep", "_sep")
    assert h._sep == os.sep and not hasattr(h, "sep")
    h.import_star("json")
    assert all(getattr(h, name) is getattr(json, name) for name in json.__all__)


@pytest.mark.parametrize("module, name", [("os", "no_such_name"), ("xml", "no_such_name")])
def test_import_errors_are_the_import_statements(module, name):
    with pytest.raises(ImportError) as expected:
        exec(f"from {module} import {name}", {})
    for call in (h.import_value, lambda m, n: h.import_under(m, n, "_alias")):
        with pytest.raises(ImportError) as info:
            call(module, name)
        assert type(info.value) is type(expected.value) and str(info.value) == str(expected.value)
    with pytest.raises(ModuleNotFoundError, match="No module named 'no_such_module'"):
        h.import_value("no_such_module", "x")


@pytest.mark.parametrize("value, spec", [
    (2.0, ".1f"), (1 / 3, ".4f"), (0.25, ".1%"), (7, "2d"), ("text", ""), (None, ""),
])
def test_format_is_pythons(value, spec):
    assert h.formatted(value, spec, False) == h.formatted(value, spec, True) == format(value, spec)


def test_format_str_keeps_any_str():
    text = "a\udcff"
    assert h.formatted(text, "", True) is text


@pytest.mark.parametrize("kind", ["finally", "undo"])
def test_finally_and_undo_blocks(kind):
    calls = []

    def fail(exc):
        def raise_it():
            calls.append(type(exc))
            raise exc
        return raise_it

    assert h.guarded(kind, lambda: 5, lambda: calls.append("after")) == 5
    assert calls == (["after"] if kind == "finally" else [])
    calls.clear()
    with pytest.raises(ValueError, match="body") as info:
        h.guarded(kind, fail(ValueError("body")), lambda: calls.append("after"))
    assert calls == [ValueError, "after"] and info.value.__context__ is None
    with pytest.raises(RuntimeError, match="c\\+\\+ error"):
        h.guarded(kind, "c++", lambda: calls.append("after"))
    assert calls[-1] == "after"
    with pytest.raises(KeyError) as info:
        h.guarded(kind, fail(ValueError("body")), fail(KeyError("after")))
    assert type(info.value.__context__) is ValueError and str(info.value.__context__) == "body"


class Manager:
    def __init__(self, suppress=False):
        self.suppress, self.calls = suppress, []

    def __enter__(self):
        self.calls.append("enter")
        return "value"

    def __exit__(self, *exc):
        self.calls.append(exc)
        return self.suppress


def test_with_block_passes_the_error_to_exit():
    m = Manager()
    assert h.within(m, lambda v: v + "!") == "value!"
    assert m.calls == ["enter", (None, None, None)]
    m = Manager()
    with pytest.raises(KeyError) as info:
        h.within(m, lambda v: {}["k"])
    exc_type, exc, tb = m.calls[1]
    assert exc_type is KeyError and exc is info.value and tb is not None
    m = Manager()
    with pytest.raises(RuntimeError, match="c\\+\\+ error"):
        h.within(m, "c++")
    assert m.calls[1][0] is RuntimeError
    m = Manager(suppress=True)
    assert h.within(m, lambda v: {}["k"]) is None and m.calls[1][0] is KeyError


def test_bare_assert():
    h.asserted(True)
    with pytest.raises(AssertionError) as info:
        h.asserted(False)
    assert info.value.args == ()


def test_exact_int_check_refuses_bool():
    assert h.need_int(3) == 3
    with pytest.raises(TypeError, match="got <class 'bool'>"):
        h.need_int(True)
    with pytest.raises(TypeError):
        h.need_int(3.0)


def test_warning_points_at_the_callers_line():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        h.warn_here("careful"); line = inspect.currentframe().f_lineno  # noqa: E702
    assert caught[0].filename == __file__ and caught[0].lineno == line
    assert caught[0].category is UserWarning and str(caught[0].message) == "careful"


def test_logging_and_printing_go_through_python(caplog, capsys):
    with caplog.at_level(logging.INFO):
        h.log_info("qalix.demo", "hello")
    assert ("qalix.demo", logging.INFO, "hello") in caplog.record_tuples
    h.say("printed")
    assert capsys.readouterr().out == "printed\n"


def test_no_grad_decorated_function():
    out = h.summed(torch.ones(3, requires_grad=True))
    assert out.item() == 6.0 and not out.requires_grad
    assert str(inspect.signature(h.summed)) == "(x)"


def test_no_grad_decorated_function_keeps_name_and_pickles():
    out = h.doubled(torch.ones(3, requires_grad=True))
    assert not out.requires_grad and torch.equal(out, torch.full((3,), 2.0))
    assert h.doubled.__name__ == h.doubled.__qualname__ == "doubled"
    assert pickle.loads(pickle.dumps(h.doubled)) is h.doubled


def test_signature_with_object_defaults():
    assert str(inspect.signature(h.typed_zeros)) == "(n, dtype=torch.float64)"
    assert inspect.signature(h.typed_zeros).parameters["dtype"].default is torch.float64
    assert h.typed_zeros(2).dtype == torch.float64
    assert h.typed_zeros(2, dtype=torch.int32).dtype == torch.int32
    assert h.typed_zeros.__doc__ == "Zeros of a dtype."
    assert pickle.loads(pickle.dumps(h.typed_zeros)) is h.typed_zeros
