"""The standard training function of a trial: passes, averages, the per-epoch report, the
schedules' steps and the summary."""
import math
import os

import pytest
import torch

from hpo_support import HS
from qalixsdk.optim.hpo.loss_composer import LossOutput
from trial_support import Probe, Scripted, SpikeNet, batches, make_ctx, mse_loss, session, spike_batches  # noqa: F401


class FakeRamp:
    """A surrogate ramp that records its steps and returns 0.5 + index."""

    def __init__(self):
        self.steps = []
        self.last_step = -1

    def step(self, index):
        self.steps.append(index)
        self.last_step = index
        return 0.5 + index

    def state_dict(self):
        return {"last_step": self.last_step}

    def load_state_dict(self, state):
        self.last_step = state["last_step"]


class FakeTempering:
    """A sign tempering with the geometric schedule, recording its steps."""

    def __init__(self, total_epochs, alpha_start=0.5, alpha_end=10.0):
        self.total_epochs, self.alpha_start, self.alpha_end = total_epochs, alpha_start, alpha_end
        self.steps = []
        self.restored = None

    def step(self, net, epoch):
        self.steps.append(epoch)

    @staticmethod
    def alpha_schedule(epoch, total_epochs, alpha_start, alpha_end):
        if total_epochs <= 1:
            return alpha_end
        t = min(max(epoch / (total_epochs - 1), 0.0), 1.0)
        return alpha_start * (alpha_end / alpha_start) ** t

    def set_alpha_all(self, net, alpha):
        self.restored = alpha


def loss_with(components):
    """A main loss whose components are `components(total)`."""
    def loss(spk_out, y, spikes_list, membranes_list, model):
        total = ((spk_out - y) ** 2).mean()
        return LossOutput(total=total, components=components(total))
    return loss


def test_report_key_order(session, monkeypatch):
    monkeypatch.setattr(HS, "_collect_sign_topology_metrics",
                        lambda model, block_size: {"sign_topology/m/weight_coherence_pct": float(block_size)})
    ctx = make_ctx(
        losses={"main": loss_with(lambda t: {"b": t * 2, "total": t, 3: t * 0})},
        metrics={"acc": lambda **kw: 0.25, "total": lambda **kw: 7.0},
        surrogate_scheduler=FakeRamp(), sign_annealer=FakeTempering(2),
        early_stop_config={"policy": "patience"}, trainer_config={"epochs": 1})
    HS.train_one_trial(ctx)
    (report, checkpoint), = session.reports
    assert list(report) == [
        "epoch", "train_loss", "val_loss", "lr", "train/b", "train/total", "train/3", "val/b",
        "val/total", "val/3", "train/acc", "train_acc", "train_total", "val/acc", "val_acc",
        "val_total", "train/layer0/rate", "train/layer0/membrane", "val/layer0/rate",
        "val/layer0/membrane", "surrogate_value", "sign_alpha", "sign_topology/m/weight_coherence_pct",
        "early_stop_metric_value", "early_stop_bad_epochs", "early_stop_best_metric",
        "early_stop_triggered", "best_selected_metric"]
    # a metric named "total" overwrites "train/total" and "val/total", not the losses
    assert report["train/total"] == report["val/total"] == report["train_total"] == 7.0
    # w: 1.0, then 0.8 after the first step, 0.64 after the second
    assert report["train_loss"] == pytest.approx((1 + 0.64) / 2) and report["val_loss"] == pytest.approx(0.64 ** 2)
    assert report["train/b"] == pytest.approx(1.64) and report["train_acc"] == report["val/acc"] == 0.25
    assert (report["epoch"], report["lr"], report["surrogate_value"], report["sign_alpha"]) == (1, 0.1, 0.5, 10.0)
    assert report["sign_topology/m/weight_coherence_pct"] == 5.0
    assert sorted(os.listdir(checkpoint.path)) == ["best_model.pt", "trial_state.pt"]


