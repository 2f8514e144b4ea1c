"""The six autograd functions against a recording extension: argument checks, what they
hand to the bindings, what the context keeps and what backward returns."""
import inspect
import types

import numpy as np
import pytest
import torch

from wrapper_support import (B, CASES, N, T, WRAPPERS, apply_args, make_tensors,
                           result_tensors)


def named(names, tensors, results, ctx_values, grads):
    values = {**tensors, **results, **ctx_values, **grads}
    return [values[n] for n in names]


def same(a, b):
    if isinstance(a, torch.Tensor) or isinstance(b, torch.Tensor):
        return (isinstance(a, torch.Tensor) and isinstance(b, torch.Tensor) and a.dtype == b.dtype
                and a.shape == b.shape and torch.equal(a, b))
    return type(a) is type(b) and a == b


def test_is_an_autograd_function(case):
    assert issubclass(case.fn, torch.autograd.Function)
    assert case.fn.__module__ == case.module.__name__ and case.fn.__doc__ is None
    params = list(inspect.signature(case.fn.forward).parameters)
    assert params == ["ctx", *case.apply]
    grads_in = ["grad_h", "grad_y", "grad_z"] if case.pl else ["grad_h", "grad_y"]
    assert list(inspect.signature(case.fn.backward).parameters) == ["ctx", *grads_in]
    ann = case.fn.__dict__["forward"].__annotations__
    expected = ({"temperature": float, "detach_reset": bool, "threads": int} if case.pl else
                {"surrogate_id": int, "surrogate_param": float, "detach_reset": bool,
                 "threads": int})
    assert ann == expected and list(ann) == list(expected)


def test_forward_calls_its_binding_and_keeps_the_context(case, fake_ext):
    tensors = make_tensors()
    tensors["x"].requires_grad_(True)
    out = case.fn.apply(*apply_args(case, tensors))
    res = fake_ext.results
    assert isinstance(out, tuple) and len(out) == len(case.outputs)
    for o, name in zip(out, case.outputs):
        assert same(o.detach(), res[name])

    [(binding, args, kwargs)] = fake_ext.calls
    assert binding == case.fwd and kwargs == {}
    expected = named(case.fwd_args, tensors, fake_ext.results,
                     {"threads": 256, "temperature": 0.5}, {})
    assert len(args) == len(expected)
    for a, e in zip(args, expected):
        assert (a is e) if isinstance(e, torch.Tensor) else same(a, e)

    ctx = out[0].grad_fn
    saved = ctx.saved_tensors
    expected = named(case.saved, tensors, fake_ext.results, {}, {})
    assert len(saved) == len(expected)
    for s, e in zip(saved, expected):
        assert s.dtype == e.dtype and s.shape == e.shape and s.data_ptr() == e.data_ptr()
    if case.pl:
        assert same(ctx.temperature, 0.5) and ctx.detach_reset is True
        assert same(ctx.threads, 256)
    else:
        assert same(ctx.surrogate_id, 2) and same(ctx.surrogate_param, 5.0)
        assert ctx.detach_reset is True and same(ctx.threads, 256)


def test_backward_calls_its_binding_and_places_the_gradients(case, fake_ext):
    tensors = make_tensors()
    for t in tensors.values():
        t.requires_grad_(True)
    out = case.fn.apply(*apply_args(case, tensors))
    weights = [torch.rand(o.shape) for o in out]
    sum((o.float() * w).sum() for o, w in zip(out, weights)).backward()

    binding, args, kwargs = fake_ext.calls[-1]
    assert binding == case.bwd and kwargs == {}
    incoming = {"grad_h": weights[0], "grad_y": weights[1]}
    if case.pl:
        incoming["grad_z"] = weights[2]
    ctx_values = {**({"temperature": 0.5} if case.pl else
                     {"surrogate_id": 2, "surrogate_param": 5.0}),
                  "detach_reset": True, "threads": 256}
    expected = named(case.bwd_args, tensors, fake_ext.results, ctx_values, incoming)
    assert len(args) == len(expected)
    for name, a, e in zip(case.bwd_args, args, expected):
        if name == "grad_y":
            # the spike gradient arrives in float16 and is handed on as float32
            assert a.dtype == torch.float32 and a.is_contiguous()
            assert torch.equal(a, e.half().float())
        else:
            assert same(a.detach() if isinstance(a, torch.Tensor) else a, e.detach()
                        if isinstance(e, torch.Tensor) else e), name

    res = result_tensors()
    for arg_name, grad_name in zip(case.apply, case.grads):
        t = tensors.get(arg_name)
        if t is None:
            continue
        if grad_name is None:
            assert t.grad is None, arg_name
        else:
            assert torch.equal(t.grad, res[grad_name]), arg_name


