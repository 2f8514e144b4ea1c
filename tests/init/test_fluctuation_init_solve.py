"""Per-stage weight solve: closed-form spreads, draws and the bisection of the mean."""
import math
import warnings

import pytest
import torch
from torch import nn

import qalixsdk.init.fluctuation_init as fi
from fluct_support import ToyLayer, ToySynapse


def sigma_reference(mu_W, vt, xi, n_F, n_R, nu_mean, nu_var, eps_bar, eps_hat, alpha, is_rc):
    """The spreads, written as the interpreter evaluates them."""
    mu_U = n_F * mu_W * nu_mean * eps_bar
    sigma_U = (vt - mu_U) / xi
    if sigma_U <= 0:
        return 1e-06, 1e-06
    var_ff = (alpha * sigma_U ** 2) / (n_F * nu_var * eps_hat) - mu_W ** 2
    s_rc = math.sqrt(max(((1.0 - alpha) * sigma_U ** 2) / (n_R * nu_var * eps_hat), 1e-12)) \
        if is_rc else 0.0
    return math.sqrt(max(var_ff, 1e-12)), s_rc


# (mu_W, vt, xi, n_F, n_R, nu_mean, nu_var, eps_bar, eps_hat, alpha, is_rc) -> by hand
HAND = [
    # sigma_U = 0.5, n_F nu_var eps_hat = 0.25: var_ff = 1
    ((0.0, 1.0, 2, 4, 3, 10.0, 10.0, 0.5, 0.00625, 1, False), (1.0, 0.0)),
    # half the budget each way; n_R nu_var eps_hat = 0.125
    ((0.0, 1.0, 2, 4, 2, 10.0, 10.0, 0.5, 0.00625, 0.5, True), (math.sqrt(0.5), 1.0)),
    # mu_U = 4 * 0.01 * 10 * 0.5 = 0.2, sigma_U = 0.4: var_ff = 0.64 - 0.0001
    ((0.01, 1.0, 2.0, 4, 2, 10.0, 10.0, 0.5, 0.00625, 1.0, False), (math.sqrt(0.6399), 0.0)),
    # the whole budget to the recurrent weights: var_ff = 0 -> floor
    ((0.0, 1.0, 2, 4, 2, 10.0, 10.0, 0.5, 0.00625, 0, True), (1e-06, math.sqrt(2.0))),
    # mean potential at (sigma_U = 0) and above the threshold
    ((0.05, 1.0, 2, 4, 2, 10.0, 10.0, 0.5, 0.00625, 1, False), (1e-06, 1e-06)),
    ((0.1, 1.0, 2, 4, 2, 10.0, 10.0, 0.5, 0.00625, 1, True), (1e-06, 1e-06)),
    # alpha = 1 in a recurrent layer: the recurrent variance 0 is floored
    ((0.0, 1.0, 2, 4, 2, 10.0, 10.0, 0.5, 0.00625, 1, True), (1.0, 1e-06)),
]


@pytest.mark.parametrize("args, expected", HAND)
def test_sigma_hand_values(args, expected):
    got = fi._sigma_from_mu_W(*args)
    assert type(got) is tuple and got == pytest.approx(expected, rel=1e-12)
    assert got == sigma_reference(*args)


def test_sigma_rounds_as_the_interpreter():
    g = torch.Generator().manual_seed(5)
    for _ in range(2000):
        u = torch.rand(9, generator=g, dtype=torch.float64).tolist()
        args = (u[0] * 0.02, 0.2 + u[1], 0.5 + 3 * u[2], 16, 64, 5 + 200 * u[3], 5 + 200 * u[4],
                u[5] * 0.05, u[6] * 0.002, u[7], u[8] < 0.5)
        assert fi._sigma_from_mu_W(*args) == sigma_reference(*args)


@pytest.mark.parametrize("args", [
    (0.0, 1.0, 0, 4, 2, 10.0, 10.0, 0.5, 0.00625, 1, False),
    (0.0, 1.0, 2, 4, 2, 10.0, 0.0, 0.5, 0.00625, 1, False),
    (0.0, 1.0, 2, 4, 0, 10.0, 10.0, 0.5, 0.00625, 0.5, True),
])
def test_sigma_zero_divisor(args):
    with pytest.raises(ZeroDivisionError, match="^float division by zero$"):
        fi._sigma_from_mu_W(*args)


# ---------------------------------------------------------------- draws

@pytest.mark.parametrize("topology, alpha, rc_drawn", [
    ("RC", 0.5, True), ("RC", 1, False), ("FF", 0.5, False), ("RC", 0.0, True)])