def test_passes_batches_and_calls(session):
    calls = []

    class Optimizer(torch.optim.SGD):
        def zero_grad(self, set_to_none=True):
            calls.append(("zero_grad", set_to_none))
            super().zero_grad(set_to_none)

        def step(self, closure=None):
            calls.append(("step",))
            return super().step(closure)

    def metric(spk_out, y, spikes_list, membranes_list, model):
        calls.append(("metric", spk_out.requires_grad, y.requires_grad, spikes_list[0].requires_grad))
        return torch.tensor(1.0)

    model = Probe()
    HS.train_one_trial(make_ctx(model=model, optimizer=Optimizer(model.parameters(), lr=0.1),
                                metrics={"m": metric}, trainer_config={"epochs": 1}))
    train, val = [(True, True, torch.float32)] * 2, [(False, False, torch.float32)] * 2
    assert model.calls == train + val and not model.training and torch.is_grad_enabled()
    assert calls == [("zero_grad", True), ("step",), ("metric", False, False, True)] * 2 + [
        ("metric", False, False, False)] * 2


def test_batches_move_to_the_context_device(session, monkeypatch):
    seen = []
    monkeypatch.setattr(HS, "init_layer_stats", lambda spikes, device: seen.append(("stats", device)) or {})
    monkeypatch.setattr(HS, "update_layer_stats", lambda *args: None)
    monkeypatch.setattr(HS, "finalize_layer_stats", lambda stats, prefix: {})

    class Batch:
        def __init__(self, value):
            self.value = value

        def to(self, *args, **kwargs):
            seen.append((args, kwargs))
            return self.value

    class Model(Probe):
        def to(self, *args, **kwargs):
            seen.append(("model", args))
            return self

    loader = [(Batch(torch.ones(2, 3, dtype=torch.float64)), Batch(torch.zeros(2, 3)), "meta")]
    with pytest.raises(KeyError, match="val/total"):  # the empty validation pass
        HS.train_one_trial(make_ctx(model=Model(), train_loader=loader, val_loader=[], device="cuda",
                                    trainer_config={"epochs": 1}))
    assert seen == [("model", ("cuda",)), (("cuda",), {"non_blocking": True}), (("cuda",), {"non_blocking": True}),
                    ("stats", "cuda")]


def test_component_averages(session):
    seen = [0]

    def loss(spk_out, y, spikes_list, membranes_list, model):
        seen[0] += 1
        total = torch.tensor(float(seen[0]), requires_grad=True)
        comps = {"total": total}
        if seen[0] == 1:
            comps["first_only"] = torch.tensor(4.0)
        return LossOutput(total=total, components=comps)

    HS.train_one_trial(make_ctx(losses={"main": loss}, trainer_config={"epochs": 1}))
    (report, _), = session.reports
    # averaged over all batches of the pass, also for a component that some batches lack
    assert (report["train/total"], report["train/first_only"], report["val/total"]) == (1.5, 2.0, 3.5)


def test_lr_is_read_before_the_scheduler_steps(session):
    model = Probe()
    opt = torch.optim.SGD(model.parameters(), lr=0.1)
    sched = torch.optim.lr_scheduler.StepLR(opt, step_size=1, gamma=0.5)
    HS.train_one_trial(make_ctx(model=model, optimizer=opt, scheduler=sched, trainer_config={"epochs": 3}))
    assert [r["lr"] for r, _ in session.reports] == [0.1, 0.05, 0.025]


def test_plateau_receives_val_loss(session):
    seen = []

    class Plateau(torch.optim.lr_scheduler.ReduceLROnPlateau):
        def step(self, metrics):
            seen.append(metrics)

    class Other(torch.optim.lr_scheduler.StepLR):
        def step(self, *args):
            seen.append(args)

    model = Probe()
    opt = torch.optim.SGD(model.parameters(), lr=0.1)
    HS.train_one_trial(make_ctx(model=model, optimizer=opt, scheduler=Plateau(opt), selection_metric="train_loss"))
    assert seen == [r["val_loss"] for r, _ in session.reports]
    seen.clear()
    other = Other(opt, 1)
    seen.clear()  # the scheduler's own first step
    HS.train_one_trial(make_ctx(model=model, optimizer=opt, scheduler=other))
    assert seen == [(), ()]


