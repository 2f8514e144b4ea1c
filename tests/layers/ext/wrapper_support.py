"""Shared pieces of the wrapper tests: the three wrapper modules, a table of the six
autograd functions, and a recording stand-in for a GPU extension."""
import sys
import types
from dataclasses import dataclass, field

import torch

from qalixsdk.layers.ext.hw import z7_autograd, z8_autograd
from qalixsdk.layers.ext.lif import lif_autograd


@dataclass(frozen=True)
class Wrapper:
    module: types.ModuleType
    cache: str
    loader: str
    hip: str
    cuda: str
    no_gpu: str
    not_built: str

    @property
    def package(self):
        return self.module.__name__.rpartition(".")[0]

    def load(self):
        return getattr(self.module, self.loader)()


WRAPPERS = {
    "lif": Wrapper(
        lif_autograd, "lif_ext", "_load_lif_ext", "lif_kernels_hip", "lif_kernels_cuda",
        "LIF GPU kernel requested but torch.cuda.is_available() is False.",
        "LIF GPU extension is not available. Compile lif_kernels_hip / lif_kernels_cuda first."),
    "z7": Wrapper(
        z7_autograd, "hw_ext", "_load_hw_ext", "z7_kernels_hip", "z7_kernels_cuda",
        "Z7 GPU kernel requested but torch.cuda.is_available() is False.",
        "Z7 GPU extension is not available. Compile z7_kernels_hip / z7_kernels_cuda first."),
    "z8": Wrapper(
        z8_autograd, "hw_ext", "_load_hw_ext", "z8_kernels_hip", "z8_kernels_cuda",
        "Z7v2 GPU kernel requested but torch.cuda.is_available() is False.",
        "Z7v2 GPU extension is not available. Compile z8_kernels_hip / z8_kernels_cuda first."),
}


# ---------------------------------------------------------------- the six functions
B, T, N, K = 2, 3, 4, 6
PLAIN = {"surrogate_id": 2, "surrogate_param": 5.0, "detach_reset": True, "threads": 256,
         "temperature": 0.5}


def make_tensors():
    g = torch.Generator().manual_seed(0)
    return {
        "x": torch.randn(B, T, N, generator=g), "A": torch.rand(N, generator=g),
        "th": torch.rand(N, generator=g), "Q": torch.randn(N, N, generator=g),
        "Vleak": torch.rand(N, generator=g), "Vt": torch.rand(N, generator=g),
        "slope0": torch.randn(N, generator=g), "slopesK": torch.randn(N, K, generator=g),
        "knots": torch.linspace(-6, 6, K),
    }


@dataclass(frozen=True)
class Case:
    wrapper: str
    name: str
    apply: tuple          # argument names of apply(), in order
    fwd: str              # forward binding
    fwd_args: tuple       # its arguments
    outputs: tuple        # what the forward binding returns
    saved: tuple          # ctx.saved_tensors, in order
    bwd: str
    bwd_args: tuple
    bwd_result: tuple     # what the backward binding returns (a 1-tuple: a single tensor)
    grads: tuple          # backward's result: binding result name or None per apply() argument
    ctx: dict = field(default_factory=dict)  # ctx attribute -> how the argument is kept

    @property
    def module(self):
        return WRAPPERS[self.wrapper].module

    @property
    def fn(self):
        return getattr(self.module, self.name)

    @property
    def pl(self):
        return "temperature" in self.apply

    @property
    def int_args(self):
        return tuple(a for a in ("surrogate_id", "threads") if a in self.apply)


SURR = ("surrogate_id", "surrogate_param", "detach_reset", "threads")
PL = ("temperature", "detach_reset", "threads")
GH, GY, GZ = "grad_h", "grad_y", "grad_z"
CTX_SURR = ("surrogate_id", "surrogate_param", "detach_reset", "threads")

