"""Stage discovery and the foreign-sibling rule of the fluctuation-driven initialisation."""
import re

import pytest
import torch
from torch import nn

import qalixsdk.init.fluctuation_init as fi
from fluct_support import Net, ToyFrontend, ToyLayer, ToySynapse, Z8Synapse

BEFORE = ("{ctx}: '{name}' ({cls}) appears before hw stages in {parent}. Non-hw modules must "
          "not precede hw stages — the dataloader must feed directly into the first hw stage.")
BETWEEN = ("{ctx}: '{name}' ({cls}) sits between hw stages in {parent}. Non-hw modules must not "
           "be placed between hw stages.")
AMBIGUOUS = ("fluctuation_init: hw stage pairs were found under different parent modules — the "
             "topology is ambiguous (parallel branches cannot be auto-detected). Set "
             "model.layer_pairs explicitly as a list of (Synapse, Layer) tuples in forward-pass "
             "order.")
NONE_FOUND = ("fluctuation_init: no supported hardware stages found. Add (Z7v1Synapse|Z7v2Synapse, "
              "Z7v1Layer|Z7v2Layer) pairs to the model, either via a `layer_pairs` attribute or by "
              "registering each synapse immediately before its corresponding layer.")
MIXED = ("fluctuation_init: mixed Z7v1/Z7v2 families detected — all layers in a model must belong "
         "to the same hardware family.")


class Other(nn.Module):
    hw_module_kind = "probe"        # some other hardware kind: hardware, but in no stage


class LIFSynapse(nn.Module):       # untagged, like the LIF synapse
    pass


class Z9Synapse(ToySynapse):
    hw_family = "z9"


def raises_exactly(exc, text):
    return pytest.raises(exc, match="^" + re.escape(text) + "$")


# ---------------------------------------------------------------- foreign-sibling rule

def sibling_cases():
    s, l = ToySynapse(2, 2), ToyLayer(2)
    yield "leading", Net(drop=nn.Dropout(), syn=s, lyr=l), BEFORE, "drop", "Dropout", "Net"
    yield "leading names the first", Net(a=nn.ReLU(), b=nn.Dropout(), syn=ToySynapse(2, 2),
                                         lyr=ToyLayer(2)), BEFORE, "a", "ReLU", "Net"
    yield "between", Net(syn=ToySynapse(2, 2), drop=nn.Dropout(), lyr=ToyLayer(2)), BETWEEN, \
        "drop", "Dropout", "Net"
    # a leading plain child is reported before a plain child between stages
    yield "leading first", Net(a=nn.ReLU(), syn=ToySynapse(2, 2), b=nn.Dropout(),
                               lyr=ToyLayer(2)), BEFORE, "a", "ReLU", "Net"
    # a container holding the frontend stage, followed by top-level dense stages
    yield "container first", Net(block=nn.Sequential(ToyFrontend(2), ToyLayer(2)),
                                 syn=ToySynapse(2, 2), lyr=ToyLayer(2)), BEFORE, "block", \
        "Sequential", "Net"
    # a shallower violation is reported before a deeper one
    deep = nn.Sequential(nn.ReLU(), ToySynapse(2, 2), ToyLayer(2))
    yield "shallow first", Net(syn=ToySynapse(2, 2), x=nn.ReLU(), lyr=ToyLayer(2), tail=deep), \
        BETWEEN, "x", "ReLU", "Net"
    # plain children after the last hardware child are looked into
    yield "readout subtree", Net(syn=ToySynapse(2, 2), lyr=ToyLayer(2), head=deep), BEFORE, "0", \
        "ReLU", "Sequential"
    # a level without hardware children: each child's subtree is tested
    yield "plain level", nn.Sequential(nn.Sequential(ToySynapse(2, 2), nn.Tanh(), ToyLayer(2))), \
        BETWEEN, "1", "Tanh", "Sequential"
    # any non-None kind is a hardware module
    yield "other kind", Net(syn=ToySynapse(2, 2), o=Other(), d=nn.ReLU(), lyr=ToyLayer(2)), \
        BETWEEN, "d", "ReLU", "Net"


@pytest.mark.parametrize("case", list(sibling_cases()), ids=lambda c: c[0])
@pytest.mark.parametrize("context", [None, "frontend_rate_init"])
def test_sibling_rule_messages(case, context):
    _, model, template, name, cls, parent = case
    ctx = context or "fluctuation_init"
    args = (model,) if context is None else (model, context)
    with raises_exactly(ValueError, template.format(ctx=ctx, name=name, cls=cls, parent=parent)):
        fi._check_no_foreign_siblings(*args)


class Chip(ToyLayer):
    """A hardware layer with plain submodules of its own."""

    def __init__(self):
        super().__init__(2)
        self.inner = nn.Sequential(nn.ReLU(), nn.Linear(2, 2))


