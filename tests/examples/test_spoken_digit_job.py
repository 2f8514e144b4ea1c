"""The spoken-digit job of examples/spoken_digits/train.py, run as a user runs it, on a tiny
corpus (two espeak-ng voices, one of them held out, one flite voice for training and one
festival voice held out) for two epochs: the deployability report, the evaluation table, the
power estimate, both figures, the summary and the saved network, which classify.py reads
(tests of its own); on either chip, and with a small search.  The command-line errors that
end the job before any work, and the job's file writes under a kill."""
import json
import re
import shutil
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import torch
from PIL import Image

from spoken_digit_support import EXAMPLE, SCRIPT, TINY, env, needs_speech, run, run_job

pytestmark = needs_speech

EVAL_SETS = ["voices", "synth", "snr20", "snr10"]


def check_run(out, done, chip, search):
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    text = done.stdout

    # the deployability report of the trained network
    assert f"Detected HW family: {chip}" in text
    assert "\nOVERALL: PASS ✅" in text and "FAIL" not in text
    # the power estimate, from every held-out utterance (one of each digit here)
    power = re.search(r"chip power: ([0-9.]+) nW", text)
    assert power and float(power.group(1)) > 0
    assert "power estimate (" + chip + ", from the spikes of all 10 held-out utterances: 1 of each digit)" in text
    # both figures, as opaque PNG files under the output folder
    for name in ("confusion_matrix.png", "spike_raster.png"):
        path = out / name
        assert f"{path}" in text
        with Image.open(path) as image:
            assert image.format == "PNG" and min(image.size) > 100
            alpha = np.asarray(image.convert("RGBA"))[..., 3]
            assert alpha.min() == 255
            # dark background: the corner pixel is the job's background colour
            assert image.convert("RGB").getpixel((0, 0)) == (0x15, 0x18, 0x1d)
    raster = re.search(r"spike raster \(spoken '(\w+)', predicted '(\w+)'\)", text)
    assert raster

    # the evaluation table, printed and in the summary, with integer counts
    summary = json.loads((out / "summary.json").read_text())
    assert summary["finished"] is True
    table = summary["evaluation"]
    assert [r["set"] for r in table] == EVAL_SETS
    assert [r["recordings"] for r in table] == [10, 10, 10, 10]  # one voice (one take) of each
    for row in table:
        assert isinstance(row["correct"], int) and isinstance(row["recordings"], int)
        assert row["accuracy"] == pytest.approx(row["correct"] / row["recordings"])
        printed = re.search(rf"^  {re.escape(row['label'])} +([0-9.]+) % +(\d+)/(\d+) ", text, re.M)
        assert printed, row["label"]
        assert (int(printed.group(2)), int(printed.group(3))) == (row["correct"], row["recordings"])
    assert table[1]["label"] == "held-out synthesiser (festival)"
    assert table[1]["voices"] == {"festival-kal_diphone": {"correct": table[1]["correct"], "recordings": 10}}
    assert summary["held_out_synthesiser"] == "festival"
    final = text.strip().splitlines()[-1]
    assert final.startswith(f"held-out voices {100 * table[0]['accuracy']:.1f} %, festival")
    assert "frontend not included" in final
    if chip == "Z7V2":
        assert ("deployable under the kit's placeholder Z7V2 limits of 64 hidden / 128 output neurons "
                "(this network: 64 / 120)" in final and "nW from placeholder records" in final)

    assert summary["deployable"] is True and summary["power_w"] > 0
    assert summary["power_utterances_per_digit"] == [1] * 10
    assert summary["seed"] == 0 and summary["args"]["epochs"] == 2
    assert summary["command_line"][:2] == ["--out", str(out)]
    for package in ("torch", "numpy", "qalixsdk", "espeak-ng", "flite", "festival", "sox"):
        assert summary["versions"][package], package
    counts = summary["confusion_matrix"]
    assert len(counts) == 10 and sum(map(sum, counts)) == 10
    assert all(isinstance(c, int) for row in counts for c in row)
    assert summary["corpus"] == {"train": {"recordings": 60, "voices": 2}, "test": {"recordings": 10, "voices": 1},
                                 "synth": {"recordings": 10, "voices": 1}}
    saved = torch.load(out / "model.pt", weights_only=True)
    assert saved["config"] == {"chip": chip.lower(), "n_bands": 13, "hidden": 64, "per_class": 12,
                               "floor": summary["args"]["floor"], "span": summary["args"]["span"]}
    assert (out / "corpus" / "corpus.json").is_file()
    if search:
        assert "best configuration: {" in text and "optim.lr" in summary["best_config"]
        assert (out / "search").is_dir()
        # the exported weights are those of a trial's best checkpoint, as trained, not
        # rebuilt and rescaled to the full weight range
        weights = {k: v for k, v in saved["state_dict"].items() if k.endswith(("weight", "recurrent_weights"))}
        assert weights
        trials = [torch.load(f, weights_only=True)["model_state_dict"]
                  for f in (out / "search").rglob("best_model.pt")]
        assert any(all(torch.equal(w, t[k]) for k, w in weights.items()) for t in trials)
    else:
        assert re.findall(r"^epoch +(\d)/2 ", text, re.M) == ["1", "2"]
        assert [h["epoch"] for h in summary["history"]] == [1, 2]
        best = max(summary["history"], key=lambda h: h["val_acc"])
        assert summary["best_epoch"] == best["epoch"]
        assert f"kept the weights of epoch {best['epoch']} " in text
    # one progress bar per stage, none left behind, and no warning (the search's runtime
    # keeps its own log)
    if not search:
        assert "warn" not in done.stderr.lower()
    stages = ("Speaking digits", "Features") + (() if search else ("Training",))
    assert bars_left_behind(done.stderr, stages) == []


