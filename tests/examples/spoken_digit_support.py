"""What the spoken-digit tests share: the example's paths, the tiny job's settings, and
running the example's scripts as a user runs them."""
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "spoken_digits"
SCRIPT = EXAMPLE / "train.py"
CLASSIFY = EXAMPLE / "classify.py"

needs_speech = pytest.mark.skipif(any(shutil.which(p) is None for p in ("espeak-ng", "flite", "festival", "sox")),
                                  reason="needs espeak-ng, flite, festival and sox")

# a tiny corpus (two espeak-ng voices, one of them held out, one flite voice for training and
# one festival voice held out), trained for two epochs
TINY = ["--accents", "en-us", "--voices", "f2", "m3", "--test-voices", "1", "--takes", "4",
        "--flite-voices", "slt", "--flite-takes", "2", "--synth-voices", "kal_diphone", "--synth-takes", "1",
        "--val-split", "0.25", "--epochs", "2", "--workers", "2"]


def env(**extra):
    return dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(ROOT / "src")] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]), **extra)


def run(script, *args, cwd, timeout=600, env_extra=None, **kwargs):
    return subprocess.run([sys.executable, str(script), *args], capture_output=True, text=True,
                          timeout=timeout, env=env(**(env_extra or {})), cwd=str(cwd), **kwargs)


def run_job(out, *extra, env_extra=None):
    return run(SCRIPT, "--out", str(out), *TINY, *extra, cwd=out.parent, env_extra=env_extra)
