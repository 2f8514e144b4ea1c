"""Feature generation: the kit's Mirel filterbank call against the same features written
plainly with SciPy and NumPy (sosfilt per band, log(y^2 + 1) to float32, bin means), and
QalixDataGen.prepare() with one and with two pool workers.

The features are timed on one core (the process is pinned to one CPU), in paired rounds
in one run, for 1 s and 10 s recordings at 16 kHz with the 13 Mirel bands below 8 kHz.
Printed: real-time factors (seconds of audio per second of computing) of both and the
median of the per-round ratios plain time / kit time (above 1: the kit is faster).
prepare() runs on a generated folder of recordings, both pool sizes side by side.
"""
import logging
import os

os.environ["TQDM_DISABLE"] = "1"  # progress bars off (read when tqdm is imported)

import statistics  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402
import soundfile as sf  # noqa: E402

from qalixsdk.data import QalixDatagen as D  # noqa: E402

# The plain side is the reference formulation of the feature tests.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "data"))
from datagen_support import reference_features as plain_features  # noqa: E402

SR = 16000


def recording(seconds, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * SR)) / SR
    x = 0.4 * np.sin(2 * np.pi * 440 * t) + 0.1 * rng.standard_normal(t.size)
    return (x * 32768).astype(np.float32)


def timed(fn, *args):
    start = time.perf_counter()
    fn(*args)
    return time.perf_counter() - start


def bench_call(seconds, rounds):
    fb = D.MirelLogFilterbank(D.HW_FREQS["mirel"], sample_rate=SR)
    x = recording(seconds)
    np.testing.assert_array_max_ulp(fb(x), plain_features(fb, x), maxulp=2)
    kit, plain, ratios = [], [], []
    for _ in range(rounds):
        k = timed(fb, x)
        p = timed(plain_features, fb, x)
        kit.append(k)
        plain.append(p)
        ratios.append(p / k)
    k, p = statistics.median(kit), statistics.median(plain)
    print(f"  {seconds:>4} s recording: kit {seconds / k:8.0f}x real time ({k * 1e3:7.2f} ms)   "
          f"plain {seconds / p:6.0f}x real time ({p * 1e3:7.2f} ms)   ratio {statistics.median(ratios):5.1f}")


def write_folder(root, classes=3, per_class=64, seconds=2.0):
    for c in range(classes):
        os.makedirs(os.path.join(root, f"class{c}"))
        for i in range(per_class):
            x = recording(seconds, seed=100 * c + i) / 32768
            sf.write(os.path.join(root, f"class{c}", f"rec{i:03d}.wav"), x, SR, subtype="PCM_16")


def bench_prepare(rounds=3):
    logging.getLogger().setLevel(logging.ERROR)
    with tempfile.TemporaryDirectory() as root:
        write_folder(root)
        times = {1: [], 2: []}
        for _ in range(rounds):
            for workers in (1, 2):
                cfg = D.QalixDataloaderConfig(32, 0.1, 0.1, True, preprocess_num_workers=workers)
                gen = D.QalixDataGen(root, SR, 1.0, 0.001, cfg)
                times[workers].append(timed(gen.prepare))
    t1, t2 = statistics.median(times[1]), statistics.median(times[2])
    print(f"  192 recordings of 2 s (3 classes): 1 worker {t1:6.2f} s   2 workers {t2:6.2f} s   "
          f"speed-up {t1 / t2:4.2f}")


def main():
    cpus = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {cpus[-1]})
    print(f"Mirel features, 13 bands, 1 ms bins, one core (cpu {cpus[-1]}):")
    bench_call(1, rounds=40)
    bench_call(10, rounds=8)
    os.sched_setaffinity(0, set(cpus))
    print("QalixDataGen.prepare() (loading, fitting, filtering):")
    bench_prepare()


if __name__ == "__main__":
    main()
