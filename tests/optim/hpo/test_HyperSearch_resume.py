"""Trials resumed from Ray's checkpoints end as they would have ended without the pause: the
trial state holds what the trial trains (under sign tempering, the latents of the
parametrizations) and the random states it draws from; damaged checkpoint files (cut, a record
that no longer matches its CRC-32, a random state missing) are named, a damaged best model in
the trial's folder is put back from the checkpoint's copy, and a damaged copy replaces nothing."""
import os
import random
import re
import shutil

import numpy as np
import pytest
import torch
from torch.utils.data import DataLoader

from hpo_support import HS
from saved_files_support import cut, flip_record_byte
from search_e2e_support import Net, accuracy, build_main_loss, spike_task
from trial_support import FakeCheckpoint, Paused, session  # noqa: F401

BASE = os.path.join("checkpoints", "trial_t_00001")
EPOCHS = 4


class NoisyNet(Net):
    """The end-to-end network with input noise drawn from NumPy's and Python's generators
    (its layers draw their mismatch from PyTorch's)."""

    def forward(self, x):
        noise = torch.from_numpy(np.random.uniform(0.9, 1.1, size=tuple(x.shape))).float()
        return super().forward(x * noise * (1.0 + 0.1 * random.random()))


def build_data(dataset_path, cfg):
    generator = torch.Generator().manual_seed(7) if cfg["own_generator"] else None
    return (DataLoader(spike_task(16, 0), batch_size=4, shuffle=True, generator=generator),
            DataLoader(spike_task(8, 1), batch_size=8))


HPO_STATE = {"model_builder": lambda cfg: NoisyNet(hidden=8), "dataset_builder": build_data,
             "loss_builders": {"main": build_main_loss}, "metric_builders": {"acc": lambda params: accuracy},
             "optimizer_builder": None, "scheduler_builder": None, "metric": "val_loss", "mode": "min",
             "train_fn": HS.train_one_trial}


def config(own_generator):
    return {"model.hidden": 8, "optim.name": "adam", "optim.lr": 0.03, "sched.name": "step", "sched.step_size": 1,
            "sched.gamma": 0.7, "trainer.epochs": EPOCHS, "trainer.device": "cpu", "data.dataset_path": "unused",
            "data.own_generator": own_generator, "qalix.sign_annealing.alpha_start": 0.5,
            "qalix.sign_annealing.alpha_end": 10.0, "qalix.surrogate.policy": "linear",
            "qalix.surrogate.start_value": 5.0, "qalix.surrogate.end_value": 25.0}


def scramble(seed):
    """A fresh process draws from generators in states of their own."""
    torch.manual_seed(seed)
    np.random.seed(seed)
    random.seed(seed)


def run_trial(cfg, seed, captured):
    """Builds the trial anew (in generator states made from `seed`) and runs it; keeps its
    context in `captured`.  Returns False when the trial was paused."""
    scramble(seed)
    real = HPO_STATE["train_fn"]

    def train(ctx):
        captured.append(ctx)
        return real(ctx)
    try:
        HS._run_hpo_trial(cfg, dict(HPO_STATE, train_fn=train))
        return True
    except Paused:
        return False


def trained(model):
    return {**dict(model.named_parameters()), **dict(model.named_buffers())}


@pytest.mark.parametrize("own_generator", [False, True], ids=["global-generator", "loader-generator"])
def test_a_resumed_trial_ends_as_the_unpaused_one(session, own_generator):
    cfg = config(own_generator)
    straight = []
    assert run_trial(cfg, 1, straight)
    expected = [r for r, _ in session.reports]
    shutil.rmtree("checkpoints")
    session.reports.clear()

    runs = []
    session.pause_after = 2
    assert not run_trial(cfg, 1, runs)
    session.resume_from = session.reports[-1][1]
    session.pause_after = None
    assert run_trial(cfg, 12345, runs)  # another process: other generator states, other initial weights
    assert [r["epoch"] for r, _ in session.reports] == list(range(1, EPOCHS + 1))
    final, reference = trained(runs[-1].model), trained(straight[0].model)
    assert list(final) == list(reference)
    assert any("parametrizations.weight.0.theta_m" in name for name in final)
    for name, value in reference.items():
        assert torch.equal(final[name], value), name
    state = torch.load(os.path.join(session.checkpoints()[1], "trial_state.pt"), weights_only=True)
    latents = "syn1.parametrizations.weight.0.theta_m"
    assert not torch.equal(state["model_state_dict"][latents], final[latents])  # epochs 3 and 4 did train
    assert [r for r, _ in session.reports] == expected

    # the trial state holds the latents; the best model keeps its plain constrained weights
    keys = list(state["model_state_dict"])
    assert "syn1.parametrizations.weight.0.theta_m" in keys and "syn1.parametrizations.weight.original" in keys
    assert "syn1.weight" not in keys and "l2.parametrizations.recurrent_weights.0.a" in keys
    assert set(dict(runs[0].model.named_parameters())) <= set(keys)
    best = torch.load(os.path.join(session.checkpoints()[1], "best_model.pt"), weights_only=True)
    assert "syn1.weight" in best["model_state_dict"]
    assert not any("parametrizations" in k for k in best["model_state_dict"])


