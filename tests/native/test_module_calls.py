"""Every function, method and constructor the built modules make from a text signature,
called wrongly as a new user would: the TypeError is the one a Python function with the same
signature raises, naming the function as Python would.  Then the mended bad inputs."""
import importlib
import inspect
import pathlib

import pytest
import torch

import qalixsdk

PKG = pathlib.Path(qalixsdk.__file__).parent
MODULES = sorted(
    ".".join(("qalixsdk",) + p.relative_to(PKG).parent.parts + (p.name.split(".")[0],))
    for p in PKG.rglob("*.so") if "_kernels_" not in p.name)
MADE = "qalixsdk.function"


def is_made(obj):
    return f"{type(obj).__module__}.{type(obj).__name__}" == MADE


def made_callables():
    """(label, callable, stub signature owner, is_class) for every made function of the
    modules: module functions, methods (unbound) and constructors (called through the
    class)."""
    found = []
    for name in MODULES:
        mod = importlib.import_module(name)
        for attr, value in sorted(vars(mod).items()):
            if getattr(value, "__module__", None) != name:
                continue
            if is_made(value):
                found.append((f"{name}.{attr}", value, value, False))
            elif isinstance(value, type):
                for meth, fn in sorted(vars(value).items()):
                    fn = getattr(fn, "__func__", fn)
                    if not is_made(fn):
                        continue
                    if meth == "__init__":
                        found.append((f"{name}.{attr}()", value, fn, True))
                    else:
                        found.append((f"{name}.{attr}.{meth}", fn, fn, False))
    return found


CALLABLES = made_callables()


def stub_for(fn):
    """A Python function with fn's parameter names, kinds and default presence."""
    params = []
    for p in inspect.signature(fn).parameters.values():
        text = {p.VAR_POSITIONAL: "*" + p.name, p.VAR_KEYWORD: "**" + p.name}.get(p.kind, p.name)
        if p.default is not p.empty:
            text += "=None"
        params.append((p.kind, text))
    out, seen_star = [], False
    for i, (kind, text) in enumerate(params):
        if kind == inspect.Parameter.KEYWORD_ONLY and not seen_star:
            out.append("*")
        seen_star |= kind in (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.KEYWORD_ONLY)
        out.append(text)
        if kind == inspect.Parameter.POSITIONAL_ONLY and (
                i + 1 == len(params) or params[i + 1][0] != inspect.Parameter.POSITIONAL_ONLY):
            out.append("/")
    ns = {}
    exec(f"def stub({', '.join(out)}): pass", ns)
    ns["stub"].__qualname__ = fn.__qualname__
    return ns["stub"]


def wrong_calls(fn, is_class):
    params = list(inspect.signature(fn).parameters.values())
    if is_class:
        params = params[1:]
    named = [p for p in params if p.kind == p.POSITIONAL_OR_KEYWORD]
    calls = [((), {}), (tuple(range(len(params) + 2)), {}), ((), {"zz_unknown": 1})]
    if named:
        calls.append(((0,), {named[0].name: 0}))
    return calls


def outcome(fn, args, kwargs):
    try:
        fn(*args, **kwargs)
    except TypeError as e:
        return str(e)
    return None


def test_every_module_is_covered():
    labels = {label for label, *_ in CALLABLES}
    for expected in ["qalixsdk.layers.lif.LIFLayer()", "qalixsdk.layers.lif.LIFSynapse()",
                     "qalixsdk.backend.quantization.FakeQuantize()",
                     "qalixsdk.layers.PLAdjuster.PLAdjuster()", "qalixsdk.surrogate.Atan.ATan()",
                     "qalixsdk.utils.param_check.cast_to_tensor",
                     "qalixsdk.backend.Z8.leakage.get_supported_taus",
                     "qalixsdk.layers.ext.hw.z7_autograd.AGradRCPL.forward"]:
        assert expected in labels


@pytest.mark.parametrize("label, target, fn, is_class", CALLABLES,
                         ids=[c[0] for c in CALLABLES])
def test_wrong_calls_raise_pythons_type_error(label, target, fn, is_class):
    stub = stub_for(fn)
    checked = 0
    for args, kwargs in wrong_calls(fn, is_class):
        want = outcome(stub, ((None,) if is_class else ()) + args, kwargs)
        if want is None:
            continue  # a valid call of this signature: nothing to compare
        assert outcome(target, args, kwargs) == want, (args, kwargs)
        checked += 1
    assert checked


