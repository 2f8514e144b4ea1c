"""The search's dataset-size probe over a generated tree of small files.

Builds 200 directories of 100 small files each (20,000 files, 1 to 64 bytes) in a
temporary folder and times, in paired rounds in one run:
  probe   HyperSearch._estimate_dataset_size_bytes(root, {}) (the memory guard's call),
  os.walk the same sum written in Python: os.walk and os.path.getsize of every file.
Both read metadata only.  Prints the median times and the median of the per-round ratios
os.walk / probe (above 1: the probe is faster), and checks that both give the same total.
The file system's metadata is warm after the first round, as it is for a guard that runs
just after the dataset was written or read.
"""
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "optim" / "hpo"))
from hpo_support import HS  # noqa: E402

DIRS, FILES, ROUNDS = 200, 100, 15


def make_tree(root):
    total = 0
    for d in range(DIRS):
        sub = os.path.join(root, f"class_{d:03d}")
        os.mkdir(sub)
        for f in range(FILES):
            size = 1 + (d * FILES + f) % 64
            with open(os.path.join(sub, f"clip_{f:03d}.wav"), "wb") as fh:
                fh.write(b"\0" * size)
            total += size
    return total


def python_walk(root):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(root) for f in files)


def main():
    search = HS.HyperSearch(dict, tuple, len)
    with tempfile.TemporaryDirectory() as root:
        expected = make_tree(root)
        assert search._estimate_dataset_size_bytes(root, {}) == python_walk(root) == expected
        probe_t, walk_t, ratios = [], [], []
        for _ in range(ROUNDS):
            t0 = time.perf_counter()
            search._estimate_dataset_size_bytes(root, {})
            t1 = time.perf_counter()
            python_walk(root)
            t2 = time.perf_counter()
            probe_t.append(t1 - t0)
            walk_t.append(t2 - t1)
            ratios.append((t2 - t1) / (t1 - t0))
    print(f"{DIRS * FILES} files in {DIRS} directories, {expected} bytes, {ROUNDS} rounds")
    print(f"probe   median {statistics.median(probe_t) * 1e3:8.2f} ms")
    print(f"os.walk median {statistics.median(walk_t) * 1e3:8.2f} ms")
    print(f"ratio os.walk / probe: median {statistics.median(ratios):.2f}")


if __name__ == "__main__":
    main()
