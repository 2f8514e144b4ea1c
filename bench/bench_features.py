"""Feature generation: the kit's Mirel filterbank call against the same features written
plainly with SciPy and NumPy (sosfilt per band, log(y^2 + 1) to float32, bin means), and
QalixDataGen.prepare() with one and with two pool workers.

The features are timed on one core (the process is pinned to one CPU), in paired rounds
in one run, for 1 s and 10 s recordings at 16 kHz with the 13 Mirel bands below 8 kHz.
Printed: real-time factors (seconds of audio per second of computing) of both and the
median of the per-round ratios plain time / kit time (above 1: the kit is faster).

Zero-padded recordings: as the spoken-digit job prepares them, a word (a speech-like
signal of 0.3 to 0.55 s: a voiced sound with its harmonics and some breath noise under a
syllable envelope, 16-bit scale) padded with zeros to a 0.8 s window, 10 ms bins.  The
filter states decay into subnormal numbers in the silent tail; the kit's call (subnormal
numbers flushed to zero) is timed against the same call with the flush switched off, in
paired rounds, next to a non-silent recording of the same length.  Printed: real-time
factors per core of each, and how many feature values the flush changes.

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


def spoken_word(seconds, seed):
    """A speech-like word: a voiced sound (110 to 220 Hz and its harmonics, a gliding pitch)
    with breath noise, under a syllable envelope; float32 at 16-bit scale."""
    rng = np.random.default_rng(seed)
    n = int(seconds * SR)
    t = np.arange(n) / SR
    f0 = rng.uniform(110, 220) * (1 + 0.1 * t / seconds)
    phase = 2 * np.pi * np.cumsum(f0) / SR
    voiced = sum(np.sin(k * phase + rng.uniform(0, 2 * np.pi)) / k for k in range(1, 40))
    x = voiced + 0.3 * rng.standard_normal(n)
    x *= np.sin(np.pi * np.arange(n) / n) ** 2
    return (x / np.abs(x).max() * rng.uniform(4000, 20000)).astype(np.float32)


def padded_recordings(count=16, window_s=0.8):
    out = []
    for i in range(count):
        word = spoken_word(0.3 + 0.25 * i / (count - 1), seed=i)
        out.append(D.pad_or_trim_1d(word, int(round(window_s * SR))))
    return out


def bench_padded(rounds):
    fb = D.MirelLogFilterbank(D.HW_FREQS["mirel"], sample_rate=SR, sim_time_s=0.01)
    padded = padded_recordings()
    steady = [recording(0.8, seed=i) for i in range(len(padded))]
    seconds = 0.8 * len(padded)

    def run_all(xs):
        for x in xs:
            fb(x)

    def features(flush, xs):
        D._set_flush_subnormals(flush)
        try:
            return [fb(x) for x in xs]
        finally:
            D._set_flush_subnormals(True)

    flushed, plain = features(True, padded), features(False, padded)
    changed = sum(int(np.count_nonzero(a != b)) for a, b in zip(flushed, plain))
    total = sum(a.size for a in flushed)
    times = {"padded, flush": [], "padded, no flush": [], "non-silent, flush": []}
    for _ in range(rounds):
        times["padded, flush"].append(timed(run_all, padded))
        D._set_flush_subnormals(False)
        try:
            times["padded, no flush"].append(timed(run_all, padded))
        finally:
            D._set_flush_subnormals(True)
        times["non-silent, flush"].append(timed(run_all, steady))
    for name, ts in times.items():
        t = statistics.median(ts)
        print(f"  {name:<18} {seconds / t:6.0f}x real time per core ({t * 1e3:7.2f} ms for {seconds:.1f} s)")
    ratios = [a / b for a, b in zip(times["padded, no flush"], times["padded, flush"])]
    print(f"  speed-up of the flush on padded recordings: {statistics.median(ratios):4.2f}; "
          f"feature values changed by it: {changed} of {total}")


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
    print(f"Zero-padded words (0.3-0.55 s in a 0.8 s window), 13 bands, 10 ms bins, one core (cpu {cpus[-1]}):")
    bench_padded(rounds=25)
    os.sched_setaffinity(0, set(cpus))
    print("QalixDataGen.prepare() (loading, fitting, filtering):")
    bench_prepare()


if __name__ == "__main__":
    main()
