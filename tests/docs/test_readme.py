"""The README's code runs as written.

Every fenced block of README.md is labelled: ```python blocks are run (by readme_runner.py,
in a fresh interpreter), in the order they appear and in one namespace, in a folder holding
a small corpus of recordings (``corpus/train``: ten classes of short tones in noise);
```text and ```console blocks (sample output, shell commands) are not.  A traceback points
at the README's own lines.
"""
import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest
import soundfile as sf

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
README = os.path.join(ROOT, "README.md")
HERE = os.path.dirname(os.path.abspath(__file__))

FENCE = re.compile(r"^```(.*)$")
LANGUAGES = {"python", "text", "console"}
CLASSES = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"]


def fenced_blocks(text):
    """[(language, first line number of the code, code)] of every fenced block."""
    blocks, current = [], None
    for number, line in enumerate(text.splitlines(), 1):
        m = FENCE.match(line)
        if current is None and m:
            current = (m.group(1).strip(), number + 1, [])
        elif current is not None and line.startswith("```"):
            blocks.append((current[0], current[1], "\n".join(current[2])))
            current = None
        elif current is not None:
            current[2].append(line)
    assert current is None, f"README.md: the block opened at line {current[1] - 1} is not closed"
    return blocks


def readme_blocks(path=README):
    with open(path, encoding="utf-8") as fh:
        return fenced_blocks(fh.read())


def test_fenced_blocks_are_read_with_their_lines():
    text = "a\n```python\nx = 1\ny = 2\n```\n```text\nout\n```\n"
    assert fenced_blocks(text) == [("python", 3, "x = 1\ny = 2"), ("text", 7, "out")]


def test_every_block_is_labelled():
    blocks = readme_blocks()
    assert [b for b in blocks if b[0] not in LANGUAGES] == []
    assert sum(b[0] == "python" for b in blocks) >= 5


def make_corpus(root, per_class=10, sample_rate=16000, seconds=0.8):
    """One folder of 16-bit recordings per class: a tone of the class's own pitch that
    starts at a random time, in noise."""
    rng = np.random.default_rng(0)
    t = np.arange(int(sample_rate * seconds)) / sample_rate
    for k, name in enumerate(CLASSES):
        folder = os.path.join(root, "corpus", "train", name)
        os.makedirs(folder)
        for i in range(per_class):
            start = rng.uniform(0.0, 0.3)
            tone = np.sin(2 * np.pi * (250.0 * 1.35 ** k) * t) * (t >= start) * (t < start + 0.4)
            y = 0.5 * tone + 0.05 * rng.standard_normal(t.size)
            sf.write(os.path.join(folder, f"{name}_{i}.wav"), y.astype(np.float32), sample_rate,
                     subtype="PCM_16")


@pytest.mark.slow
def test_readme_code_runs(tmp_path):
    """In a fresh interpreter, as a user runs it: nothing the blocks change in the process
    (runtimes, loggers, thread settings) reaches the other tests."""
    make_corpus(str(tmp_path))
    src = os.path.join(ROOT, "src")
    out = subprocess.run([sys.executable, os.path.join(HERE, "readme_runner.py"), README, src],
                         cwd=tmp_path, capture_output=True, text=True, timeout=900,
                         env=dict(os.environ, PYTHONPATH=src))
    assert out.returncode == 0, out.stderr[-5000:]
    summary = json.loads(out.stdout.strip().splitlines()[-1])
    # what the blocks said they would leave behind
    for png in ("cm.png", "raster.png"):
        with open(tmp_path / png, "rb") as fh:
            assert fh.read(8) == b"\x89PNG\r\n\x1a\n"
    assert isinstance(summary["deployable"], bool)
    assert summary["watts"] > 0.0
    assert (summary["trials"], summary["errors"]) == (2, [])
