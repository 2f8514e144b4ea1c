"""Loss terms and composite losses: keyword filtering, result forms, weights and order."""
import dataclasses
import functools
import inspect
from typing import Callable

import pytest
import torch

from qalixsdk.optim.hpo import loss_composer
from qalixsdk.optim.hpo.loss_composer import CompositeLoss, LossOutput, LossTerm

# The keywords the trial runner passes to its main loss.
RUNNER = ("spk_out", "y", "spikes_list", "membranes_list", "model")


@pytest.fixture
def runner_kwargs():
    return {name: object() for name in RUNNER}


class Recorder:
    """Records the keywords it is called with and returns a scalar tensor."""

    def __init__(self, result=None):
        self.seen = None
        self.result = torch.tensor(1.0) if result is None else result

    def __call__(self, **kwargs):
        self.seen = kwargs
        return self.result


class Unreadable(Recorder):
    __signature__ = "not a signature"  # inspect.signature raises TypeError


class SignatureValueError(Recorder):
    @property
    def __signature__(self):
        raise ValueError("no signature")


def spk_y(spk_out, y):
    return torch.tensor(2.0)


def spk_config(spk_out, config):
    return torch.tensor(float(len(config)))


def var_kw(**kw):
    return torch.tensor(0.0)


def with_positional(a, /, b, *rest, c, **extra):
    return torch.tensor(0.0)


class Holder:
    def method(self, spk_out, config):
        return torch.tensor(0.0)


def test_loss_output_dataclass():
    fields = dataclasses.fields(LossOutput)
    assert [f.name for f in fields] == ["total", "components"]
    assert all(f.default is dataclasses.MISSING for f in fields)
    out = LossOutput(torch.tensor(1.0), components={"a": torch.tensor(1.0)})
    out.total = 3  # mutable
    assert out.total == 3
    with pytest.raises(TypeError):
        LossOutput(torch.tensor(1.0))


def test_signatures():
    init = inspect.signature(LossTerm)
    assert list(init.parameters) == ["name", "fn", "config", "weight"]
    assert [p.default for p in init.parameters.values()][2:] == [None, 1.0]
    assert init.parameters["name"].annotation is str
    assert init.parameters["fn"].annotation is Callable
    assert init.parameters["config"].annotation == (dict | None)
    assert init.parameters["weight"].annotation is float
    assert init.return_annotation is inspect.Signature.empty
    add = inspect.signature(CompositeLoss.add_loss_term)
    assert list(add.parameters) == ["self", "name", "fn", "config", "weight"]
    assert add.parameters["config"].annotation == (dict | None)
    assert add.return_annotation is inspect.Signature.empty
    filt = inspect.signature(LossTerm._filter_kwargs)
    assert list(filt.parameters) == ["self", "kwargs"]
    assert filt.parameters["kwargs"].annotation is dict and filt.return_annotation is dict
    for cls in (LossTerm, CompositeLoss):
        call = inspect.signature(cls.__call__)
        assert [p.kind for p in call.parameters.values()] == [
            inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.VAR_KEYWORD]
        assert call.return_annotation is LossOutput
    assert list(inspect.signature(CompositeLoss).parameters) == []


@pytest.mark.parametrize("fn, received", [
    (spk_y, {"spk_out", "y"}),
    (spk_config, {"spk_out", "config"}),
    (var_kw, set(RUNNER) | {"config"}),
    (Holder().method, {"spk_out", "config"}),
    (functools.partial(spk_config, config={}), {"spk_out", "config"}),
])
def test_keywords_received(fn, received, runner_kwargs, monkeypatch):
    seen = {}

    def spy(**kwargs):
        seen.update(kwargs)
        return torch.tensor(0.0)

    term = LossTerm("t", fn)
    monkeypatch.setattr(term, "fn", spy)  # read anew on each call; the filter stays fn's
    term(**runner_kwargs)
    assert set(seen) == received
    if "config" in received:
        assert seen["config"] is term.config
    assert all(seen[k] is runner_kwargs[k] for k in received - {"config"})


@pytest.mark.parametrize("cls", [Unreadable, SignatureValueError])
def test_unreadable_signature_receives_everything(cls, runner_kwargs):
    fn = cls()
    term = LossTerm("t", fn, {"k": 1})
    assert (term._accepts_var_kw, term._accepted_params, term._accepts_config) == (True, None, True)
    term(**runner_kwargs)
    assert fn.seen == {"config": {"k": 1}, **runner_kwargs}
    assert fn.seen["config"] is term.config


def test_signature_attributes():
    term = LossTerm("t", with_positional)
    assert term._accepted_params == {"a", "b", "rest", "c", "extra"}
    assert term._accepts_var_kw is True and term._accepts_config is True
    term = LossTerm("t", spk_y)
    assert (term._accepts_var_kw, term._accepted_params, term._accepts_config) == (
        False, {"spk_out", "y"}, False)
    assert LossTerm("t", Holder().method)._accepted_params == {"spk_out", "config"}
    # not callable: accepted here, fails when called
    term = LossTerm("t", 5)
    assert term._accepted_params is None
    with pytest.raises(TypeError, match="not callable"):
        term()


