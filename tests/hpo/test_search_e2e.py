"""Whole searches on a real Ray runtime: a two-layer Z7v2 network trained with the composite
loss, a metric, the surrogate ramp and sign tempering by the kit's standard training
function; a HyperBand search whose paused trials resume from their checkpoints; and the same
search on a two-node cluster."""
import json
import os
import subprocess
import sys

import pytest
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


def runs_follow_their_checkpoints(epochs, runs):
    """The reported epochs split into one consecutive stretch per run of the trial, each
    starting right after the epoch of the checkpoint that run resumed from."""
    stretches = [[epochs[0]]]
    for previous, epoch in zip(epochs, epochs[1:]):
        if epoch == previous + 1:
            stretches[-1].append(epoch)
        else:
            stretches.append([epoch])
    return len(stretches) == len(runs) and all(
        stretch[0] == (run["resumed_from"] or 0) + 1 for stretch, run in zip(stretches, runs))


def test_hyperband_resumes_paused_trials(ray_runtime, dirs):
    # max_t 4, reduction factor 2: the second bracket holds trials 4 to 6 with a first rung at
    # epoch 2; with two slots, two of them pause there and at least one goes on later
    search = e2e.make_search(HS, tune, dirs["results"], dirs["notes"], "hyperband", epochs=4, samples=6)
    search.set_tune_scheduler_config({"name": "hyperband", "reduction_factor": 2})
    results = search.run(dirs["data"])
    assert results.errors == []
    notes = e2e.notes(dirs["notes"])
    assert any(run["resumed_from"] is not None for runs in notes.values() for run in runs[1:])
    for result in results:
        runs = notes[result.metrics["trial_id"]]
        assert runs[0]["resumed_from"] is None and all(r["resumed_from"] for r in runs[1:])
        assert runs_follow_their_checkpoints(list(result.metrics_dataframe["epoch"]), runs)
        # every checkpoint Ray kept is byte for byte the file the trial wrote: nothing that
        # was handed to Ray was written again
        trial_dir = os.path.join(runs[-1]["cwd"], runs[-1]["checkpoint_dir"])
        written = []
        for root, _, files in os.walk(trial_dir):
            if "best_model.pt" in files:
                with open(os.path.join(root, "best_model.pt"), "rb") as f:
                    written.append(f.read())
        kept = []
        for checkpoint, _ in result.best_checkpoints:
            with checkpoint.as_directory() as directory, open(os.path.join(directory, "best_model.pt"), "rb") as f:
                kept.append(f.read())
        assert sorted(kept) == sorted(written) and kept


def test_search_on_two_nodes(tmp_path):
    """The same search on a cluster of two nodes made with Ray's cluster utilities, in a
    process of its own (the session's local runtime stays untouched)."""
    here = os.path.dirname(os.path.abspath(__file__))
    src = os.path.join(os.path.dirname(os.path.dirname(here)), "src")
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
