"""The entry fluctuation_init: argument checks, discovery errors, progress lines, the
temporaries, the weight-range warning and whole runs on small tagged networks."""
import inspect
import math
import re
import warnings

import pytest
import torch
from torch import nn

import qalixsdk.init.fluctuation_init as fi
from fluct_support import (CountingLoader, Net, ToyFrontend, ToyLayer, ToySynapse, Z8Synapse,
                        spikes_input)

XI = ("fluctuation_init: xi_target must be > 0 (got {}). ξ = (θ − µ_U) / σ_U: non-positive "
      "means mean potential ≥ threshold.")
ALPHA = "fluctuation_init: alpha must be in [0, 1] (got {})."
NB = "fluctuation_init: n_batches must be >= 1 (got {})."
LOW_XI = ("fluctuation_init: xi_target={} < 1.0 (below recommended minimum). Very small ξ may "
          "cause extremely high firing rates and training instability. Recommended: 1 ≤ ξ ≤ 3.")
FRONTEND_FIRST = ("fluctuation_init: detected a frontend-first network but no later dense "
                  "(Z7v1Synapse|Z7v2Synapse, Z7v1Layer|Z7v2Layer) pairs. Add at least one dense "
                  "(Synapse, Layer) stage after the frontend.")
RANGE_HEAD = ("fluctuation_init: some initialized weights fall outside the hardware range "
              "[{}, {}] for {}. These weights cannot be programmed on chip and will be flagged by "
              "is_net_deployable(). Add weight_magnitude_loss(model) to your training loss to "
              "softly enforce the constraint.")


def exact(text):
    return "^" + re.escape(text) + "$"


def line():
    return inspect.currentframe().f_back.f_lineno


def stages(n, sizes=(4, 3, 3, 2), dts=None, topologies=None, frontend=False, gain=1.0):
    children = {}
    if frontend:
        children.update(fe=ToyFrontend(sizes[0], gain), fe_lyr=ToyLayer(sizes[0], "RC"))
    for k in range(n):
        dt = dts[k] if dts else 1e-3
        topo = topologies[k] if topologies else "FF"
        children[f"syn{k}"] = ToySynapse(sizes[k], sizes[k + 1])
        children[f"lyr{k}"] = ToyLayer(sizes[k + 1], topo, dt=dt)
    return Net(**children)


def loader(n=3, t=20, p=0.4, channels=4):
    return CountingLoader([(spikes_input(4, t, channels, p=p, seed=s), 0) for s in range(n)])


@pytest.fixture
def recorded(monkeypatch):
    """The entry alone: the measurements and the solve replaced by recorders."""
    calls = {"solve": [], "out": [], "in": []}

    def moments(dataloader, dt, n_batches):
        calls["in"].append(("moments", dt, n_batches))
        return calls.get("moments", (12.34, 56.78))

    def frontend_nu(model, fe, fe_lyr, dataloader, dt, n_batches):
        calls["in"].append(("frontend", fe, fe_lyr, dt, n_batches))
        return 33.33, 33.33

    def solve(*args):
        model = args[0]
        calls["solve"].append(args + (model._fluct_pairs, model._fluct_frontend))
        if "write" in calls:
            calls["write"](*args)

    def output_nu(model, dataloader, k, n_batches, dt):
        calls["out"].append((k, n_batches, dt))
        return 7.26 + k

    monkeypatch.setattr(fi, "_estimate_moments", moments)
    monkeypatch.setattr(fi, "_estimate_frontend_nu", frontend_nu)
    monkeypatch.setattr(fi, "_adaptive_init_layer", solve)
    monkeypatch.setattr(fi, "_estimate_output_nu", output_nu)
    return calls


# ---------------------------------------------------------------- arguments

def test_signature():
    sig = inspect.signature(fi.fluctuation_init)
    assert str(sig) == "(model, dataloader, xi_target=2.0, alpha=1, n_batches=1, verbose=True)"
    assert type(sig.parameters["alpha"].default) is int
    with pytest.raises(TypeError):
        fi.fluctuation_init(stages(1))
    with pytest.raises(TypeError):
        fi.fluctuation_init(stages(1), [], 2.0, 1, 1, True, "extra")
    with pytest.raises(TypeError):
        fi.fluctuation_init(stages(1), [], xi=2.0)