def test_other_signature_errors_propagate():
    class Broken(Recorder):
        @property
        def __signature__(self):
            raise RuntimeError("broken")

    with pytest.raises(RuntimeError, match="broken"):
        LossTerm("t", Broken())


def test_signature_read_once(monkeypatch):
    calls = []
    real = inspect.signature
    monkeypatch.setattr(inspect, "signature", lambda fn: calls.append(fn) or real(fn))
    term = LossTerm("t", spk_y)
    for _ in range(3):
        term(spk_out=torch.tensor(1.0), y=1, model=None)
    assert calls == [spk_y]
    # assigning another fn later does not recompute what the term passes
    term.fn = var_kw
    assert term._accepted_params == {"spk_out", "y"}


def test_filter_kwargs():
    term = LossTerm("t", spk_y)
    given = {"model": 1, "y": 2, "spk_out": 3}
    out = term._filter_kwargs(given)
    assert list(out.items()) == [("y", 2), ("spk_out", 3)] and out is not given
    open_term = LossTerm("t", var_kw)
    assert open_term._filter_kwargs(given) is given
    assert LossTerm("t", Unreadable())._filter_kwargs(given) is given
    with pytest.raises(TypeError, match=r"Argument 'kwargs' has incorrect type \(expected dict, got list\)"):
        term._filter_kwargs([])


def test_filter_looked_up_on_the_instance():
    term = LossTerm("t", var_kw)
    term._filter_kwargs = lambda kwargs: {"only": 1}
    fn = Recorder()
    term.fn = fn
    term(a=1, b=2)
    assert fn.seen == {"only": 1, "config": {}}


def test_config_storage():
    cfg = {"a": 1}
    term = LossTerm("t", spk_config, cfg)
    assert term.config is cfg
    cfg["b"] = 2
    assert term(spk_out=1).total.item() == 2.0  # the caller's later change reaches the term
    empty = {}
    for given in (None, empty):
        stored = LossTerm("t", spk_config, given).config
        assert stored == {} and stored is not empty
    assert LossTerm("a", var_kw).config is not LossTerm("b", var_kw).config


@pytest.mark.parametrize("weight, stored", [
    (2, 2.0), (0.5, 0.5), (torch.tensor([3.0]), 3.0), (-1, -1.0), (float("inf"), float("inf")),
])
def test_weight_conversion(weight, stored):
    for term in (LossTerm("t", var_kw, weight=weight),
                 CompositeLoss().add_loss_term("t", var_kw, weight=weight).terms[0]):
        assert type(term.weight) is float and term.weight == stored


@pytest.mark.parametrize("kwargs, error, message", [
    ({"weight": "2"}, TypeError, "weight"),
    ({"weight": None}, TypeError, "weight"),
    ({"name": 3}, TypeError, "Argument 'name' has incorrect type (expected str, got int)"),
    ({"name": None}, TypeError, "Argument 'name' has incorrect type (expected str, got NoneType)"),
    ({"config": [1]}, TypeError, "Argument 'config' has incorrect type (expected dict, got list)"),
])
def test_constructor_errors_leave_terms_unchanged(kwargs, error, message):
    args = {"name": "t", "fn": var_kw, **kwargs}
    with pytest.raises(error) as info:
        LossTerm(**args)
    assert message in str(info.value)
    loss = CompositeLoss().add_loss_term("first", var_kw)
    before = list(loss.terms)
    with pytest.raises(error) as info:
        loss.add_loss_term(**args)
    assert message in str(info.value)
    assert loss.terms == before


def test_builtin_subclasses_refused():
    class Name(str):
        pass

    class Config(dict):
        pass

    for call in (lambda: LossTerm(Name("t"), var_kw), lambda: LossTerm("t", var_kw, Config(a=1)),
                 lambda: CompositeLoss().add_loss_term(Name("t"), var_kw)):
        with pytest.raises(TypeError, match=r"has incorrect type .*\. Subclasses of built-in types are refused\.$"):
            call()


@pytest.mark.parametrize("call", [
    lambda: LossTerm("t"),
    lambda: LossTerm("t", var_kw, None, 1.0, 5),
    lambda: LossTerm("t", var_kw, nonsense=1),
    lambda: LossTerm("t", var_kw)(1),
    lambda: CompositeLoss().add_loss_term("t", var_kw)(torch.tensor(1.0)),
    lambda: CompositeLoss(1),
])
def test_call_errors(call):
    with pytest.raises(TypeError):
        call()


def test_tensor_result():
    t = torch.tensor(1.5, requires_grad=True)
    out = LossTerm("a", lambda: t, weight=2)()
    assert isinstance(out, LossOutput)
    assert out.total.item() == 3.0 and list(out.components) == ["a/total"]
    assert out.components["a/total"] is out.total
    out.total.backward()
    assert t.grad.item() == 2.0