class Ctx(types.SimpleNamespace):
    pass


def direct_ctx(case, tensors):
    res = result_tensors()
    values = {**tensors, **res}
    ctx = Ctx(saved_tensors=tuple(values[n] for n in case.saved))
    if case.pl:
        ctx.temperature, ctx.detach_reset, ctx.threads = 0.5, False, 64
    else:
        ctx.surrogate_id, ctx.surrogate_param, ctx.detach_reset, ctx.threads = 0, 25.0, False, 64
    return ctx


def test_backward_result_has_one_entry_per_argument(case, fake_ext):
    tensors = make_tensors()
    grads_in = [torch.ones(B, T, N), torch.ones(B, T, N, dtype=torch.float16)]
    if case.pl:
        grads_in.append(torch.ones(B, T, N))
    got = case.fn.backward(direct_ctx(case, tensors), *grads_in)
    res = fake_ext.results
    assert isinstance(got, tuple) and len(got) == len(case.apply)
    for g, name in zip(got, case.grads):
        assert (g is None) if name is None else (g is res[name])


def test_missing_gradients_become_float32_zeros(case, fake_ext):
    tensors = make_tensors()
    none = [None] * (3 if case.pl else 2)
    case.fn.backward(direct_ctx(case, tensors), *none)
    _, args, _ = fake_ext.calls[-1]
    by_name = dict(zip(case.bwd_args, args))
    for name in ("grad_h", "grad_y"):
        g = by_name[name]
        assert g.dtype == torch.float32 and g.shape == (B, T, N) and not g.any()
    if case.pl:
        assert by_name["grad_z"] is None
    # the settings come from the context
    if case.pl:
        assert same(by_name["temperature"], 0.5) and by_name["detach_reset"] is False
        assert same(by_name["threads"], 64)
    else:
        assert same(by_name["surrogate_id"], 0) and same(by_name["surrogate_param"], 25.0)
        assert by_name["detach_reset"] is False and same(by_name["threads"], 64)


def test_incoming_gradients_are_made_contiguous_float32(case, fake_ext):
    tensors = make_tensors()
    grad_h = torch.rand(B, N, T).transpose(1, 2)          # a non-contiguous view
    grad_y = torch.rand(1, T, N).half().expand(B, T, N)   # float16, expanded
    grads_in = [grad_h, grad_y]
    if case.pl:
        grads_in.append(torch.rand(B, N, T).half().transpose(1, 2))
    case.fn.backward(direct_ctx(case, tensors), *grads_in)
    _, args, _ = fake_ext.calls[-1]
    by_name = dict(zip(case.bwd_args, args))
    for name, given in zip(("grad_h", "grad_y", "grad_z"), grads_in):
        g = by_name[name]
        assert g.is_contiguous() and g.dtype == torch.float32
        assert torch.equal(g, given.float())
    # a gradient that is already contiguous float32 is handed on as it is
    ready = torch.rand(B, T, N)
    case.fn.backward(direct_ctx(case, tensors), ready, ready, *([ready] if case.pl else []))
    _, args, _ = fake_ext.calls[-1]
    by_name = dict(zip(case.bwd_args, args))
    assert by_name["grad_h"] is ready and by_name["grad_y"] is ready


# ---------------------------------------------------------------- plain-argument checks
def int_message(name, value):
    text = (f"Argument '{name}' has incorrect type (expected int, got "
            f"{type(value).__module__ + '.' if type(value).__module__ != 'builtins' else ''}"
            f"{type(value).__name__})")
    if isinstance(value, int):
        text += ". Subclasses of built-in types are refused."
    return text


@pytest.mark.parametrize("value", [True, 1.0, None, np.int64(1), "1"],
                         ids=["bool", "float", "None", "numpy", "str"])