def bars_left_behind(stderr, names):
    """The progress bars whose last state was not blanked out when they closed."""
    segments = [s for s in re.split(r"[\r\n]", stderr) if s]
    left = []
    for name in names:
        last = max((i for i, s in enumerate(segments) if s.startswith(name + ":")), default=None)
        assert last is not None, f"no progress bar {name!r}"
        if last + 1 >= len(segments) or segments[last + 1].strip():
            left.append(name)
    return left


def test_job_on_a_tiny_corpus(z7v2_run):
    check_run(*z7v2_run, "Z7V2", search=False)


@pytest.mark.parametrize("extra, chip", [(["--chip", "z7v1"], "Z7V1"), (["--search", "2"], "Z7V2")],
                         ids=["z7v1", "search"])
def test_job_variants_on_a_tiny_corpus(tmp_path, extra, chip):
    out = tmp_path / "run"
    # the search starts a Ray runtime of its own even where another program's cluster is
    # announced (here one that is not there)
    env_extra = {"RAY_ADDRESS": "127.0.0.1:9"} if "--search" in extra else None
    check_run(out, run_job(out, *extra, env_extra=env_extra), chip, search="--search" in extra)


def test_a_second_run_reuses_the_corpus_and_the_features(z7v2_run, tmp_path):
    out, _ = z7v2_run
    copy = tmp_path / "run"
    shutil.copytree(out, copy)
    stamps = {p: p.stat().st_mtime_ns for p in (copy / "corpus").rglob("*.wav")}
    features = sorted(p.name for p in (copy / "features").iterdir())
    assert len(features) == 5  # the augmented training set and the four evaluation sets
    done = run_job(copy, "--epochs", "1")
    assert done.returncode == 0, done.stderr[-3000:]
    assert "Speaking digits" not in done.stderr and "Features" not in done.stderr
    assert {p: p.stat().st_mtime_ns for p in (copy / "corpus").rglob("*.wav")} == stamps
    assert sorted(p.name for p in (copy / "features").iterdir()) == features


@pytest.mark.parametrize("args, message", [
    (["--epochs", "0"], "argument --epochs: must be at least 1, got 0"),
    (["--takes", "0"], "argument --takes: must be at least 1, got 0"),
    (["--flite-takes", "-1"], "argument --flite-takes: must be 0 or more, got -1"),
    (["--noise-share", "1.5"], "argument --noise-share: must be between 0 and 1, got 1.5"),
    (["--snr-range", "30", "5"], "argument --snr-range: LOW 30 is above HIGH 5"),
    (["--span", "-2"], "argument --span: must be 0 or more, got -2"),
])
def test_bad_numbers_fail_early(tmp_path, args, message):
    done = run(SCRIPT, "--out", str(tmp_path / "run"), *args, cwd=tmp_path, timeout=120)
    assert done.returncode == 2 and message in done.stderr
    assert not (tmp_path / "run").exists()


