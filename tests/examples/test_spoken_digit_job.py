"""The spoken-digit job of examples/spoken_digits/train.py, run as a user runs it, on a tiny
corpus (two voices, one of them held out) for two epochs: the deployability report, the
power estimate, both figures and the summary; on either chip, and with a small search."""
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest
from PIL import Image

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "examples" / "spoken_digits" / "train.py"

pytestmark = pytest.mark.skipif(shutil.which("espeak-ng") is None, reason="needs espeak-ng")

TINY = ["--accents", "en-us", "--voices", "f2", "m3", "--test-voices", "1", "--takes", "4",
        "--val-split", "0.25", "--epochs", "2", "--workers", "2"]


def run_job(out, *extra):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(ROOT / "src")] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
    return subprocess.run([sys.executable, str(SCRIPT), "--out", str(out), *TINY, *extra],
                          capture_output=True, text=True, timeout=600, env=env, cwd=str(out.parent))


@pytest.mark.parametrize("extra, chip", [([], "Z7V2"), (["--chip", "z7v1"], "Z7V1"), (["--search", "2"], "Z7V2")],
                         ids=["z7v2", "z7v1", "search"])
def test_job_on_a_tiny_corpus(tmp_path, extra, chip):
    out = tmp_path / "run"
    done = run_job(out, *extra)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    text = done.stdout

    # the deployability report of the trained network
    assert f"Detected HW family: {chip}" in text
    assert "\nOVERALL: PASS ✅" in text and "FAIL" not in text
    # the power estimate
    power = re.search(r"chip power: ([0-9.]+) nW", text)
    assert power and float(power.group(1)) > 0
    # both figures, as PNG files under the output folder
    for name in ("confusion_matrix.png", "spike_raster.png"):
        path = out / name
        assert f"{path}" in text
        with Image.open(path) as image:
            assert image.format == "PNG" and min(image.size) > 100
    accuracy = re.search(r"held-out-voice test accuracy: ([0-9.]+) %", text)
    assert accuracy

    summary = json.loads((out / "summary.json").read_text())
    assert summary["test_accuracy"] == pytest.approx(float(accuracy.group(1)) / 100, abs=1e-3)
    assert summary["deployable"] is True and summary["power_w"] > 0
    counts = summary["confusion_matrix"]
    assert len(counts) == 10 and sum(map(sum, counts)) == 10  # one held-out voice, ten digits
    assert (out / "model.pt").is_file() and (out / "corpus" / "corpus.json").is_file()
    if "--search" in extra:
        assert "best configuration: {" in text and "optim.lr" in summary["best_config"]
        assert (out / "search").is_dir()
    else:
        assert re.findall(r"^epoch +(\d)/2 ", text, re.M) == ["1", "2"]
        assert [h["epoch"] for h in summary["history"]] == [1, 2]


def test_help_explains_the_options(tmp_path):
    done = subprocess.run([sys.executable, str(SCRIPT), "--help"], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=str(ROOT / "src")))
    assert done.returncode == 0
    for option in ("--out", "--chip", "--search", "--epochs", "--seed", "--voices", "--workers"):
        assert option in done.stdout
