"""The model output contract check and its batch helpers."""
import os
import subprocess
import sys
from collections import namedtuple

import pytest
import torch
from torch import nn

from hpo_support import HS

Pair = namedtuple("Pair", "x y")
Triple = namedtuple("Triple", "x y meta")


class Layer(nn.Module):
    """A layer with kept state, cleared by reset()."""

    def __init__(self):
        super().__init__()
        self.state = None
        self.resets = 0

    def reset(self):
        self.state = None
        self.resets += 1


class Net(nn.Module):
    """Returns `output` (a callable of x) and leaves state in its layers."""

    def __init__(self, output):
        super().__init__()
        self.l1, self.syn, self.l2 = Layer(), nn.Linear(2, 2), Layer()
        self.output = output
        self.seen = None

    def forward(self, x):
        self.seen = (x.dtype, torch.is_grad_enabled(), self.training)
        self.l1.state = self.l2.state = x
        return self.output(x)


def t(*shape):
    return torch.zeros(*shape)


def check(output, batch=(torch.ones(2, 3, dtype=torch.float64), torch.zeros(2))):
    model = Net(output)
    HS._validate_model_contract(model, [batch], "cpu")
    return model


@pytest.mark.parametrize("output, message", [
    (lambda x: t(4, 3), "Model must return exactly two objects: (spikes_list, membranes_list)."),
    (lambda x: ([t(1, 2)], [t(1, 2)], []), "Model must return exactly two objects: (spikes_list, membranes_list)."),
    (lambda x: {"s": 1, "m": 2}, "Model must return exactly two objects: (spikes_list, membranes_list)."),
    (lambda x: (t(2, 3), [t(2, 3)]), "First returned object must be a list/tuple of spike tensors."),
    (lambda x: ([t(2, 3)], t(2, 3)), "Second returned object must be a list/tuple of membrane tensors."),
    (lambda x: ([], []), "spikes_list cannot be empty."),
    (lambda x: ([], [t(2, 3)]), "spikes_list cannot be empty."),
    (lambda x: ([t(2, 3)], []), "spikes_list and membranes_list must have the same number of layers."),
    (lambda x: ([1.0], [t(2, 3)]), "spikes_list[0] is not a tensor."),
    (lambda x: ([t(2, 3), t(2, 3)], [t(2, 3), [1]]), "membranes_list[1] is not a tensor."),
    (lambda x: ([t(2, 3), t(4, 10)], [t(2, 3), t(4, 12)]),
     "Layer 2: spike and membrane shapes differ: torch.Size([4, 10]) vs torch.Size([4, 12])"),
    (lambda x: ([t(8, 100, 32)], [t(8, 100, 16)]),
     "Layer 1: spike and membrane shapes differ: torch.Size([8, 100, 32]) vs torch.Size([8, 100, 16])"),
    (lambda x: ([t(2, 3), t(5)], [t(2, 3), t(5)]), "Layer 2: expected 2D or 3D tensor, got shape torch.Size([5])"),
    (lambda x: ([t(1, 2, 3, 4)], [t(1, 2, 3, 4)]), "Layer 1: expected 2D or 3D tensor, got shape torch.Size([1, 2, 3, 4])"),
    (lambda x: ([torch.tensor(1.0)], [torch.tensor(1.0)]), "Layer 1: expected 2D or 3D tensor, got shape torch.Size([])"),
    # the first faulty layer is reported
    (lambda x: ([t(5), t(2, 3), "x"], [t(5), t(2, 3), t(1)]), "Layer 1: expected 2D or 3D tensor, got shape torch.Size([5])"),
])
def test_contract_messages(output, message):
    with pytest.raises(AssertionError) as info:
        check(output)
    assert info.value.args == (message,)


@pytest.mark.parametrize("output", [
    lambda x: ([x.new_zeros(2, 3)], [x.new_zeros(2, 3)]),
    lambda x: [(t(2, 3), t(2, 5, 7)), [t(2, 3), t(2, 5, 7)]],  # widths and ranks may differ per layer
    lambda x: ((t(2, 3, 1),), (t(2, 3, 1),)),
])
def test_contract_passes(output):
    model = check(output)
    assert model.seen == (torch.float32, False, False)  # float32 input, no gradients, eval mode
    assert not model.training
    assert (model.l1.resets, model.l2.resets) == (2, 2)
    assert model.l1.state is None and model.l2.state is None


@pytest.mark.parametrize("batch", [
    (torch.ones(2, 3), torch.zeros(2), ["a.wav", "b.wav"]), Pair(torch.ones(2, 3), 0),
    Triple(torch.ones(2, 3), 0, None), [torch.ones(2, 3), 0]])
