"""Shared pieces of the trial-runner tests: fakes of Ray Tune's trial session, small models,
a scripted metric and a TrialContext maker."""
import os
import shutil
from types import SimpleNamespace

import pytest
import torch
from ray import tune
from torch import nn

from hpo_support import HS
from search_e2e_support import FakeCheckpoint  # noqa: F401  (also the tests' fake)
from qalixsdk.layers import lif as lif_module
from qalixsdk.layers import net_setup
from qalixsdk.optim.hpo.loss_composer import LossOutput
from qalixsdk.surrogate import fast_sigmoid


class Paused(Exception):
    """Raised by the fake report where Ray Tune would stop a trial's process to pause it."""


class RaySession:
    """What a trial sees of Ray Tune: reports, the checkpoint handed to a resumed trial and
    the trial's identifier.  As Ray Tune does, a report copies its checkpoint directory into
    the trial's storage at once and keeps that copy; `pause_after` names an epoch after whose
    report the trial is stopped (the report raises Paused)."""

    def __init__(self, storage):
        self.reports = []
        self.resume_from = None
        self.trial_id = "t_00001"
        self.storage = storage
        self.pause_after = None
        self.kept = 0

    def report(self, metrics, checkpoint=None):
        kept = None
        if checkpoint is not None:
            kept = FakeCheckpoint(shutil.copytree(
                checkpoint.path, os.path.join(self.storage, "checkpoint_%06d" % self.kept)))
            self.kept += 1
        self.reports.append((metrics, kept))
        if metrics["epoch"] == self.pause_after:
            raise Paused()

    def epochs(self):
        return [r["epoch"] for r, _ in self.reports]

    def checkpoints(self):
        return [None if c is None else c.path for _, c in self.reports]

    def files(self):
        """The file names of every reported checkpoint, sorted."""
        return [None if c is None else sorted(os.listdir(c.path)) for _, c in self.reports]


@pytest.fixture
def session(monkeypatch, tmp_path):
    """Fakes of tune.report, tune.get_checkpoint, the trial's context and the checkpoint
    class; the test runs in a temporary working directory."""
    monkeypatch.chdir(tmp_path)
    fake = RaySession(str(tmp_path / "ray_storage"))
    monkeypatch.setattr(tune, "report", fake.report)
    monkeypatch.setattr(tune, "get_checkpoint", lambda: fake.resume_from)
    monkeypatch.setattr(tune, "Checkpoint", FakeCheckpoint)
    monkeypatch.setattr(tune, "get_context", lambda: SimpleNamespace(get_trial_id=lambda: fake.trial_id))
    return fake


class Probe(nn.Module):
    """One weight; its scaled input is the one layer's spikes and membranes.  Records how it
    is called."""

    def __init__(self):
        super().__init__()
        self.w = nn.Parameter(torch.ones(1))
        self.calls = []

    def forward(self, x):
        self.calls.append((self.training, torch.is_grad_enabled(), x.dtype))
        s = x * self.w
        return [s], [s]


def mse_loss(spk_out, y, spikes_list, membranes_list, model):
    total = ((spk_out - y) ** 2).mean()
    return LossOutput(total=total, components={"total": total})


def batches(n=2, shape=(2, 3)):
    return [(torch.ones(shape, dtype=torch.float64), torch.zeros(shape)) for _ in range(n)]


class Scripted:
    """A metric whose validation value follows a script, one value per epoch (its
    training-pass value is 0.0)."""

    def __init__(self, values):
        self.values = list(values)

    def __call__(self, spk_out, y, spikes_list, membranes_list, model):
        return self.values.pop(0) if not model.training else 0.0


def make_ctx(model=None, optimizer=None, **fields):
    """A TrialContext of a Probe trained on two constant batches per pass, with the search's
    defaults; keywords replace fields."""
    model = Probe() if model is None else model
    values = dict(
        config={"trainer.epochs": 2}, model_config={}, loss_config={}, metric_config={},
        optim_config={}, sched_config={}, trainer_config={"epochs": 2}, data_config={},
        early_stop_config={}, model=model, losses={"main": mse_loss}, metrics={},
        optimizer=optimizer or torch.optim.SGD(model.parameters(), lr=0.1), scheduler=None,
        train_loader=batches(), val_loader=batches(), device="cpu",
        checkpoint_dir=os.path.join("checkpoints", "trial_t"), selection_metric="val_loss",
        selection_mode="min")
    values.update(fields)
    return HS.TrialContext(**values)


def lif_layer(n):
    # a surrogate object of its own: the module's default one is shared by every layer
    # built without one, and the ramp writes into the objects it schedules
    return lif_module.LIFLayer(n, taus=0.01, thresholds=1.0, reset_mechanism="subtraction", dt=1e-3,
                               spike_grad=fast_sigmoid())


class SpikeNet(nn.Module):
    """Synapse, LIF layer, synapse, LIF layer over [batch, time, inputs], one step at a time;
    returns the spike and membrane traces of both layers."""

    def __init__(self, n_in=4, n_hidden=6, n_out=2):
        super().__init__()
        self.syn1 = lif_module.LIFSynapse(n_in, n_hidden)
        self.lif1 = lif_layer(n_hidden)
        self.syn2 = lif_module.LIFSynapse(n_hidden, n_out)
        self.lif2 = lif_layer(n_out)

    def forward(self, x):
        net_setup(self)
        traces = [[], [], [], []]
        for t in range(x.shape[1]):
            s1, m1 = self.lif1(self.syn1(x[:, t]))
            s2, m2 = self.lif2(self.syn2(s1))
            for trace, value in zip(traces, (s1, s2, m1, m2)):
                trace.append(value)
        s1, s2, m1, m2 = (torch.stack(trace, 1) for trace in traces)
        return [s1, s2], [m1, m2]


def rate_loss(spk_out, y, spikes_list, membranes_list, model):
    """Squared error of the output rates against the targets, and a membrane term."""
    rate = ((spk_out.mean(1) - y) ** 2).mean()
    membrane = membranes_list[-1].pow(2).mean() * 1e-3
    total = rate + membrane
    return LossOutput(total=total, components={"rate": rate, "membrane": membrane, "total": total})


def spike_batches(n, seed, batch=4, steps=6, n_in=4, n_out=2):
    g = torch.Generator().manual_seed(seed)
    return [((torch.rand(batch, steps, n_in, generator=g) < 0.5).float(),
             torch.rand(batch, n_out, generator=g)) for _ in range(n)]