@pytest.mark.parametrize("model", [
    nn.Sequential(ToyFrontend(2), ToyLayer(2), ToySynapse(2, 2), ToyLayer(2)),
    Net(syn=ToySynapse(2, 2), lyr=ToyLayer(2), readout=nn.Linear(2, 2)),
    Net(syn=ToySynapse(2, 2), lyr=Chip()),
    Net(a=nn.Linear(2, 2), b=nn.ReLU()),
    nn.Module(),
], ids=["sequential", "readout", "hw not looked into", "no hw", "no children"])
def test_sibling_rule_accepts(model):
    assert fi._check_no_foreign_siblings(model) is None


def test_sibling_rule_uses_the_module_kind_of_the_module(monkeypatch):
    model = Net(syn=ToySynapse(2, 2), drop=nn.Dropout(), lyr=ToyLayer(2))
    monkeypatch.setattr(fi, "_module_kind", lambda m: "any")
    assert fi._check_no_foreign_siblings(model) is None


def test_sibling_rule_recurses_through_the_module(monkeypatch):
    original = fi._check_no_foreign_siblings
    seen = []
    monkeypatch.setattr(fi, "_check_no_foreign_siblings",
                        lambda module, context: seen.append((type(module).__name__, context)))
    model = Net(syn=ToySynapse(2, 2), lyr=ToyLayer(2), head=nn.Sequential(nn.ReLU()),
                tail=nn.Tanh())
    original(model, "ctx")
    assert seen == [("Sequential", "ctx"), ("Tanh", "ctx")]


# ---------------------------------------------------------------- kinds and families

def test_module_kind():
    class Broken(nn.Module):
        @property
        def hw_module_kind(self):
            raise KeyError("broken")

    assert fi._module_kind(ToySynapse(1, 1)) == "synapse"
    assert fi._module_kind(nn.ReLU()) is None
    with pytest.raises(KeyError, match="broken"):
        fi._module_kind(Broken())


@pytest.mark.parametrize("syn", [LIFSynapse(), Other(), Z9Synapse(1, 1)])
def test_detect_family_refuses(syn):
    with raises_exactly(TypeError, f"fluctuation_init: unsupported synapse type "
                                   f"{type(syn).__name__}. Expected Z7v1Synapse or Z7v2Synapse."):
        fi._detect_family(syn)


def test_detect_family_reads_the_table(monkeypatch):
    assert fi._detect_family(ToySynapse(1, 1)) == "z7v1"
    assert fi._detect_family(Z8Synapse(1, 1)) == "z7v2"
    monkeypatch.setattr(fi, "_FAMILY_QP", {"z7v2": object})
    with pytest.raises(TypeError):
        fi._detect_family(ToySynapse(1, 1))


# ---------------------------------------------------------------- dense stages

def test_pairs_of_a_sequential_network():
    m = nn.Sequential(ToyFrontend(2), ToyLayer(2), ToySynapse(2, 3), ToyLayer(3),
                      ToySynapse(3, 1), ToyLayer(1))
    assert fi._get_layer_pairs(m) == [(m[2], m[3]), (m[4], m[5])]
    assert fi._get_frontend_stage(m) == (m[0], m[1])


def test_pairs_in_registration_order_and_adjacency():
    s1, l1, s2, l2 = ToySynapse(2, 2), ToyLayer(2), ToySynapse(2, 2), ToyLayer(2)
    assert fi._get_layer_pairs(Net(a=s1, b=l1, c=s2, d=l2)) == [(s1, l1), (s2, l2)]
    # synapse, synapse, layer: the second synapse makes the stage
    assert fi._get_layer_pairs(Net(a=s1, b=s2, c=l1)) == [(s2, l1)]
    # a level's own stages come before those of its children
    inner = nn.Sequential(ToySynapse(2, 2), ToyLayer(2))
    m = Net(a=s1, b=l1, c=inner)
    with raises_exactly(ValueError, AMBIGUOUS):
        fi._get_layer_pairs(m)


@pytest.mark.parametrize("model, error, text", [
    (Net(lyr=ToyLayer(2), syn=ToySynapse(2, 2)), ValueError, NONE_FOUND),
    (nn.Module(), ValueError, NONE_FOUND),
    (Net(a=nn.Sequential(ToySynapse(2, 2), ToyLayer(2)),
         b=nn.Sequential(ToySynapse(2, 2), ToyLayer(2))), ValueError, AMBIGUOUS),
    (Net(a=ToySynapse(2, 2), b=ToyLayer(2), c=Z8Synapse(2, 2), d=ToyLayer(2)), ValueError, MIXED),
    (Net(fe=ToyFrontend(2), lyr=ToyLayer(2)), ValueError, NONE_FOUND),
], ids=["layer first", "empty", "two parents", "mixed", "frontend only"])
def test_pairs_errors(model, error, text):
    with raises_exactly(error, text):
        fi._get_layer_pairs(model)


