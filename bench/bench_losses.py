"""Cost of the loss modules against the same code written in plain Python and PyTorch.

Three cases, each timed in paired rounds in one run (the order swapped every round so that
load drift cancels); printed are the median times and the median of the per-round ratios
ours / Python (below 1: ours is faster):

- composite: a three-term CompositeLoss (a tensor result, a dict result, a term that takes
  its config) called with the trial loop's five keywords on 0-d tensors, 10^5 calls, against
  a Python transcription of LossTerm / CompositeLoss;
- magnitude: weight_magnitude_loss on about 1 M weights in 20 modules, forward and backward,
  against the loop written with torch operators;
- column_mismatch: a [1000, 1000] matrix in 200 row groups, forward and backward, against
  the per-group loop written with torch operators.
"""
import inspect
import statistics
import time

import torch
from torch import nn

from qalixsdk.loss.weights.magnitude import weight_magnitude_loss
from qalixsdk.loss.weights.topology_helpers import column_mismatch, make_groups
from qalixsdk.optim.hpo.loss_composer import CompositeLoss, LossOutput


# ------------------------------------------------------------------ Python references

class PyLossTerm:
    def __init__(self, name, fn, config=None, weight=1.0):
        self.name = name
        self.fn = fn
        self.config = config or {}
        self.weight = float(weight)
        self._accepts_var_kw = True
        self._accepted_params = None
        self._accepts_config = True
        try:
            params = inspect.signature(fn).parameters
            self._accepts_var_kw = any(p.kind == inspect.Parameter.VAR_KEYWORD for p in params.values())
            self._accepted_params = set(params)
            self._accepts_config = self._accepts_var_kw or "config" in self._accepted_params
        except (TypeError, ValueError):
            pass

    def _filter_kwargs(self, kwargs):
        if self._accepts_var_kw or self._accepted_params is None:
            return kwargs
        return {k: v for k, v in kwargs.items() if k in self._accepted_params}

    def __call__(self, **kwargs):
        call_kwargs = self._filter_kwargs(kwargs)
        if self._accepts_config:
            out = self.fn(config=self.config, **call_kwargs)
        else:
            out = self.fn(**call_kwargs)
        if isinstance(out, LossOutput):
            total = self.weight * out.total
            comps = {f"{self.name}/{k}": self.weight * v for k, v in out.components.items()}
        elif isinstance(out, dict):
            comps = {f"{self.name}/{k}": self.weight * v for k, v in out.items()}
            total = sum(comps.values())
        elif torch.is_tensor(out):
            total = self.weight * out
            comps = {}
        else:
            raise TypeError(f"Loss term '{self.name}' returned unsupported type: {type(out)}")
        comps[f"{self.name}/total"] = total
        return LossOutput(total=total, components=comps)


class PyCompositeLoss:
    def __init__(self):
        self.terms = []

    def add_loss_term(self, name, fn, config=None, weight=1.0):
        self.terms.append(PyLossTerm(name=name, fn=fn, config=config, weight=float(weight)))
        return self

    def __call__(self, **kwargs):
        total = None
        comps = {}
        for term in self.terms:
            out = term(**kwargs)
            total = out.total if total is None else total + out.total
            comps.update(out.components)
        if total is None:
            raise RuntimeError("CompositeLoss has no loss terms.")
        comps["total"] = total
        return LossOutput(total=total, components=comps)


def py_weight_magnitude_loss(model, limit=0.9):
    total, count = None, 0
    for m in model.modules():
        for name in ("weight", "recurrent_weights"):
            w = getattr(m, name, None)
            if isinstance(w, torch.Tensor):
                over = torch.relu(w.abs() - limit)
                term = (over * over).sum()
                total = term if total is None else total + term
                count += w.numel()
    if total is None:
        return torch.zeros((), device="cpu")
    return total / count if count > 0 else total


def py_column_mismatch(W, groups, eps=1e-12):
    total = W.new_tensor(0.0)
    for g in groups:
        block = W[g, :]
        num = block.sum(dim=0).abs()
        den = block.abs().sum(dim=0) + eps
        total = total + (1.0 - num / den).sum()
    return total


# ------------------------------------------------------------------ timing

def timed(fn, number):
    t0 = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - t0) / number


def compare(ours, theirs, number, rounds):
    timed(ours, max(1, number // 10)), timed(theirs, max(1, number // 10))  # warm-up
    t_ours, t_theirs, ratios = [], [], []
    for r in range(rounds):
        first, second = (ours, theirs) if r % 2 == 0 else (theirs, ours)
        times = {id(first): timed(first, number)}
        times[id(second)] = timed(second, number)
        a, b = times[id(ours)], times[id(theirs)]
        t_ours.append(a)
        t_theirs.append(b)
        ratios.append(a / b)
    return statistics.median(t_ours), statistics.median(t_theirs), statistics.median(ratios)


def composite_case():
    spk = torch.tensor(0.25)
    kwargs = dict(spk_out=spk, y=torch.tensor(1.0), spikes_list=[spk], membranes_list=[spk],
                  model=None)

    def ce(spk_out, y):
        return spk_out

    def parts(spikes_list):
        return {"a": spikes_list[0], "b": spikes_list[0]}

    def with_config(model, config):
        return spk

    def build(cls):
        return (cls().add_loss_term("ce", ce).add_loss_term("parts", parts, weight=0.5)
                .add_loss_term("cfg", with_config, config={"k": 1}, weight=2))

    ours, theirs = build(CompositeLoss), build(PyCompositeLoss)
    a, b = ours(**kwargs), theirs(**kwargs)
    assert list(a.components) == list(b.components)
    assert all(torch.equal(a.components[k], b.components[k]) for k in a.components)
    calls = 1000  # per timed batch; 100 batches = 10^5 calls per side
    return compare(lambda: [ours(**kwargs) for _ in range(calls)],
                   lambda: [theirs(**kwargs) for _ in range(calls)], 1, 100), calls


def magnitude_case():
    torch.manual_seed(0)
    model = nn.Sequential(*[nn.Linear(224, 224, bias=False) for _ in range(20)])  # 1.0 M weights
    with torch.no_grad():
        for p in model.parameters():
            p.mul_(60)  # a good share of weights beyond the limit
    assert torch.allclose(weight_magnitude_loss(model), py_weight_magnitude_loss(model))

    def step(fn):
        def run():
            fn(model).backward()
        return run

    return compare(step(weight_magnitude_loss), step(py_weight_magnitude_loss), 5, 21), 1


def mismatch_case():
    torch.manual_seed(0)
    W = torch.randn(1000, 1000, requires_grad=True)
    groups = make_groups(1000)
    assert torch.equal(column_mismatch(W, groups), py_column_mismatch(W, groups))

    def step(fn):
        def run():
            fn(W, groups).backward()
        return run

    return compare(step(column_mismatch), step(py_column_mismatch), 2, 15), 1


def main():
    torch.set_num_threads(1)
    print(f"{'case':<44}{'ours (us)':>12}{'python (us)':>13}{'ratio':>8}")
    worst = 0.0
    for label, case in (("composite, 3 terms, per call", composite_case),
                        ("weight_magnitude_loss 1M/20, fwd+bwd", magnitude_case),
                        ("column_mismatch 1000x1000/200, fwd+bwd", mismatch_case)):
        (a, b, ratio), per = case()
        worst = max(worst, ratio)
        print(f"{label:<44}{a / per * 1e6:>12.1f}{b / per * 1e6:>13.1f}{ratio:>8.2f}")
    print(f"worst median ratio (ours / python): {worst:.2f}")


if __name__ == "__main__":
    main()