@pytest.mark.parametrize("xi, alpha, n, text", [
    (0, 1, 1, XI.format(0)),
    (-1.5, 1, 1, XI.format(-1.5)),
    (math.nan, 1, 1, XI.format("nan")),
    (0, 5, 0, XI.format(0)),                      # xi is tested first
    (2.0, -0.1, 1, ALPHA.format(-0.1)),
    (2.0, 1.5, 0, ALPHA.format(1.5)),             # then alpha
    (2.0, math.nan, 1, ALPHA.format("nan")),
    (2.0, 1, 0, NB.format(0)),
    (2.0, 1, math.nan, NB.format("nan")),
    (2.0, 0.5, -3, NB.format(-3)),
])
def test_argument_errors(recorded, xi, alpha, n, text):
    model = stages(1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match=exact(text)):
            fi.fluctuation_init(model, loader(), xi, alpha, n)
    assert not hasattr(model, "_fluct_pairs") and recorded["in"] == []


@pytest.mark.parametrize("alpha", [0, 0.5, 1, 1.0])
def test_alpha_bounds_accepted(recorded, alpha):
    assert fi.fluctuation_init(stages(1), loader(), 2.0, alpha, 1, False) is None


def test_argument_that_does_not_compare():
    with pytest.raises(TypeError, match="'<=' not supported"):
        fi.fluctuation_init(stages(1), loader(), "2")


def test_sibling_rule_comes_first():
    model = Net(drop=nn.Dropout(), syn=ToySynapse(4, 3), lyr=ToyLayer(3))
    with pytest.raises(ValueError, match="'drop' \\(Dropout\\) appears before hw stages in Net"):
        fi.fluctuation_init(model, loader(), -1.0, 7, 0)


def test_low_xi_warns_at_the_callers_line(recorded):
    with pytest.warns(UserWarning) as caught:
        fi.fluctuation_init(stages(1), loader(), 0.5, verbose=False); here = line()
    assert [str(w.message) for w in caught] == [LOW_XI.format(0.5)]
    assert (caught[0].filename, caught[0].lineno) == (__file__, here)
    assert len(recorded["solve"]) == 1
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        fi.fluctuation_init(stages(1), loader(), 1.0, verbose=False)


# ---------------------------------------------------------------- discovery errors

def test_frontend_first_error_keeps_the_discovery_error_as_context():
    model = Net(fe=ToyFrontend(4), lyr=ToyLayer(4))
    with pytest.raises(ValueError, match=exact(FRONTEND_FIRST)) as info:
        fi.fluctuation_init(model, loader())
    err = info.value
    assert err.__cause__ is None and not err.__suppress_context__
    assert type(err.__context__) is ValueError
    assert str(err.__context__).startswith("fluctuation_init: no supported hardware stages found.")
    assert not hasattr(model, "_fluct_pairs")


def test_frontend_first_replaces_every_discovery_value_error():
    model = Net(fe=ToyFrontend(4), lyr=ToyLayer(4), a=ToySynapse(4, 3), b=ToyLayer(3),
                c=Z8Synapse(3, 2), d=ToyLayer(2))
    with pytest.raises(ValueError, match=exact(FRONTEND_FIRST)) as info:
        fi.fluctuation_init(model, loader())
    assert "mixed Z7v1/Z7v2" in str(info.value.__context__)
    # without the frontend the discovery's own error comes through
    with pytest.raises(ValueError, match="^fluctuation_init: no supported hardware stages"):
        fi.fluctuation_init(Net(lyr=ToyLayer(4)), loader())


def test_unsupported_synapse_after_a_frontend_is_a_type_error():
    model = Net(fe=ToyFrontend(4), lyr=ToyLayer(4))
    model.layer_pairs = [(nn.Linear(4, 3), ToyLayer(3))]
    with pytest.raises(TypeError, match="unsupported synapse type Linear"):
        fi.fluctuation_init(model, loader())


# ---------------------------------------------------------------- progress lines

HEADER = "[fluctuation_init] ξ={}  α={}  dt={}ms  (stacked, adaptive µ)  [{}]\n"