def test_a_new_users_first_layer():
    from qalixsdk.layers.lif import LIFLayer

    with pytest.raises(TypeError) as info:
        LIFLayer(4)
    assert str(info.value) == ("LIFLayer.__init__() missing 4 required positional arguments: "
                               "'taus', 'thresholds', 'reset_mechanism', and 'dt'")


# ---------------------------------------------------------------- mended bad inputs

def lif_backward_with_huge_empty_batch():
    lif = pytest.importorskip("qalixsdk.layers.ext.lif.lif_kernels_host")
    n = 2 ** 31
    x = torch.empty(0, 1, n)
    vec = torch.empty(n)  # never touched: the check comes first
    y = torch.empty(0, 1, n, dtype=torch.float16)
    return lif.backward_ff_binding(x, vec, vec, x, y, x, x, 0, 1.0, True, 256)


def bad_calls():
    from qalixsdk.backend.Z8 import leakage
    from qalixsdk.layers.lif import LIFLayer
    from qalixsdk.utils.param_check import cast_to_tensor

    layer = lambda **kw: LIFLayer(**{"n_neurons": 3, "taus": 0.02, "thresholds": 1.0,  # noqa: E731
                                     "reset_mechanism": "subtraction", "dt": 1e-3, **kw})
    return [
        ("snap device truth", lambda: leakage.snap_taus_to_supported(
            torch.tensor([0.01]), device=torch.tensor([1, 2])),
         RuntimeError, "Boolean value of Tensor with more than one value is ambiguous"),
        ("LIF dt None", lambda: layer(dt=None),
         TypeError, "dt must be a number or a tensor, got <class 'NoneType'>"),
        ("LIF dt str", lambda: layer(dt="1ms"),
         TypeError, "dt must be a number or a tensor, got <class 'str'>"),
        ("LIF n_neurons 2**63", lambda: layer(n_neurons=2 ** 63),
         OverflowError, "n does not fit a 64-bit integer: 9223372036854775808"),
        ("cast_to_tensor n 2**70", lambda: cast_to_tensor(1.0, 2 ** 70, "tau"),
         OverflowError, "n does not fit a 64-bit integer: 1180591620717411303424"),
        ("LIF backward N >= 2**31", lif_backward_with_huge_empty_batch,
         RuntimeError, "B, T and N must each stay below 2^31 (backward_ff_binding)"),
        ("mismatch NaN id", lambda: leakage._sample_mismatch(torch.tensor([1.0, float("nan")])),
         ValueError, "profile_ids must hold leak profile ids [0, 1, 2, 3, 4, 5, 6, 7], got nan"),
        ("mismatch NaN id in a list", lambda: leakage._sample_mismatch([float("nan")]),
         ValueError, "profile_ids must hold leak profile ids [0, 1, 2, 3, 4, 5, 6, 7], got nan"),
        ("mismatch fractional id", lambda: leakage._sample_mismatch(torch.tensor([9.5])),
         ValueError, "profile_ids must hold leak profile ids [0, 1, 2, 3, 4, 5, 6, 7], got 9.5"),
    ]


@pytest.mark.parametrize("case", range(len(bad_calls())), ids=[c[0] for c in bad_calls()])
def test_mended_bad_inputs(case):
    _, call, error, message = bad_calls()[case]
    with pytest.raises(error) as info:
        call()
    assert str(info.value).splitlines()[0] == message


def test_good_inputs_next_to_the_mended_ones():
    from qalixsdk.backend.Z8 import leakage
    from qalixsdk.layers.lif import LIFLayer

    ids, _, _ = leakage.snap_taus_to_supported(torch.tensor([0.01]), device=torch.device("cpu"))
    assert ids.device.type == "cpu"
    assert leakage._sample_mismatch(torch.tensor([2.0, 3.0])).shape == (2,)
    layer = LIFLayer(2, 0.02, 1.0, "subtraction", torch.tensor(1e-3))
    assert torch.allclose(layer._d_taus, torch.exp(torch.tensor(-0.05)).expand(2))