def test_an_out_folder_that_cannot_be_written_fails_before_any_work(tmp_path):
    (tmp_path / "file").write_text("")
    done = run(SCRIPT, "--out", str(tmp_path / "file" / "run"), *TINY, cwd=tmp_path, timeout=120)
    assert done.returncode == 2, done.stderr
    assert f"--out {tmp_path / 'file' / 'run'}: cannot write there (Not a directory)" in done.stderr
    assert done.stdout == ""


def test_a_seed_other_than_the_finished_corpus_fails_and_says_what_to_do(z7v2_run):
    out, _ = z7v2_run
    stamp = (out / "summary.json").stat().st_mtime_ns
    done = run_job(out, "--seed", "3")
    assert done.returncode == 2 and done.stdout == ""
    assert (f"--seed 3 differs from the seed 0 of the finished corpus in {out / 'corpus'}: run with --seed 0 "
            f"to reuse it, or give another --out") in done.stderr
    done = run_job(out, "--takes", "3")
    assert done.returncode == 2
    assert f"the corpus in {out / 'corpus'} was made with other settings (takes)" in done.stderr
    assert (out / "summary.json").stat().st_mtime_ns == stamp


def test_help_explains_the_options(tmp_path):
    done = run(SCRIPT, "--help", cwd=tmp_path, timeout=120)
    assert done.returncode == 0
    for option in ("--out", "--chip", "--search", "--epochs", "--seed", "--voices", "--workers",
                   "--flite-takes", "--synth-voices"):
        assert option in done.stdout


# ----------------------------------------------------------------- writes under a kill

WRITER = textwrap.dedent("""
    import sys, time
    sys.path.insert(0, {example!r})
    import torch
    from train import build_model, save_network, write_json

    class Stall:
        # reached while the file is being written: says so, then waits for the kill
        def __reduce__(self):
            print("writing", flush=True)
            time.sleep(60)
            return (int, (0,))

        def __str__(self):
            self.__reduce__()
            return "0"

    kind, path = sys.argv[1], sys.argv[2]
    if kind == "model":
        net = build_model({{"chip": "z7v2"}})
        save_network(net, {{"chip": "z7v2", "stall": Stall()}}, path)
    else:
        write_json(path, {{"a": list(range(100000)), "stall": Stall()}})
""")


@pytest.mark.parametrize("kind, name", [("model", "model.pt"), ("summary", "summary.json")])
def test_a_killed_write_leaves_the_previous_file_intact(tmp_path, kind, name):
    sys.path.insert(0, str(EXAMPLE))
    try:
        from train import build_model, load_network, save_network, write_json
    finally:
        sys.path.remove(str(EXAMPLE))
    target = tmp_path / name
    if kind == "model":
        torch.manual_seed(1)
        before = build_model({"chip": "z7v2"})
        save_network(before, {"chip": "z7v2"}, target)
    else:
        write_json(target, {"previous": [1, 2, 3]})
    original = target.read_bytes()

    script = tmp_path / "writer.py"
    script.write_text(WRITER.format(example=str(EXAMPLE)))
    child = subprocess.Popen([sys.executable, str(script), kind, str(target)], stdout=subprocess.PIPE,
                             text=True, env=env())
    try:
        assert child.stdout.readline().strip() == "writing"
        # mid-write: the new content goes to a temporary file beside the target
        assert [p for p in tmp_path.iterdir() if p.name not in (name, "writer.py")]
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=60)
    assert child.returncode == -signal.SIGKILL
    assert target.read_bytes() == original
    if kind == "model":
        net, cfg = load_network(target)
        assert cfg == {"chip": "z7v2"}
        for (k, a), b in zip(net.state_dict().items(), before.state_dict().values()):
            assert torch.equal(a, b), k
    else:
        assert json.loads(target.read_text()) == {"previous": [1, 2, 3]}
    # the next write of the file removes what the killed writer left beside it
    if kind == "model":
        save_network(before, {"chip": "z7v2"}, target)
    else:
        write_json(target, {"next": True})
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([name, "writer.py"])