def test_dict_result():
    x, y = torch.tensor(1.0), torch.tensor(2.0)
    out = LossTerm("d", lambda: {"a": x, 3: y}, weight=3)()
    assert list(out.components) == ["d/a", "d/3", "d/total"]
    assert [v.item() for v in out.components.values()] == [3.0, 6.0, 9.0]
    assert out.total.item() == 9.0 and out.components["d/total"] is out.total
    # an entry keyed "total" is summed like any other
    out = LossTerm("d", lambda: {"total": x, "b": y})()
    assert out.total.item() == 3.0 and list(out.components) == ["d/total", "d/b"]


def test_empty_dict_result_gives_integer_zero():
    out = LossTerm("e", lambda: {}, weight=5)()
    assert out.total == 0 and type(out.total) is int
    assert out.components == {"e/total": 0}


def test_loss_output_result():
    t, x, z = torch.tensor(1.0), torch.tensor(2.0), torch.tensor(100.0)
    out = LossTerm("o", lambda: LossOutput(t, {"a": x, "total": z}), weight=2)()
    assert out.total.item() == 2.0
    assert list(out.components) == ["o/a", "o/total"]
    assert out.components["o/a"].item() == 4.0 and out.components["o/total"] is out.total

    class Sub(LossOutput):
        pass

    assert LossTerm("s", lambda: Sub(t, {}))().components == {"s/total": t * 1.0}
    with pytest.raises(AttributeError):
        LossTerm("n", lambda: LossOutput(t, None))()


@pytest.mark.parametrize("result, text", [
    (1.5, "Loss term 'f' returned unsupported type: <class 'float'>"),
    (None, "Loss term 'f' returned unsupported type: <class 'NoneType'>"),
    ([torch.tensor(1.0)], "Loss term 'f' returned unsupported type: <class 'list'>"),
])
def test_unsupported_result(result, text):
    with pytest.raises(TypeError) as info:
        LossTerm("f", lambda: result)()
    assert str(info.value) == text


def test_config_keyword_given_twice():
    ran = []

    def fn(spk_out, config):
        ran.append(1)
        return torch.tensor(0.0)

    with pytest.raises(TypeError, match="multiple values for keyword argument 'config'"):
        LossTerm("t", fn)(spk_out=1, config={})
    assert ran == []
    # a function that takes no config: the caller's config is filtered out
    assert LossTerm("t", spk_y)(spk_out=1, y=2, config={}).total.item() == 2.0


def test_later_assignments_take_effect():
    term = LossTerm("t", lambda: torch.tensor(2.0))
    term.weight = 3
    term.name = "renamed"
    out = term()
    assert out.total.item() == 6.0 and list(out.components) == ["renamed/total"]


def test_exceptions_from_fn_propagate():
    def fails(**kw):
        raise KeyError("inner")

    later = Recorder()
    loss = CompositeLoss().add_loss_term("a", fails).add_loss_term("b", later)
    with pytest.raises(KeyError, match="inner"):
        loss(x=1)
    assert later.seen is None


def test_composite_order_total_and_chaining():
    a, b = torch.tensor(1.0), torch.tensor(2.0)
    loss = CompositeLoss()
    assert loss.terms == []
    assert loss.add_loss_term("a", lambda: {"x": a, "y": b}, weight=2) is loss
    loss.add_loss_term("b", lambda: b).add_loss_term("c", lambda: {})
    assert [t.name for t in loss.terms] == ["a", "b", "c"]
    out = loss()
    assert list(out.components) == ["a/x", "a/y", "a/total", "b/total", "c/total", "total"]
    assert out.total.item() == 8.0 and out.components["total"] is out.total


def test_composite_same_names():
    loss = (CompositeLoss().add_loss_term("t", lambda: torch.tensor(1.0))
            .add_loss_term("t", lambda: torch.tensor(5.0)))
    out = loss()
    assert out.total.item() == 6.0
    assert list(out.components) == ["t/total", "total"]
    assert out.components["t/total"].item() == 5.0


def test_composite_without_terms():
    with pytest.raises(RuntimeError) as info:
        CompositeLoss()(spk_out=1, y=2)
    assert str(info.value) == "CompositeLoss has no loss terms."


def test_composite_gives_each_term_its_own_keywords():
    def grabby(**kw):
        kw["injected"] = 1
        return torch.tensor(0.0)

    last = Recorder()
    loss = CompositeLoss().add_loss_term("g", grabby).add_loss_term("r", last)
    loss(a=1)
    assert last.seen == {"a": 1, "config": {}}


def test_composite_calls_overridden_terms():
    class Doubled(LossTerm):
        def __call__(self, **kwargs):
            out = super().__call__(**kwargs)
            return LossOutput(out.total * 2, {"custom": out.total})

    loss = CompositeLoss()
    loss.terms.append(Doubled("d", lambda: torch.tensor(1.5)))
    loss.add_loss_term("p", lambda: torch.tensor(1.0))
    out = loss()
    assert out.total.item() == 4.0
    assert list(out.components) == ["custom", "p/total", "total"]


def test_module_names():
    assert LossTerm.__module__ == CompositeLoss.__module__ == "qalixsdk.optim.hpo.loss_composer"
    assert LossTerm.__bases__ == (object,) and CompositeLoss.__bases__ == (object,)
    assert loss_composer.__dict__["torch"] is torch