@pytest.mark.parametrize("epochs, mode, best", [(0, "min", math.inf), (-3, "max", -math.inf)])
def test_no_epoch_returns_the_summary(session, epochs, mode, best):
    model = Probe()
    out = HS.train_one_trial(make_ctx(model=model, trainer_config={"epochs": epochs}, selection_mode=mode))
    assert out == {"best_selected_metric": best, "last_val_loss": None}
    assert session.reports == [] and model.calls == []


def test_summary(session):
    out = HS.train_one_trial(make_ctx(metrics={"acc": Scripted([0.5, 0.7])}, selection_metric="val_acc",
                                      selection_mode="max", val_loader=batches(1)))
    last = session.reports[-1][0]
    assert out == {"best_selected_metric": 0.7, "last_val_loss": last["val_loss"], "val/acc": 0.7, "val_acc": 0.7}
    assert list(out) == ["best_selected_metric", "last_val_loss", "val/acc", "val_acc"]


def test_schedule_epochs_of_a_five_epoch_run(session):
    ramp, tempering = FakeRamp(), FakeTempering(5)
    HS.train_one_trial(make_ctx(surrogate_scheduler=ramp, sign_annealer=tempering, trainer_config={"epochs": 5}))
    assert ramp.steps == [0, 1, 2, 3, 4] and tempering.steps == [1, 2, 3, 4, 5]
    assert [r["sign_alpha"] for r, _ in session.reports] == pytest.approx([1.0574, 2.2361, 4.7287, 10.0, 10.0], abs=1e-4)
    assert all("surrogate_value" in r for r, _ in session.reports)


def test_real_ramp_positions(session):
    net = SpikeNet()
    ramp = HS._build_surrogate_scheduler(net, {"surrogate": {"policy": "linear", "start_value": 1.0,
                                                             "end_value": 4.0}}, {"epochs": 5})
    HS.train_one_trial(make_ctx(model=net, optimizer=torch.optim.Adam(net.parameters()), losses={"main": mse_loss_rates},
                                train_loader=spike_batches(1, 0), val_loader=spike_batches(1, 1),
                                surrogate_scheduler=ramp, trainer_config={"epochs": 5}))
    # step indices 0..4 limited to 3: positions 0, 1/3, 2/3, 1, 1
    assert [r["surrogate_value"] for r, _ in session.reports] == pytest.approx([1.0, 2.0, 3.0, 4.0, 4.0])
    assert all("sign_alpha" not in r for r, _ in session.reports)