def test_int_arguments_refuse_other_types(case, value, monkeypatch):
    def never():
        raise AssertionError("loader called")

    monkeypatch.setattr(case.module, WRAPPERS[case.wrapper].loader, never)
    for name in case.int_args:
        with pytest.raises(TypeError) as info:
            case.fn.apply(*apply_args(case, make_tensors(), **{name: value}))
        assert str(info.value) == int_message(name, value)


def test_check_order(case, monkeypatch):
    def never():
        raise AssertionError("loader called")

    monkeypatch.setattr(case.module, WRAPPERS[case.wrapper].loader, never)
    float_arg = "temperature" if case.pl else "surrogate_param"
    bad_ints = {name: True for name in case.int_args}
    # the float conversion comes first ...
    with pytest.raises(TypeError, match="must be real number, not str"):
        case.fn.apply(*apply_args(case, make_tensors(), **{float_arg: "0.5"}, **bad_ints))
    # ... then surrogate_id, then threads
    with pytest.raises(TypeError, match=f"Argument '{case.int_args[0]}'"):
        case.fn.apply(*apply_args(case, make_tensors(), **bad_ints))


def test_checks_come_before_the_loader(case, no_gpu):
    with pytest.raises(TypeError, match="Argument 'threads'"):
        case.fn.apply(*apply_args(case, make_tensors(), threads=256.0))


@pytest.mark.parametrize("value", [25, np.float32(0.25), torch.tensor([3.0])],
                         ids=["int", "numpy", "tensor"])
def test_float_arguments_convert(case, fake_ext, value):
    float_arg = "temperature" if case.pl else "surrogate_param"
    tensors = make_tensors()
    tensors["x"].requires_grad_(True)
    out = case.fn.apply(*apply_args(case, tensors, **{float_arg: value}))
    kept = getattr(out[0].grad_fn, float_arg)
    assert type(kept) is float and kept == float(value)
    if case.pl:
        _, args, _ = fake_ext.calls[-1]
        passed = dict(zip(case.fwd_args, args))["temperature"]
        assert type(passed) is float and passed == float(value)


@pytest.mark.parametrize("value, as_bool", [(None, False), (0, False), (1, True), ("yes", True),
                                            (torch.tensor([1.0]), True)],
                         ids=["None", "0", "1", "str", "tensor"])
def test_detach_reset_is_kept(case, fake_ext, value, as_bool):
    tensors = make_tensors()
    tensors["x"].requires_grad_(True)
    out = case.fn.apply(*apply_args(case, tensors, detach_reset=value))
    kept = out[0].grad_fn.detach_reset
    if case.ctx["detach_reset"] == "as given":
        assert kept is value
    else:
        assert kept is as_bool
    out[0].sum().backward()
    passed = dict(zip(case.bwd_args, fake_ext.calls[-1][1]))["detach_reset"]
    assert passed is kept


CONVERTING = [c for c in CASES if c.ctx["detach_reset"] == "bool"]


@pytest.mark.parametrize("case", CONVERTING, ids=[f"{c.wrapper}.{c.name}" for c in CONVERTING])
def test_detach_reset_without_truth_value_fails_after_the_binding(case, fake_ext):
    # (the Z7v1 hard-spike functions keep it unconverted: their extension refuses it later)
    with pytest.raises(RuntimeError, match="ambiguous"):
        case.fn.apply(*apply_args(case, make_tensors(), detach_reset=torch.ones(2)))
    assert [c[0] for c in fake_ext.calls] == [case.fwd]


def test_wrong_argument_count(case, fake_ext):
    args = apply_args(case, make_tensors())
    with pytest.raises(TypeError):
        case.fn.apply(*args[:-1])
    with pytest.raises(TypeError):
        case.fn.apply(*args, 1)
    with pytest.raises(TypeError):
        case.fn.backward(direct_ctx(case, make_tensors()), None)


def test_binding_result_of_wrong_length(case, fake_ext):
    fake_ext.override[case.fwd] = [torch.zeros(B, T, N)] * (len(case.outputs) + 1)
    with pytest.raises(ValueError, match=f"too many values to unpack \\(expected "
                                         f"{len(case.outputs)}\\)"):
        case.fn.apply(*apply_args(case, make_tensors()))
    fake_ext.override[case.fwd] = [torch.zeros(B, T, N)]
    with pytest.raises(ValueError, match=f"not enough values to unpack \\(expected "
                                         f"{len(case.outputs)}, got 1\\)"):
        case.fn.apply(*apply_args(case, make_tensors()))