def test_the_trial_state_holds_the_parameters_the_optimizer_trains(session):
    session.pause_after = 1
    runs = []
    assert not run_trial(config(False), 3, runs)
    model, optimizer = runs[0].model, runs[0].optimizer
    saved = torch.load(os.path.join(session.checkpoints()[0], "trial_state.pt"), weights_only=True)["model_state_dict"]
    # the tensors the optimizer trains, as they are, under PyTorch's own keys
    names = {id(p): n for n, p in model.named_parameters()}
    trained_names = [names[id(p)] for group in optimizer.param_groups for p in group["params"]]
    assert any(n.endswith(".0.theta_m") for n in trained_names) and any(n.endswith(".0.a") for n in trained_names)
    for name in trained_names:
        assert torch.equal(saved[name], dict(model.named_parameters())[name].detach()), name
    for name, value in model.state_dict().items():  # what the hooks leave alone is as it was
        if name in saved:
            assert torch.equal(saved[name], value), name


# ---------------------------------------------------------------------------- damaged files

def paused_checkpoint(session, after=2):
    session.pause_after = after
    runs = []
    assert not run_trial(config(False), 5, runs)
    session.pause_after = None
    return session.reports[-1][1].path


def read(path):
    with open(path, "rb") as f:
        return f.read()


def damage(path, how):
    """Empties the file, cuts it in half, or flips a byte inside a tensor record (the file
    then loads, but its record no longer matches its CRC-32)."""
    if how == "flipped":
        flip_record_byte(path)
    else:
        cut(path, 0.0 if how == "empty" else 0.5)


@pytest.mark.parametrize("how", ["empty", "truncated", "flipped"])
def test_a_damaged_trial_state_is_named(session, how):
    folder = paused_checkpoint(session)
    path = os.path.join(folder, "trial_state.pt")
    damage(path, how)
    session.resume_from = FakeCheckpoint(folder)
    with pytest.raises(RuntimeError, match="^The checkpoint file '%s' is damaged and cannot be loaded \\(\\w+(: .+)?\\): "
                       "the trial cannot continue from it.$" % re.escape(path)) as info:
        run_trial(config(False), 6, [])
    assert info.value.__cause__ is not None
    assert len(session.reports) == 2  # nothing more was reported


@pytest.mark.parametrize("entry", [("torch",), ("torch_cuda",), ("numpy",), ("numpy", "pos"), ("python",),
                                   ("loaders",), ("loaders", "train"), ("loaders", "val")],
                         ids=lambda entry: "/".join(entry))
def test_a_trial_state_without_a_random_state_is_named(session, entry):
    folder = paused_checkpoint(session)
    path = os.path.join(folder, "trial_state.pt")
    state = torch.load(path, weights_only=True)
    holder = state["rng_state"]
    for key in entry[:-1]:
        holder = holder[key]
    del holder[entry[-1]]
    torch.save(state, path)
    session.resume_from = FakeCheckpoint(folder)
    where = "its rng_state" + "".join("[%r]" % key for key in entry[:-1])
    with pytest.raises(RuntimeError) as info:
        run_trial(config(False), 6, [])
    assert str(info.value) == ("The checkpoint file '%s' is damaged and cannot be loaded (%s holds no %r): "
                               "the trial cannot continue from it." % (path, where, entry[-1]))
    assert len(session.reports) == 2


def best_model_file(session):
    state = torch.load(os.path.join(session.reports[-1][1].path, "trial_state.pt"), weights_only=True)
    return os.path.join(BASE, state["best_model_dir"], "best_model.pt")


def test_a_damaged_best_model_in_the_trial_folder_is_put_back_from_the_checkpoint(session):
    folder = paused_checkpoint(session)
    local = best_model_file(session)
    with open(os.path.join(folder, "best_model.pt"), "rb") as f:
        carried = f.read()
    with open(local, "rb") as f:
        assert f.read() == carried
    with open(local, "wb") as f:
        f.write(carried[:len(carried) // 3])
    session.resume_from = FakeCheckpoint(folder)
    assert run_trial(config(False), 6, [])
    with open(local, "rb") as f:
        assert f.read() == carried
    for _, checkpoint in session.reports[2:]:
        torch.load(os.path.join(checkpoint.path, "best_model.pt"), weights_only=True)
    assert not [n for n in os.listdir(os.path.dirname(local)) if n != "best_model.pt"]


def test_a_whole_best_model_in_the_trial_folder_is_kept(session):
    folder = paused_checkpoint(session)
    local = best_model_file(session)
    before = os.stat(local)
    session.resume_from = FakeCheckpoint(folder)
    assert run_trial(config(False), 6, [])
    after = os.stat(local)
    assert (before.st_ino, before.st_mtime_ns) == (after.st_ino, after.st_mtime_ns)


@pytest.mark.parametrize("local", ["gone", "same", "whole"])
@pytest.mark.parametrize("how", ["truncated", "flipped"])
def test_a_damaged_carried_best_model_is_named(session, local, how):
    """The checkpoint's copy damaged, and the trial folder's copy gone (resumed on another
    machine), damaged the same way, or whole: the copy is named, and a whole local copy is
    left as it is."""
    folder = paused_checkpoint(session)
    carried = os.path.join(folder, "best_model.pt")
    local_file = best_model_file(session)
    if local == "gone":
        shutil.rmtree("checkpoints")
    damage(carried, how)
    if local == "same":
        shutil.copyfile(carried, local_file)
    before = None if local == "gone" else read(local_file)
    session.resume_from = FakeCheckpoint(folder)
    with pytest.raises(RuntimeError, match="^The checkpoint file '%s' is damaged" % re.escape(carried)):
        run_trial(config(False), 6, [])
    assert len(session.reports) == 2
    if local != "gone":
        assert read(local_file) == before