def test_batch_forms_that_pass(batch):
    assert check(lambda x: ([x], [x]), batch).seen[0] == torch.float32


@pytest.mark.parametrize("batch, message", [
    ({"x": 1, "y": 2}, "Train/validation loader must yield a tuple/list like (x, y) or (x, y, meta)."),
    (torch.ones(2, 3), "Train/validation loader must yield a tuple/list like (x, y) or (x, y, meta)."),
    ((torch.ones(2, 3),), "Train/validation loader must yield at least (x, y)."),
])
def test_batch_forms_that_fail(batch, message):
    with pytest.raises(RuntimeError) as info:
        check(lambda x: ([x], [x]), batch)
    assert info.value.args == (message,)
    with pytest.raises(RuntimeError) as info:
        HS._extract_xy_from_batch(batch)
    assert info.value.args == (message,)


def test_extract_xy():
    x, y = object(), object()
    assert HS._extract_xy_from_batch(batch=Triple(x, y, 3)) == (x, y)
    assert type(HS._extract_xy_from_batch([x, y])) is tuple


def test_empty_loader():
    with pytest.raises(RuntimeError) as info:
        HS._validate_model_contract(Net(None), [], "cpu")
    assert info.value.args == ("Training loader is empty; cannot validate model contract.",)
    assert isinstance(info.value.__context__, StopIteration) and info.value.__cause__ is None


def test_loader_errors_pass_through():
    def loader():
        raise OSError("disk")
        yield

    with pytest.raises(OSError, match="disk"):
        HS._validate_model_contract(Net(None), loader(), "cpu")
    with pytest.raises(TypeError):
        HS._validate_model_contract(Net(None), 3, "cpu")


def test_one_item_is_drawn_from_a_fresh_iterator():
    class Loader:
        def __init__(self):
            self.iters = 0

        def __iter__(self):
            self.iters += 1
            yield (torch.ones(1, 2), 0)
            raise AssertionError("drew a second item")

    loader = Loader()
    assert HS._validate_model_contract(Net(lambda x: ([x], [x])), loader, "cpu") is True
    assert loader.iters == 1


def test_a_failing_forward_leaves_eval_mode_and_grad_mode():
    def fail(x):
        raise KeyError("inside")

    model = Net(fail)
    model.train()
    with pytest.raises(KeyError, match="inside"):
        HS._validate_model_contract(model, [(torch.ones(1, 2), 0)], "cpu")
    assert not model.training and torch.is_grad_enabled()
    assert model.l1.resets == 1  # the second reset does not happen


def test_the_input_moves_to_the_device_with_non_blocking():
    class X:
        def to(self, *args, **kwargs):
            self.moved = (args, kwargs)
            return self

        def float(self):
            return torch.ones(1, 2)

    x = X()
    HS._validate_model_contract(Net(lambda v: ([v], [v])), [(x, 0)], "meta")
    assert x.moved == (("meta",), {"non_blocking": True})


def test_reset_model_state():
    class Odd(nn.Module):
        reset = 3  # not callable

    model = Net(None)
    HS._reset_model_state(model)
    assert (model.l1.resets, model.l2.resets) == (1, 1)
    model.add_module("odd", Odd())
    with pytest.raises(TypeError):
        HS._reset_model_state(model)


def test_method_forms_reset_through_the_instance(search):
    calls = []
    search._reset_model_state = lambda m: calls.append(m)
    model = Net(lambda x: ([x], [x]))
    assert search._validate_model_contract(model, [(torch.ones(1, 2), 0)], "cpu") is True
    assert calls == [model, model] and model.l1.resets == 0
    HS.HyperSearch._reset_model_state(search, model)
    assert model.l1.resets == 1


def test_contract_raises_under_optimisation(tmp_path):
    here = os.path.dirname(os.path.abspath(__file__))
    code = (
        "import sys; sys.path.insert(0, %r)\n"
        "import torch\n"
        "from hpo_support import HS\n"
        "class M(torch.nn.Module):\n"
        "    def forward(self, x): return ([x], [x[0]])\n"
        "try:\n"
        "    HS._validate_model_contract(M(), [(torch.ones(2, 3), 0)], 'cpu')\n"
        "except AssertionError as e:\n"
        "    print(sys.flags.optimize, e)\n" % here)
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, timeout=300,
                         env=dict(os.environ, RAY_USAGE_STATS_ENABLED="0"))
    assert out.stdout.strip() == ("1 Layer 1: spike and membrane shapes differ: "
                                  "torch.Size([2, 3]) vs torch.Size([3])"), out.stderr