CASES = [
    Case("lif", "LIFGradFF", ("x", "A", "th") + SURR,
         "forward_ff_binding", ("x", "A", "th", "threads"), ("h", "y"),
         ("x", "A", "th", "h", "y"),
         "backward_ff_binding", ("x", "A", "th", "h", "y", GH, GY) + CTX_SURR,
         ("grad_x", "grad_A", "grad_th"),
         ("grad_x", "grad_A", "grad_th", None, None, None, None),
         {"detach_reset": "bool"}),
    Case("lif", "LIFGradRC", ("x", "A", "th", "Q") + SURR,
         "forward_rc_binding", ("x", "A", "th", "Q", "threads"), ("h", "y"),
         ("x", "A", "th", "Q", "h", "y"),
         "backward_rc_binding", ("x", "A", "th", "Q", "h", "y", GH, GY) + CTX_SURR,
         ("grad_x", "grad_Q", "grad_A", "grad_th"),
         ("grad_x", "grad_A", "grad_th", "grad_Q", None, None, None, None),
         {"detach_reset": "bool"}),
    Case("z7", "AGradFF", ("x", "Vleak") + SURR,
         "forward_ff_binding", ("x", "Vleak", "threads"), ("h", "y"),
         ("x", "Vleak", "h"),
         "backward_ff_binding", ("x", "Vleak", "h", GH, GY) + CTX_SURR,
         ("grad_x",),
         ("grad_x", None, None, None, None, None),
         {"detach_reset": "as given"}),
    Case("z7", "AGradRC", ("x", "Vleak") + SURR + ("Q",),
         "forward_rc_binding", ("x", "Vleak", "Q", "threads"), ("h", "y"),
         ("x", "Vleak", "h", "Q", "y"),
         "backward_rc_binding", ("x", "Vleak", "Q", "h", "y", GH, GY) + CTX_SURR,
         ("grad_x", "grad_Q"),
         ("grad_x", None, None, None, None, None, "grad_Q"),
         {"detach_reset": "as given"}),
    Case("z7", "AGradFFPL", ("x", "Vleak", "slope0", "slopesK", "knots") + PL,
         "forward_ff_pl_binding",
         ("x", "Vleak", "slope0", "slopesK", "knots", "temperature", "threads"), ("h", "y", "z"),
         ("x", "Vleak", "slope0", "slopesK", "knots", "h", "z"),
         "backward_ff_pl_binding",
         ("x", "Vleak", "slope0", "slopesK", "knots", "h", "z", GH, GY, GZ) + PL,
         ("grad_x",),
         ("grad_x",) + (None,) * 7,
         {"detach_reset": "bool"}),
    Case("z7", "AGradRCPL", ("x", "Vleak", "Q", "slope0", "slopesK", "knots") + PL,
         "forward_rc_pl_binding",
         ("x", "Vleak", "Q", "slope0", "slopesK", "knots", "temperature", "threads"),
         ("h", "y", "z"),
         ("x", "Vleak", "Q", "slope0", "slopesK", "knots", "h", "y", "z"),
         "backward_rc_pl_binding",
         ("x", "Vleak", "Q", "slope0", "slopesK", "knots", "h", "y", "z", GH, GY, GZ) + PL,
         ("grad_x", "grad_Q"),
         ("grad_x", None, "grad_Q") + (None,) * 6,
         {"detach_reset": "bool"}),
    Case("z8", "AGradFF", ("x", "Vleak", "Vt") + SURR,
         "forward_ff_binding", ("x", "Vleak", "Vt", "threads"), ("h", "y"),
         ("x", "Vleak", "Vt", "h"),
         "backward_ff_binding", ("x", "Vleak", "Vt", "h", GH, GY) + CTX_SURR,
         ("grad_x",),
         ("grad_x",) + (None,) * 6,
         {"detach_reset": "bool"}),
    Case("z8", "AGradRC", ("x", "Vleak", "Vt") + SURR + ("Q",),
         "forward_rc_binding", ("x", "Vleak", "Vt", "Q", "threads"), ("h", "y"),
         ("x", "Vleak", "Vt", "h", "Q", "y"),
         "backward_rc_binding", ("x", "Vleak", "Vt", "Q", "h", "y", GH, GY) + CTX_SURR,
         ("grad_x", "grad_Q"),
         ("grad_x",) + (None,) * 6 + ("grad_Q",),
         {"detach_reset": "bool"}),
]
CASE_IDS = [f"{c.wrapper}.{c.name}" for c in CASES]


def apply_args(case, tensors, **plain):
    values = {**PLAIN, **tensors, **plain}
    return [values[a] for a in case.apply]


# ---------------------------------------------------------------- a recording extension
def result_tensors():
    """Distinct, recognisable results of the bindings."""
    return {
        "h": torch.full((B, T, N), 0.25), "y": torch.ones(B, T, N, dtype=torch.float16),
        "z": torch.full((B, T, N), -0.5),
        "grad_x": torch.full((B, T, N), 1.0), "grad_A": torch.full((N,), 2.0),
        "grad_th": torch.full((N,), 3.0), "grad_Q": torch.full((N, N), 4.0),
    }


class RecordingExtension(types.ModuleType):
    """Stands in for a GPU extension: every binding records its call and returns fixed
    tensors, a list for several results and the tensor itself for one."""

    def __init__(self, name="fake_kernels"):
        super().__init__(name)
        self.calls = []
        self.results = result_tensors()
        self.override = {}

    def __getattr__(self, binding):
        if binding.startswith("__"):
            raise AttributeError(binding)
        case_outputs = {
            "forward_ff_binding": ("h", "y"), "forward_rc_binding": ("h", "y"),
            "forward_ff_pl_binding": ("h", "y", "z"), "forward_rc_pl_binding": ("h", "y", "z"),
        }

        def call(*args, **kwargs):
            self.calls.append((binding, args, kwargs))
            if binding in self.override:
                return self.override[binding]
            names = case_outputs.get(binding) or self.backward_results[binding]
            out = [self.results[n] for n in names]
            return out[0] if len(out) == 1 else out

        return call

    backward_results = {}


def put_module(monkeypatch, wrapper, build, module):
    """Makes `module` importable as the given build beside the wrapper."""
    monkeypatch.setitem(sys.modules, f"{wrapper.package}.{build}", module)
