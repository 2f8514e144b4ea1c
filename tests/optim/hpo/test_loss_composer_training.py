"""The penalties composed into one loss, called the way the search's trial loop calls it."""
import functools

import pytest
import torch
from torch import nn

from qalixsdk.loss.activity.activity_rate import activity_rate_target_mse_loss
from qalixsdk.loss.population.population_objective import balanced_population_mse
from qalixsdk.loss.weights.magnitude import weight_magnitude_loss
from qalixsdk.optim.hpo.loss_composer import CompositeLoss


class TwoLayer(nn.Module):
    """Soft 'spikes' from two dense layers: [B, T, 6] then [B, T, 4] (two classes of two)."""

    def __init__(self):
        super().__init__()
        self.fc1 = nn.Linear(3, 6)
        self.fc2 = nn.Linear(6, 4)
        with torch.no_grad():
            self.fc1.weight.mul_(4)  # some weights beyond the limit

    def forward(self, x):
        m1 = self.fc1(x)
        s1 = torch.sigmoid(m1)
        m2 = self.fc2(s1)
        s2 = torch.sigmoid(m2)
        return [s1, s2], [m1, m2]


def population_term(spk_out, y, config):
    """A loss builder's own function: maps the runner's names and reads its settings."""
    return balanced_population_mse(spk_out, y, **config)


SETTINGS = dict(num_classes=2, neurons_per_class=2, correct_rate=0.6, incorrect_rate=0.1)


def build_main_loss():
    rate = functools.partial(activity_rate_target_mse_loss, offsets=[0.2, 0.3], multipliers=[1.0, 2.0])
    magnitude = functools.partial(weight_magnitude_loss, limit=0.5)
    return (CompositeLoss()
            .add_loss_term("rate", rate, weight=0.5)
            .add_loss_term("mag", magnitude, weight=2)
            .add_loss_term("pop", population_term, config=dict(SETTINGS)))


def test_composite_of_penalties():
    torch.manual_seed(0)
    model = TwoLayer()
    x = torch.randn(5, 7, 3)
    y = torch.tensor([0, 1, 1, 0, 1])
    spikes_list, membranes_list = model(x)
    for s in spikes_list:
        s.retain_grad()
    kwargs = dict(spk_out=spikes_list[-1], y=y, spikes_list=spikes_list,
                  membranes_list=membranes_list, model=model)

    loss = build_main_loss()
    received = [set(term._filter_kwargs(kwargs)) for term in loss.terms]
    assert received == [{"spikes_list"}, {"model"}, {"spk_out", "y"}]
    assert [term._accepts_config for term in loss.terms] == [False, False, True]

    out = loss(**kwargs)
    direct = {
        "rate/total": 0.5 * activity_rate_target_mse_loss(spikes_list, offsets=[0.2, 0.3],
                                                          multipliers=[1.0, 2.0]),
        "mag/total": 2.0 * weight_magnitude_loss(model, 0.5),
        "pop/total": 1.0 * balanced_population_mse(spikes_list[-1], y, **SETTINGS),
    }
    assert list(out.components) == ["rate/total", "mag/total", "pop/total", "total"]
    for name, value in direct.items():
        assert torch.equal(out.components[name], value)
    assert out.total is out.components["total"]
    assert out.total.item() == pytest.approx(sum(v.item() for v in direct.values()))
    # the trial loop reads every component as a one-element tensor
    assert all(v.detach().numel() == 1 for v in out.components.values())

    out.total.backward()
    assert all(s.grad is not None and s.grad.abs().sum() > 0 for s in spikes_list)
    assert model.fc1.weight.grad.abs().sum() > 0 and model.fc2.weight.grad.abs().sum() > 0


def test_composite_pickles_for_workers():
    """A composite of penalty partials travels to worker processes by reference."""
    import pickle

    torch.manual_seed(1)
    model = TwoLayer()
    spikes_list, membranes_list = model(torch.randn(3, 4, 3))
    kwargs = dict(spk_out=spikes_list[-1], y=torch.tensor([0, 1, 1]), spikes_list=spikes_list,
                  membranes_list=membranes_list, model=model)
    loss = build_main_loss()
    copy = pickle.loads(pickle.dumps(loss))
    assert type(copy) is CompositeLoss and [t.name for t in copy.terms] == ["rate", "mag", "pop"]
    assert copy.terms[0].fn.func is activity_rate_target_mse_loss
    assert copy.terms[2].config == SETTINGS and copy.terms[1].weight == 2.0
    assert torch.equal(copy(**kwargs).total, loss(**kwargs).total)