def test_declared_pairs_are_used_as_given():
    blocks = [nn.Sequential(ToySynapse(2, 2), ToyLayer(2)) for _ in range(2)]
    m = Net(a=blocks[0], b=blocks[1])
    m.layer_pairs = ((blocks[1][0], blocks[1][1]), [blocks[0][0], blocks[0][1]])
    pairs = fi._get_layer_pairs(m)
    assert type(pairs) is list and pairs == list(m.layer_pairs)
    # a stage (Z7v1 synapse, any layer) is accepted: only synapses are compared
    m.layer_pairs = [(ToySynapse(2, 2), nn.ReLU())]
    assert len(fi._get_layer_pairs(m)) == 1


@pytest.mark.parametrize("declared", [[], None])
def test_empty_declaration_lets_discovery_run(declared):
    s, l = ToySynapse(2, 2), ToyLayer(2)
    m = Net(s=s, l=l)
    m.layer_pairs = declared
    assert fi._get_layer_pairs(m) == [(s, l)]


@pytest.mark.parametrize("pairs, error, text", [
    # pairs are visited in order: the first bad one raises
    ([(ToySynapse(2, 2), ToyLayer(2)), (LIFSynapse(), ToyLayer(2)), (1, 2, 3)], TypeError,
     "fluctuation_init: unsupported synapse type LIFSynapse. Expected Z7v1Synapse or Z7v2Synapse."),
    ([(ToySynapse(2, 2), ToyLayer(2)), (1, 2, 3), (LIFSynapse(), ToyLayer(2))], ValueError,
     "too many values to unpack (expected 2)"),
    ([(Z8Synapse(2, 2), ToyLayer(2)), (ToySynapse(2, 2),)], ValueError,
     "not enough values to unpack (expected 2, got 1)"),
    # the family mix is tested after every pair
    ([(Z8Synapse(2, 2), ToyLayer(2)), (ToySynapse(2, 2), ToyLayer(2)), (LIFSynapse(), 0)],
     TypeError, "fluctuation_init: unsupported synapse type LIFSynapse. Expected Z7v1Synapse or "
                "Z7v2Synapse."),
], ids=["unsupported", "unpack many", "unpack few", "mix last"])
def test_declared_pair_errors_in_order(pairs, error, text):
    m = nn.Module()
    m.layer_pairs = pairs
    with raises_exactly(error, text):
        fi._get_layer_pairs(m)


def test_ambiguity_is_tested_before_emptiness_and_families(monkeypatch):
    m = Net(a=nn.Sequential(ToySynapse(2, 2), ToyLayer(2)),
            b=nn.Sequential(Z8Synapse(2, 2), ToyLayer(2)))
    with raises_exactly(ValueError, AMBIGUOUS):
        fi._get_layer_pairs(m)
    calls = []
    monkeypatch.setattr(fi, "_detect_family", lambda s: calls.append(s) or "z7v1")
    monkeypatch.setattr(fi, "_module_kind",
                        lambda mod: {"ToySynapse": "synapse", "ToyLayer": "layer"}.get(
                            type(mod).__name__))
    m = Net(a=ToySynapse(2, 2), b=ToyLayer(2), c=Z8Synapse(2, 2), d=ToyLayer(2))
    assert fi._get_layer_pairs(m) == [(m.a, m.b)]       # the module's own kind function
    assert calls == [m.a]                               # and its own family function


# ---------------------------------------------------------------- frontend stage

def test_frontend_stage():
    fe, lyr = ToyFrontend(2), ToyLayer(2)
    assert fi._get_frontend_stage(Net(s=ToySynapse(2, 2), l=ToyLayer(2))) is None
    m = Net(fe=fe, lyr=lyr, s=ToySynapse(2, 2), l=ToyLayer(2))
    assert fi._get_frontend_stage(m) == (fe, lyr)
    # declared as a list: returned as a tuple, unchecked
    m.frontend_stage = [lyr, fe]
    assert fi._get_frontend_stage(m) == (lyr, fe)
    m.frontend_stage = ()
    assert fi._get_frontend_stage(m) == (fe, lyr)


def test_first_frontend_stage_wins():
    deep = nn.Sequential(ToyFrontend(1), ToyLayer(1))
    first, second = ToyFrontend(2), ToyFrontend(3)
    m = Net(block=deep, a=first, b=ToyLayer(2), c=second, d=ToyLayer(3))
    assert fi._get_frontend_stage(m) == (first, m.b)      # the level's own pair first
    m2 = Net(x=nn.Sequential(nn.Sequential(ToyFrontend(4), ToyLayer(4))), y=deep)
    assert fi._get_frontend_stage(m2)[0] is m2.x[0][0]     # then children in order


def test_frontend_search_reads_the_module_kind(monkeypatch):
    m = Net(fe=ToyFrontend(2), lyr=ToyLayer(2))
    monkeypatch.setattr(fi, "_module_kind", lambda mod: None)
    assert fi._get_frontend_stage(m) is None