def test_real_schedules_on_a_z7v2_network(session):
    from search_e2e_support import Net, accuracy, build_main_loss, spike_task
    torch.manual_seed(3)
    net = Net()
    qalix = {"surrogate": {"policy": "linear", "start_value": 5.0, "end_value": 20.0},
             "sign_annealing": {"alpha_start": 0.5}}
    ramp = HS._build_surrogate_scheduler(net, qalix, {"epochs": 5})
    tempering = HS._build_sign_annealer(net, qalix, {"epochs": 5})
    data = [tuple(spike_task(4, 0).tensors)]
    HS.train_one_trial(make_ctx(model=net, optimizer=torch.optim.Adam(net.parameters(), lr=0.02),
                                losses={"main": build_main_loss({})}, metrics={"acc": accuracy},
                                train_loader=data, val_loader=data, surrogate_scheduler=ramp,
                                sign_annealer=tempering, trainer_config={"epochs": 5},
                                selection_metric="epoch", selection_mode="max"))
    reports = [r for r, _ in session.reports]
    # the tempering sees epochs 1..5, the ramp step indices 0..4 (limited to 3)
    assert [r["sign_alpha"] for r in reports] == pytest.approx([1.0574, 2.2361, 4.7287, 10.0, 10.0], abs=1e-4)
    assert [r["surrogate_value"] for r in reports] == pytest.approx([5.0, 10.0, 15.0, 20.0, 20.0])
    assert net.l1.spike_grad.slope == net.l2.spike_grad.slope == 20.0
    keys = [k for k in reports[0] if k.startswith("sign_topology/")]
    assert keys == ["sign_topology/syn1/weight_coherence_pct", "sign_topology/syn2/weight_coherence_pct",
                    "sign_topology/l2/recurrent_weights_coherence_pct"]
    assert list(reports[0]).index("sign_alpha") + 1 == list(reports[0]).index(keys[0])
    saved = torch.load("checkpoints/trial_t/epoch_5/best_model.pt", weights_only=True)
    # the tempered weights are saved as plain constrained weights
    assert "syn1.weight" in saved["model_state_dict"]
    assert not any("parametrizations" in k for k in saved["model_state_dict"])
    assert torch.allclose(saved["model_state_dict"]["syn1.weight"], net.syn1.weight.detach())
    assert saved["sign_annealer_state"] == {"alpha_start": 0.5, "alpha_end": 10.0, "total_epochs": 5,
                                            "current_alpha": 10.0}
    assert saved["surrogate_scheduler_state_dict"]["last_step"] == 4


def mse_loss_rates(spk_out, y, spikes_list, membranes_list, model):
    return mse_loss(spk_out.mean(1), y, spikes_list, membranes_list, model)


@pytest.mark.parametrize("changes, error, match", [
    (dict(losses={"aux": mse_loss}), KeyError, "main"),
    (dict(trainer_config={"epochs": 2.0}), TypeError, "integer"),
    (dict(trainer_config={"epochs": "2"}), TypeError, "str"),
    (dict(metrics=None), AttributeError, "items"),
    (dict(losses={"main": loss_with(lambda t: {"sum": t})}), KeyError, "train/total"),
    (dict(selection_metric="nope"), KeyError,
     r"^\"Selected metric 'nope' was not reported. Available metrics: \['epoch', 'lr', 'train/total', "
     r"'train_loss', 'val/total', 'val_loss'\]\"$"),
])
def test_errors(session, monkeypatch, changes, error, match):
    monkeypatch.setattr(HS, "finalize_layer_stats", lambda stats, prefix: {})
    with pytest.raises(error, match=match):
        HS.train_one_trial(make_ctx(**changes))
    assert session.reports == []


def test_model_results_and_statistics_errors(session, monkeypatch):
    class Three(Probe):
        def forward(self, x):
            return [x], [x], [x]

    with pytest.raises(ValueError, match="too many values"):
        HS.train_one_trial(make_ctx(model=Three()))
    monkeypatch.setattr(HS, "finalize_layer_stats", lambda stats, prefix: None)
    with pytest.raises(TypeError, match="argument after \\*\\* must be a mapping, not NoneType"):
        HS.train_one_trial(make_ctx())


def test_empty_validation_pass_fails_after_training(session):
    model = Probe()
    with pytest.raises(KeyError, match="val/total"):
        HS.train_one_trial(make_ctx(model=model, val_loader=[]))
    assert model.w.item() != 1.0  # the training pass has run


def test_spiking_network_trains(session):
    torch.manual_seed(0)
    net = SpikeNet()
    before = [p.detach().clone() for p in net.parameters()]
    out = HS.train_one_trial(make_ctx(model=net, optimizer=torch.optim.Adam(net.parameters(), lr=0.05),
                                      losses={"main": mse_loss_rates}, train_loader=spike_batches(2, 0),
                                      val_loader=spike_batches(1, 1), trainer_config={"epochs": 2}))
    assert session.epochs() == [1, 2] and math.isfinite(out["last_val_loss"])
    assert {"train/layer1/rate", "val/layer0/membrane"} <= set(session.reports[0][0])
    assert any(not torch.equal(a, b) for a, b in zip(before, net.parameters()))