def test_apply_weights_seeded(topology, alpha, rc_drawn):
    syn, lyr = ToySynapse(3, 4), ToyLayer(4, topology)
    weight = syn.weight
    before = lyr.recurrent_weights.detach().clone() if topology == "RC" else None
    torch.manual_seed(11)
    assert fi._apply_weights(syn, lyr, 0.2, 0.05, 0.3, alpha, topology == "RC") is None
    torch.manual_seed(11)
    ref_w = nn.init.normal_(torch.empty(3, 4), mean=0.2, std=0.05)
    ref_rc = nn.init.normal_(torch.empty(4, 4), mean=0.0, std=0.3)
    assert syn.weight is weight and weight.requires_grad and weight.grad_fn is None
    assert torch.equal(syn.weight.data, ref_w)
    if topology == "RC":
        assert torch.equal(lyr.recurrent_weights.data, ref_rc if rc_drawn else before)
    else:
        assert not hasattr(lyr, "recurrent_weights")


def test_apply_weights_skips_missing_recurrent_weights():
    syn = ToySynapse(2, 2)
    lyr = ToyLayer(2)
    lyr.recurrent_weights = None
    fi._apply_weights(syn, lyr, 0.0, 1.0, 1.0, 0.5, True)
    fi._apply_weights(syn, ToyLayer(2), 0.0, 1.0, 1.0, 0.5, True)     # no attribute at all
    assert lyr.recurrent_weights is None


# ---------------------------------------------------------------- bisection

# A stage whose bounds are round numbers: with psp = [0.2] * 625 and dt = 0.001,
# eps_bar = 0.125 and eps_hat = 0.025; with xi = 1, n_F = 4, nu_var = 10 and alpha = 1,
# A_ff = 1, the ff-limit is 0.5 / (1 + 4 * 1 * 0.125) = 1/3 and mu_W_full = 0.5.
PSP = [0.2] * 625
STAGE = dict(xi=1, alpha=1, nu_mean=1.0, nu_var=10.0)


def bounds(vt=0.5, dt=0.001, n_F=4, xi=1, alpha=1, nu_mean=1.0, nu_var=10.0):
    eps_bar, eps_hat = sum(PSP) * dt, sum(p ** 2 for p in PSP) * dt
    a_ff = math.sqrt(max(alpha / (xi ** 2 * n_F * nu_var * eps_hat), 0.0))
    lim = (a_ff * vt) / (1.0 + a_ff * n_F * nu_mean * eps_bar)
    full = (0.5 * vt) / (n_F * nu_mean * eps_bar)
    return lim, min(lim, full), eps_bar, eps_hat


class Scripted:
    """_count_dead answering from a script, or from the mean last drawn."""

    def __init__(self, answers=None, dead_below=None):
        self.answers = list(answers or [])
        self.dead_below = dead_below
        self.calls = []
        self.draws = []

    def count(self, model, dataloader, layer_idx, **kwargs):
        self.calls.append((model, dataloader, layer_idx, kwargs))
        if self.dead_below is not None:
            return 5 if self.draws[-1][2] < self.dead_below else 0
        return self.answers.pop(0)

    def apply(self, *args):
        self.draws.append(args)
        return real_apply(*args)


real_apply = fi._apply_weights


@pytest.fixture
def stage(monkeypatch):
    def make(topology="FF", **script):
        s = Scripted(**script)
        monkeypatch.setattr(fi, "_measure_psp", lambda lyr: list(PSP))
        monkeypatch.setattr(fi, "_count_dead", s.count)
        monkeypatch.setattr(fi, "_apply_weights", s.apply)
        return s, ToySynapse(4, 5), ToyLayer(5, topology, dt=0.001, vt=0.5)
    return make


def solve(syn, lyr, layer_idx=0, verbose=False, **kw):
    args = dict(STAGE, **kw)
    fi._adaptive_init_layer("model", layer_idx, syn, lyr, "loader", args["xi"], args["alpha"],
                            args["nu_mean"], args["nu_var"], "unread", verbose)


def test_bisection_all_free(stage):
    s, syn, lyr = stage(answers=[0] * 13)
    solve(syn, lyr)
    lim, bound, *_ = bounds()
    assert lim == pytest.approx(1 / 3) and bound == lim
    mus = [d[2] for d in s.draws]
    assert len(mus) == 13 and mus[0] == bound / 2
    assert mus[:12] == [bound / 2 ** (i + 1) for i in range(12)]
    assert mus[12] == bound / 4096 * 1.1
    assert s.calls == [("model", "loader", 0, {"n_batches": 4})] * 13


def test_bisection_none_free(stage):
    s, syn, lyr = stage(answers=[1] * 13)
    with pytest.warns(UserWarning):
        solve(syn, lyr)
    lim, bound, *_ = bounds()
    mus = [d[2] for d in s.draws]
    lo = 0.0
    for mu in mus[:12]:
        assert mu == (lo + bound) / 2.0
        lo = mu
    assert lo == pytest.approx(bound * 4095 / 4096, rel=1e-15)
    assert mus[12] == min(bound * 1.1, lim)