def test_progress_of_one_stage(recorded, capsys):
    model = stages(1)
    assert fi.fluctuation_init(model, "L") is None
    assert capsys.readouterr().out == (HEADER.format("2.0", 1, "1.0", "Z7V1") +
                                       "  Input → ν_mean=12.3Hz  ν_var=56.8Hz  ratio=4.6x\n"
                                       "[fluctuation_init] done.\n")
    assert recorded["out"] == [] and recorded["in"] == [("moments", 1e-3, 1)]
    (solve,) = recorded["solve"]
    assert solve[:11] == (model, 0, model.syn0, model.lyr0, "L", 2.0, 1, 12.34, 56.78, 1, True)
    assert solve[11] == [(model.syn0, model.lyr0)] and solve[12] is None
    assert not hasattr(model, "_fluct_pairs") and not hasattr(model, "_fluct_frontend")


def test_progress_of_three_stages(recorded, capsys):
    model = stages(3, dts=(2e-3, 1e-3, 5e-3))
    fi.fluctuation_init(model, "L", 3, 0.5, 2)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "[fluctuation_init] ξ=3  α=0.5  dt=2.0ms  (stacked, adaptive µ)  [Z7V1]"
    assert out[2:] == ["           → nu_2 = 7.3 Hz", "           → nu_3 = 8.3 Hz",
                       "[fluctuation_init] done."]
    # every rate of the call uses the first stage's dt; each output rate feeds the next stage
    assert recorded["in"] == [("moments", 2e-3, 2)]
    assert recorded["out"] == [(0, 2, 2e-3), (1, 2, 2e-3)]
    assert [s[1] for s in recorded["solve"]] == [0, 1, 2]
    assert [s[7:9] for s in recorded["solve"]] == [(12.34, 56.78), (7.26, 7.26), (8.26, 8.26)]
    assert all(s[11] is recorded["solve"][0][11] for s in recorded["solve"])


def test_progress_of_a_frontend_network(recorded, capsys):
    model = stages(1, frontend=True)
    fi.fluctuation_init(model, "L")
    assert capsys.readouterr().out.splitlines()[1] == \
        "  Frontend stage skipped — nu_out=33.3Hz used as nu_in for layer 1"
    assert recorded["in"] == [("frontend", model.fe, model.fe_lyr, 1e-3, 1)]
    assert recorded["solve"][0][12] == (model.fe, model.fe_lyr)


def test_input_line_with_a_silent_input(recorded, capsys):
    recorded["moments"] = (0.0, 5e-9)
    fi.fluctuation_init(stages(1), "L")
    assert "ratio=5.0x" in capsys.readouterr().out


def test_quiet(recorded, capsys):
    fi.fluctuation_init(stages(2), "L", verbose=[])
    assert capsys.readouterr().out == ""
    assert recorded["solve"][0][10] == []          # handed on unchanged


def test_z7v2_header(recorded, capsys):
    model = Net(s=Z8Synapse(4, 2), l=ToyLayer(2))
    fi.fluctuation_init(model, "L")
    assert capsys.readouterr().out.startswith("[fluctuation_init] ξ=2.0  α=1  dt=1.0ms  "
                                              "(stacked, adaptive µ)  [Z7V2]\n")


# ---------------------------------------------------------------- temporaries and range

def test_temporaries_stay_after_a_failed_measurement():
    model = stages(1)
    with pytest.raises(ValueError, match="cannot estimate ν"):
        fi.fluctuation_init(model, [])
    assert model._fluct_pairs == [(model.syn0, model.lyr0)] and model._fluct_frontend is None


def test_range_warning_lists_ff_before_rc_with_inclusive_bounds(recorded):
    model = stages(2, topologies=("RC", "RC"))

    def write(model_, k, syn, lyr, *rest):
        w = torch.zeros_like(syn.weight)
        if k == 0:
            w.view(-1)[:4] = torch.tensor([-0.9, 0.9, -1.0, 1.5])
            lyr.recurrent_weights.data.fill_(0.0)
            lyr.recurrent_weights.data[0, 0] = 2.0
        else:
            w.view(-1)[:2] = torch.tensor([-0.9, 0.9])      # on the bounds: in range
        syn.weight.data.copy_(w)

    recorded["write"] = write
    with pytest.warns(UserWarning) as caught:
        fi.fluctuation_init(model, "L", verbose=False); here = line()
    assert [str(w.message) for w in caught] == [
        RANGE_HEAD.format(-0.9, 0.9, "Z7V1") +
        "\n  ToySynapse (4→3): 2/12 FF weights outside [-0.9, 0.9]  (actual range [-1.000, 1.500])"
        "\n  ToyLayer RC (3→3): 1/9 RC weights outside [-0.9, 0.9]  (actual range [0.000, 2.000])"]
    assert (caught[0].filename, caught[0].lineno) == (__file__, here)
    assert not hasattr(model, "_fluct_pairs")


