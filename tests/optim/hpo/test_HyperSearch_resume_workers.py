"""Resumed trials whose loaders keep their worker processes between epochs
(persistent_workers=True): the shuffle order and every draw of the trial's own process go on
as without the pause, so a trial whose workers draw nothing ends as the unpaused one, with
PyTorch's generator and with a loader's own.  What the workers draw cannot go on as without
the pause; the resumed trial says so once."""
import dataclasses
import gc
import re
import shutil
import warnings

import pytest
import torch
from torch.utils.data import DataLoader, Dataset

from hpo_support import HS
from search_e2e_support import accuracy, build_main_loss, spike_task
from trial_support import Paused, session  # noqa: F401
from test_HyperSearch_resume import EPOCHS, NoisyNet, config, scramble, trained

WARNING = ("^The trial continues from a checkpoint and its %s worker processes between epochs "
           r"\(persistent_workers=True\): the shuffle order goes on as without the pause, but what the "
           r"worker processes draw from their own random states \(in the dataset, its transforms or "
           r"worker_init_fn\) does not\.$")
KEEPS = {"training": "training loader keeps its", "validation": "validation loader keeps its",
         "both": "training and validation loaders keep their"}


class TorchNoisyNet(NoisyNet):
    """NoisyNet with input noise drawn from PyTorch's generator as well, in every batch: a
    draw too many from it changes what the trial trains."""

    def forward(self, x):
        return super().forward(x * (1.0 + 0.05 * torch.randn(x.shape)))


class NoisyItems(Dataset):
    """A dataset whose items carry noise drawn where they are loaded (in a worker)."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        x, y = self.items[i]
        return x * (0.5 + torch.rand(())), y


def build_data(dataset_path, cfg):
    """A shuffled training loader (with its own generator when `cfg["own_generator"]`) and a
    validation loader; each with two workers, kept between epochs when `cfg["persistent"]`
    names it ("both": the two)."""
    def loader(dataset, batch_size, name, generator=None):
        return DataLoader(dataset, batch_size=batch_size, shuffle=name == "training", generator=generator,
                          num_workers=2, persistent_workers=cfg["persistent"] in (name, "both"))
    train = NoisyItems(spike_task(16, 0)) if cfg["noisy_items"] else spike_task(16, 0)
    own = torch.Generator().manual_seed(7) if cfg["own_generator"] else None
    return loader(train, 4, "training", own), loader(spike_task(8, 1), 8, "validation")


HPO_STATE = {"model_builder": lambda cfg: TorchNoisyNet(hidden=8), "dataset_builder": build_data,
             "loss_builders": {"main": build_main_loss}, "metric_builders": {"acc": lambda params: accuracy},
             "optimizer_builder": None, "scheduler_builder": None, "metric": "val_loss", "mode": "min",
             "train_fn": HS.train_one_trial}


def shut_down(loader):
    """Ends the worker processes a loader keeps (they would end with the process)."""
    if getattr(loader, "_iterator", None) is not None:
        loader._iterator._shutdown_workers()


def run_trial(cfg, seed, direct):
    """Builds the trial of `cfg` anew in generator states made from `seed` and runs it: as
    the search runs it, or (`direct`) with train_one_trial given loaders never read before
    (the search reads the first training batch to check the model).  Returns whether it ran
    to its end, its context, and the warnings it gave about worker processes."""
    scramble(seed)
    contexts, loaders = [], []

    def train(ctx):
        loaders.extend((ctx.train_loader, ctx.val_loader))
        if direct:
            fresh = build_data(None, ctx.data_config)
            ctx = dataclasses.replace(ctx, train_loader=fresh[0], val_loader=fresh[1])
            loaders.extend((ctx.train_loader, ctx.val_loader))
        contexts.append(ctx)
        return HS.train_one_trial(ctx)  # the line the warning points at
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        try:
            HS._run_hpo_trial(cfg, dict(HPO_STATE, train_fn=train))
            done = True
        except Paused:
            done = False
        finally:
            for loader in loaders:
                shut_down(loader)
            gc.collect()
    return done, contexts[0], [w for w in seen if str(w.message).startswith("The trial continues from a checkpoint")]


def train_function_line():
    with open(__file__) as f:
        return next(i for i, line in enumerate(f, 1) if "the line the warning points at" in line)


def paused_and_unpaused(session, cfg, direct):
    """The trial of `cfg` run straight, and paused after epoch 2 and resumed in another process
    state; returns both final models, whether both reported the same, and the warnings of the
    straight, paused and resumed runs."""
    done, straight, straight_warnings = run_trial(cfg, 1, direct)
    assert done
    expected = [r for r, _ in session.reports]
    shutil.rmtree("checkpoints")
    session.reports.clear()
    session.pause_after = 2
    done, _, paused_warnings = run_trial(cfg, 1, direct)
    assert not done
    session.resume_from = session.reports[-1][1]
    session.pause_after = None
    done, resumed, resumed_warnings = run_trial(cfg, 12345, direct)
    assert done
    assert [r["epoch"] for r, _ in session.reports] == list(range(1, EPOCHS + 1))
    same_reports = [r for r, _ in session.reports] == expected
    return (trained(straight.model), trained(resumed.model), same_reports,
            (straight_warnings, paused_warnings, resumed_warnings))


# persistent: the loaders that keep their workers; direct: train_one_trial is handed loaders
# never read before (else, as in a search, the training loader has made its iterator)
@pytest.mark.parametrize("persistent, direct, own_generator", [
    ("both", False, False), ("both", False, True), ("both", True, False), ("both", True, True),
    ("training", True, False), ("validation", False, True), (None, True, False),
], ids=["both-search-global", "both-search-own", "both-direct-global", "both-direct-own", "training-direct-global",
        "validation-search-own", "none-direct-global"])
def test_a_resumed_trial_with_persistent_workers_ends_as_the_unpaused_one(session, persistent, direct, own_generator):
    cfg = dict(config(own_generator), **{"data.persistent": persistent, "data.noisy_items": False})
    reference, final, same_reports, (straight_warnings, paused_warnings, resumed_warnings) = \
        paused_and_unpaused(session, cfg, direct)
    assert same_reports
    assert list(final) == list(reference)
    for name, value in reference.items():
        assert torch.equal(final[name], value), name
    # a trial that does not continue from a checkpoint says nothing; one that does, once
    assert straight_warnings == paused_warnings == []
    if persistent is None:
        assert resumed_warnings == []
    else:
        [warning] = resumed_warnings
        assert warning.category is UserWarning
        assert (warning.filename, warning.lineno) == (__file__, train_function_line())
        assert re.match(WARNING % KEEPS[persistent], str(warning.message))


def test_what_the_workers_draw_does_not_go_on_and_the_resumed_trial_says_so(session):
    cfg = dict(config(False), **{"data.persistent": "both", "data.noisy_items": True})
    reference, final, _, (_, _, resumed_warnings) = paused_and_unpaused(session, cfg, False)
    [warning] = resumed_warnings
    assert re.match(WARNING % KEEPS["both"], str(warning.message))
    # the workers' noise: new seeds in the resumed process
    assert any(not torch.equal(final[name], value) for name, value in reference.items())
