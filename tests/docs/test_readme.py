"""The README's code runs as written.

Every fenced block of README.md is labelled: ```python blocks are run here, in the order
they appear and in one namespace, in a folder holding a small corpus of recordings
(``corpus/train``: ten classes of short tones in noise); ```text and ```console blocks
(sample output, shell commands) are not.  A traceback points at the README's own lines.
"""
import os
import re

import numpy as np
import pytest
import soundfile as sf
import torch

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
README = os.path.join(ROOT, "README.md")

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


def readme_blocks():
    with open(README, encoding="utf-8") as fh:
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


@pytest.fixture
def own_ray_runtime(tmp_path_factory):
    """A local Ray runtime of this test's own (2 CPUs, workers importing the kit from this
    checkout), shut down when the test ends, so that the search of the README leaves
    nothing behind in the runtime that the search tests share; the shared one is used
    when it is already running."""
    ray = pytest.importorskip("ray")
    if ray.is_initialized():
        yield ray
        return
    src = os.path.join(ROOT, "src")
    paths = [src] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    ray.init(num_cpus=2, include_dashboard=False, object_store_memory=80 * 1024 * 1024,
             log_to_driver=False, _temp_dir=str(tmp_path_factory.mktemp("ray")),
             runtime_env={"env_vars": {"PYTHONPATH": os.pathsep.join(dict.fromkeys(paths))}})
    try:
        yield ray
    finally:
        ray.shutdown()


@pytest.mark.slow
def test_readme_code_runs(tmp_path, monkeypatch, own_ray_runtime):
    make_corpus(str(tmp_path))
    monkeypatch.chdir(tmp_path)
    # one intra-op thread: on a shared machine, thread pools of the machine's width stall
    # the many small tensor operations of step-by-step networks
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        namespace = {"__name__": "readme"}
        for language, first_line, code in readme_blocks():
            if language != "python":
                continue
            # padded so that the code object's line numbers are the README's
            exec(compile("\n" * (first_line - 1) + code, README, "exec"), namespace)
    finally:
        torch.set_num_threads(threads)
    # what the blocks said they would leave behind
    for png in ("cm.png", "raster.png"):
        with open(tmp_path / png, "rb") as fh:
            assert fh.read(8) == b"\x89PNG\r\n\x1a\n"
    assert isinstance(namespace["deployable"], bool)
    assert namespace["watts"] > 0.0
    assert not namespace["results"].errors
    assert len(namespace["results"]) == 2