def test_range_of_the_z7v2_record(recorded):
    model = Net(s=Z8Synapse(2, 2), l=ToyLayer(2))
    recorded["write"] = lambda m, k, syn, *rest: syn.weight.data.fill_(-1.25)
    with pytest.warns(UserWarning) as caught:
        fi.fluctuation_init(model, "L", verbose=False)
    assert str(caught[0].message) == (
        RANGE_HEAD.format(-1.0, 1.0, "Z7V2") +
        "\n  Z8Synapse (2→2): 4/4 FF weights outside [-1.0, 1.0]  (actual range [-1.250, -1.250])")


def test_solve_warnings_point_at_the_callers_line(monkeypatch):
    monkeypatch.setattr(fi, "_count_dead", lambda *args, **kwargs: 2)
    torch.manual_seed(0)  # the loader's data, as in the runs below
    with pytest.warns(UserWarning) as caught:
        fi.fluctuation_init(stages(2), loader(), verbose=False); here = line()
    assert [str(w.message).split(":")[0] for w in caught] == [
        "fluctuation_init layer 1", "fluctuation_init layer 2"]
    assert {(w.filename, w.lineno) for w in caught} == {(__file__, here)}


# ---------------------------------------------------------------- whole runs

def test_one_stage_run(capsys):
    model = stages(1)
    model.train()
    before = model.syn0.weight.detach().clone()
    torch.manual_seed(0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert fi.fluctuation_init(model, loader(5)) is None
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 4 and out[0].startswith("[fluctuation_init] ξ=2.0  α=1")
    assert re.fullmatch(r"  Layer 1 \| ν_in=\d+\.\dHz  µ_W=\d\.\d{4}  σ_FF=\d\.\d{4}  µ_U=\d\.\d{3}",
                        out[2])
    assert not model.training and not hasattr(model, "_fluct_pairs")
    assert not torch.equal(model.syn0.weight, before)


def test_three_stage_run_with_a_frontend(capsys):
    model = stages(3, (8, 16, 16, 16), topologies=("FF", "RC", "FF"), frontend=True, gain=0.2)
    rc_before = model.lyr1.recurrent_weights.detach().clone()
    torch.manual_seed(0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fi.fluctuation_init(model, loader(5, t=20, p=0.3, channels=8), 2.0, 0.5)
    out = capsys.readouterr().out.splitlines()
    assert [l.split("=")[0] for l in out] == [
        "[fluctuation_init] ξ", "  Frontend stage skipped — nu_out", "  Layer 1 | ν_in",
        "           → nu_2 ", "  Layer 2 | ν_in", "           → nu_3 ", "  Layer 3 | ν_in",
        "[fluctuation_init] done."]
    assert "σ_RC=" in out[4] and "σ_RC" not in out[2]
    assert not torch.equal(model.lyr1.recurrent_weights, rc_before)
    assert model.fe.weight.tolist() == [pytest.approx(0.2)] * 8
    assert model.fe_lyr.layer_topology == "RC" and model.fe_lyr.state is None


# ---------------------------------------------------------------- mended faults

def test_one_shot_loader_is_not_judged_on_no_data():
    model = stages(1)
    with pytest.raises(ValueError, match="^dataloader yielded no batches.$"):
        fi.fluctuation_init(model, CountingLoader(loader().items, once=True))
    assert hasattr(model, "_fluct_pairs")


def test_failed_frontend_pass_restores_the_frontend_layer():
    model = stages(1, frontend=True)
    model.fe.fail_at = 3
    with pytest.raises(RuntimeError, match="frontend failed"):
        fi.fluctuation_init(model, loader())
    assert model.fe_lyr.layer_topology == "RC" and model.fe_lyr.state is None
    assert model._fluct_frontend == (model.fe, model.fe_lyr)