def test_bisection_finds_the_threshold_and_draws_seeded(stage):
    s, syn, lyr = stage(dead_below=0.1)
    torch.manual_seed(2)
    solve(syn, lyr)
    lim, bound, eps_bar, eps_hat = bounds()
    mus = [d[2] for d in s.draws]
    hi = min(mu for mu in mus[:12] if mu >= 0.1)
    assert 0.1 <= hi < 0.1 + bound / 4096 and mus[12] == hi * 1.1
    s_ff, s_rc = sigma_reference(hi * 1.1, 0.5, 1, 4, 5, 1.0, 10.0, eps_bar, eps_hat, 1, False)
    assert s.draws[12][3:] == (max(s_ff, 0.1 * hi * 1.1), s_rc, 1, False)
    # the weights hold the thirteenth of thirteen seeded draws
    torch.manual_seed(2)
    for draw in s.draws:
        ref = nn.init.normal_(torch.empty(4, 5), mean=draw[2], std=draw[3])
    assert torch.equal(syn.weight.data, ref)


def test_budget_warning_summary_and_stack_level(stage, capsys):
    s, syn, lyr = stage("RC", answers=[1] * 12 + [3])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        fi._adaptive_init_layer(None, 1, syn, lyr, None, 1, 1, 1.0, 10.0, 1, True); line = _line()
    assert [str(w.message) for w in caught] == [
        "fluctuation_init layer 2: FF variance budget exhausted (n_F=4, µ_W=0.3333 at ff-limit "
        "0.3333). σ_FF set to symmetry-breaking floor 0.0333 (10 %·µ_W) instead of formula value "
        "≈ 0. Init is mean-driven. Try a smaller ξ (current ξ=1) to widen the budget. 3/5 neurons "
        "still dead after floor."]
    assert caught[0].category is UserWarning
    assert (caught[0].filename, caught[0].lineno) == (__file__, line)
    assert capsys.readouterr().out == \
        "  Layer 2 | ν_in=1.0Hz  µ_W=0.3333  σ_FF=0.0333  σ_RC=0.0000  µ_U=0.167\n"
    assert torch.equal(lyr.recurrent_weights.data, torch.full((5, 5), 0.05))   # alpha = 1


def test_budget_warning_without_dead_neurons(stage):
    s, syn, lyr = stage(answers=[1] * 12 + [0])
    with pytest.warns(UserWarning) as caught:
        solve(syn, lyr, xi=2.0)
    assert len(caught) == 1
    assert str(caught[0].message).endswith("Try a smaller ξ (current ξ=2.0) to widen the budget.")


def test_dead_warning(stage, capsys):
    s, syn, lyr = stage(answers=[0] * 12 + [2])
    with pytest.warns(UserWarning) as caught:
        solve(syn, lyr, verbose=0)
    assert [str(w.message) for w in caught] == [
        "fluctuation_init layer 1: 2/5 neurons are dead after init. The fluctuation-driven "
        "regime (σ_FF > 0) requires µ_W ≤ 0.3333, but avoiding dead neurons needs µ_W > 0.0000. "
        "Consider a smaller ξ, lower α, or more input neurons (n_F=4)."]
    assert capsys.readouterr().out == ""


def test_summary_line_of_a_feed_forward_stage(stage, capsys):
    s, syn, lyr = stage(answers=[0] * 13)
    solve(syn, lyr, verbose=True, nu_mean=1)
    lim, bound, eps_bar, _ = bounds()
    mu = bound / 4096 * 1.1
    s_ff = s.draws[12][3]
    assert capsys.readouterr().out == (f"  Layer 1 | ν_in=1.0Hz  µ_W={mu:.4f}  σ_FF={s_ff:.4f}  "
                                       f"µ_U={4 * mu * 1 * eps_bar:.3f}\n")


def test_alpha_zero(stage):
    s, syn, lyr = stage("rc", answers=[0] * 13)
    before = lyr.recurrent_weights.detach().clone()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        solve(syn, lyr, alpha=0)
    assert {d[2] for d in s.draws} == {0.0}
    assert all(d[3] == 1e-06 and d[6] is True for d in s.draws)     # "rc" counts as recurrent
    assert syn.weight.abs().max() < 1e-4
    assert not torch.equal(lyr.recurrent_weights.data, before)


@pytest.mark.parametrize("change", [dict(nu_var=0.0), dict(nu_mean=0.0), dict(psp=[0.0] * 3)])
def test_silent_input_divides_by_zero_before_any_draw(stage, monkeypatch, change):
    s, syn, lyr = stage(answers=[0] * 13)
    if "psp" in change:
        monkeypatch.setattr(fi, "_measure_psp", lambda lyr: change.pop("psp"))
    before = syn.weight.detach().clone()
    with pytest.raises(ZeroDivisionError, match="^float division by zero$"):
        solve(syn, lyr, **change)
    assert s.draws == [] and torch.equal(syn.weight.data, before)


def test_solve_reads_before_changing(stage):
    s, syn, lyr = stage(answers=[0] * 13)
    lyr.dt = torch.ones(2)
    with pytest.raises((ValueError, RuntimeError, TypeError)):
        solve(syn, lyr)
    assert s.draws == []


def _line():
    import inspect
    return inspect.currentframe().f_back.f_lineno
