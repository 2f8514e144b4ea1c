"""Whole searches on a real Ray runtime: a two-layer Z7v2 network trained with the composite
loss, a metric, the surrogate ramp and sign tempering by the kit's standard training
function; a HyperBand search whose paused trials resume from their checkpoints; and the same
search on a two-node cluster."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest
import ray
import torch
from ray import cloudpickle, tune

from hpo_support import HS
from qalixsdk.optim.sign_scheduler.SignTempering import SignTempering
import search_e2e_support as e2e

cloudpickle.register_pickle_by_value(e2e)

SIGN_KEYS = ["sign_topology/syn1/weight_coherence_pct", "sign_topology/syn2/weight_coherence_pct",
             "sign_topology/l2/recurrent_weights_coherence_pct"]


@pytest.fixture
def dirs(tmp_path):
    paths = {name: tmp_path / name for name in ("data", "notes", "results")}
    for path in paths.values():
        path.mkdir()
    return {name: str(path) for name, path in paths.items()}


def test_search_with_the_standard_loop(ray_runtime, dirs):
    search = e2e.make_search(HS, tune, dirs["results"], dirs["notes"], "standard_loop")
    search.set_tune_scheduler_config("fifo")
    results = search.run(dirs["data"])
    assert results.errors == [] and len(results) == 2
    for result in results:
        frame = result.metrics_dataframe
        assert list(frame["epoch"]) == [1, 2]
        assert list(frame["sign_alpha"]) == [10.0, 10.0]  # tempering over 2 epochs, from epoch 1
        assert list(frame["surrogate_value"]) == [25.0, 25.0]  # a ramp of one step (2 epochs - 1)
        for key in SIGN_KEYS + ["train/population/total", "val_acc", "val/layer1/rate", "best_selected_metric"]:
            assert frame[key].notna().all(), key
        assert ((frame[SIGN_KEYS] >= 50) & (frame[SIGN_KEYS] <= 100)).all().all()

    best = search.best_result()
    assert search.best_config() == best.config and best.config["trainer.device"] == "cpu"
    with best.checkpoint.as_directory() as directory:
        saved = torch.load(os.path.join(directory, "best_model.pt"), weights_only=True)
    assert saved["epoch"] in (1, 2) and saved["config"]["optim.lr"] == best.config["optim.lr"]
    assert saved["best_selected_metric"] == best.metrics["best_selected_metric"]
    # the tempered network saved plain constrained weights; a network rebuilt as the trial
    # built it, at the saved sharpness, takes them back
    net = e2e.build_model({"hidden": 8})
    tempering = SignTempering(net, total_epochs=2)
    SignTempering.set_alpha_all(net, saved["sign_annealer_state"]["current_alpha"])
    net.load_state_dict(saved["model_state_dict"])
    restored = net.state_dict()
    assert list(restored) == list(saved["model_state_dict"])
    for key, value in saved["model_state_dict"].items():
        # within the margin of the latent state rebuilt from a weight at its ceiling
        assert torch.allclose(restored[key], value, atol=2e-4), key
    assert tempering.total_epochs == 2


def checkpoint_files(result):
    """The files of every checkpoint Ray kept for a trial, loaded with weights_only=True, by
    the epoch they were reported in."""
    out = {}
    for checkpoint, metrics in result.best_checkpoints:
        with checkpoint.as_directory() as directory:
            out[metrics["epoch"]] = {name: torch.load(os.path.join(directory, name), weights_only=True)
                                     for name in sorted(os.listdir(directory))}
    return out


@pytest.mark.parametrize("lr, workers", [
    pytest.param(None, 0, id="choice"),
    pytest.param(tune.grid_search(np.array([0.01, 0.03])), 0, id="numpy-grid"),  # NumPy scalars in the config
    pytest.param(None, 2, id="persistent-workers"),
])
def test_hyperband_resumes_paused_trials(ray_runtime, dirs, lr, workers):
    # max_t 4, reduction factor 2: the second bracket holds trials 4 to 6 with a first rung at
    # epoch 2; with two slots, two of them pause there and at least one goes on later.  The
    # trials run under sign tempering and with a shuffled training loader, each from a seed
    # of its configuration; with `workers`, the loaders keep that many worker processes
    search = e2e.make_search(HS, tune, dirs["results"], dirs["notes"], "hyperband", epochs=4, samples=6 if lr is None else 3,
                             lr=lr, seed=tune.randint(0, 10 ** 6), workers=workers)
    search.set_tune_scheduler_config({"name": "hyperband", "reduction_factor": 2})
    results = search.run(dirs["data"])
    assert results.errors == [] and len(results) == 6
    notes = e2e.notes(dirs["notes"])
    assert any(run["resumed_from"] is not None for runs in notes.values() for run in runs[1:])
    assert max(result.metrics["epoch"] for result in results) == 4
    compared = []
    for result in results:
        frame = result.metrics_dataframe
        epochs = [int(e) for e in frame["epoch"]]
        last = epochs[-1]
        runs = notes[result.metrics["trial_id"]]
        assert runs[0]["resumed_from"] is None
        resumed = [run["resumed_from"] for run in runs[1:]]
        assert all(resumed) and resumed == sorted(set(resumed)) and all(r < last for r in resumed)
        # every epoch once, in order, across the pauses; Ray's iteration count is the epoch.
        # Ray's result log of a trial is copied back from its storage when the trial starts
        # again, and a copy taken before the last rows were written there loses them (seen on
        # a loaded machine: [3, 4] after a resume from epoch 2); so a gap in the log may only
        # end right after an epoch the trial was resumed from.
        assert epochs == sorted(set(epochs))
        for before, after in zip([0] + epochs, epochs):
            assert after == before + 1 or after - 1 in resumed, (epochs, resumed)
        assert list(frame["training_iteration"]) == epochs
        if lr is not None:  # the trial's configuration does hold a NumPy scalar
            assert type(result.config["optim.lr"]) is np.float64
        # a checkpoint per reported epoch: the trial's state, and the best model so far.  Every
        # epoch a later run resumed from is among them; the last epoch's may be missing when
        # the scheduler stops the trial as that epoch is reported (seen on a loaded machine)
        kept = checkpoint_files(result)
        assert set(resumed) <= set(kept) and set(range(1, last)) <= set(kept) <= set(range(1, last + 1))
        for epoch, files in kept.items():
            state = files["trial_state.pt"]
            assert state["epoch"] == epoch and state["best_epoch"] <= epoch
            assert files["best_model.pt"]["epoch"] == state["best_epoch"]
            assert type(files["best_model.pt"]["config"]["optim.lr"]) is float
            assert files["best_model.pt"]["config"]["optim.lr"] == result.config["optim.lr"]
        # the trial's folder: one directory per improving epoch, each with best_model.pt
        # alone, equal to the best model the checkpoints carried; no temporaries
        trial_dir = os.path.join(runs[-1]["cwd"], runs[-1]["checkpoint_dir"])
        best_epochs = sorted({files["trial_state.pt"]["best_epoch"] for files in kept.values()})
        assert sorted(os.listdir(trial_dir)) == sorted("epoch_%d" % e for e in best_epochs)
        for e in best_epochs:
            assert os.listdir(os.path.join(trial_dir, "epoch_%d" % e)) == ["best_model.pt"]
            saved = torch.load(os.path.join(trial_dir, "epoch_%d" % e, "best_model.pt"), weights_only=True)
            assert saved["epoch"] == e and saved["best_selected_metric"] == kept[e]["trial_state.pt"]["best_selected_metric"]
        after = [e for e in kept if resumed and e > resumed[0]]
        if after:
            compared.append((result.metrics["trial_id"], result.config, kept, after))
    # a resumed trial's weights after every epoch it trained after a resume, to the last one
    # kept, are those of the same configuration run without a pause (in Ray workers set up as
    # the trials' are), bit for bit: the trial state holds the latents of the tempered weights
    # and the random states
    assert compared
    unpaused_runs = ray.get([ray.remote(num_cpus=1)(e2e.unpaused_trial_states).remote(
        config, os.path.join(os.path.dirname(dirs["notes"]), "unpaused", trial_id))
        for trial_id, config, _, _ in compared])
    latents = "syn1.parametrizations.weight.0.theta_m"
    for (trial_id, _, kept, after), unpaused in zip(compared, unpaused_runs):
        assert sorted(unpaused) == [1, 2, 3, 4]
        assert not torch.equal(unpaused[1][latents], unpaused[4][latents])  # the trial does learn
        for e in after:
            state = kept[e]["trial_state.pt"]["model_state_dict"]
            assert latents in state and "syn1.weight" not in state
            assert list(state) == list(unpaused[e])
            for key, value in unpaused[e].items():
                assert torch.equal(state[key], value), (trial_id, e, key)


def test_a_failed_trial_never_leaves_the_search_waiting(ray_runtime, dirs):
    """HyperBand's first bracket (max_t 4, reduction factor 2) holds three trials that run to
    epoch 4 and pause there until all three have; the third fails once the first two wait.
    The scheduler would keep them paused for ever; the search ends and reports the failure."""
    search = e2e.make_search(HS, tune, dirs["results"], dirs["notes"], "stalled", epochs=4, samples=1)
    search.bind_data_param("fail_after", tune.grid_search([None, None, 6.0]))
    search.set_tune_scheduler_config({"name": "hyperband", "reduction_factor": 2})
    with pytest.warns(UserWarning) as record:
        results = search.run(dirs["data"])
    messages = [str(w.message) for w in record if w.filename == __file__]
    assert messages == ["1 of 3 trials failed; the first error: RayTaskError(RuntimeError): " +
                        messages[0].split("RayTaskError(RuntimeError): ", 1)[1],
                        "The trial scheduler kept 2 paused trials waiting with no trial left to run; the search "
                        "stopped them."]
    assert "planned failure" in messages[0] and "\x1b" not in messages[0]
    assert len(results) == 3 and len(results.errors) == 1
    finished = [r for r in results if r.error is None]
    assert [list(r.metrics_dataframe["epoch"]) for r in finished] == [[1, 2, 3, 4]] * 2


def test_search_on_two_nodes(tmp_path):
    """The same search on a cluster of two nodes made with Ray's cluster utilities, in a
    process of its own (the session's local runtime stays untouched)."""
    here = os.path.dirname(os.path.abspath(__file__))
    src = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(here))), "src")
    code = ("import json, sys; sys.path.insert(0, %r)\n"
            "import search_e2e_support as e2e\n"
            "print('RESULT ' + json.dumps(e2e.run_on_two_nodes(%r, %r)))\n" % (here, str(tmp_path), src))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([src, os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600, env=env,
                          cwd=str(tmp_path))
    lines = [line for line in done.stdout.splitlines() if line.startswith("RESULT ")]
    assert done.returncode == 0 and lines, done.stderr[-3000:]
    out = json.loads(lines[-1][len("RESULT "):])
    assert out["errors"] == [] and out["epochs"] == [[1, 2], [1, 2]]
    assert len(out["nodes"]) == 2 and out["trial_nodes"] == out["nodes"]  # trials ran on both nodes
