"""Make a spoken-digit corpus with espeak-ng.

The ten digits, "zero" to "nine", are spoken by many synthetic voices (an English accent
combined with one of espeak-ng's voice variants), each at its own speed and pitch, and
written as 16-bit WAV files in the classification layout the kit's data generator reads:

    <root>/train/<digit>/<accent>_<variant>_t<take>_s<speed>_p<pitch>.wav
    <root>/test/<digit>/...

with one class folder per digit, named "0" to "9".  The test set is spoken by voice
variants that training never hears (in any accent), so its accuracy measures how a network
copes with new speakers.

One espeak-ng call speaks all ten digits of a take with long pauses between them; the
words are cut apart at the pauses (voices whose echo fills the pauses are spoken word by
word instead).  Takes are synthesised in parallel, and the corpus is the same on every run
for the same settings: speeds and pitches are drawn from generators seeded by the voice
and take.  A finished corpus is recognised by its manifest (corpus.json) and not made
again; an interrupted run resumes where it stopped.

    python examples/spoken_digits/corpus.py data/digits [--takes 2] [--test-variants 0.2]

With the defaults (8 accents, 100 variants of which 20 are held out, two takes per training
voice and one per test voice) the corpus holds 12,800 training and 1,600 test recordings.
"""
import argparse
import functools
import io
import json
import os
import random
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from dataclasses import asdict, dataclass
from fractions import Fraction
from pathlib import Path

import numpy as np
import soundfile as sf
from scipy.signal import firwin, resample_poly
from tqdm.auto import tqdm

DIGITS = ("zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine")

# espeak-ng's English accents; each is combined with every voice variant.
ACCENTS = ("en-us", "en-us-nyc", "en-gb", "en-gb-x-rp", "en-gb-scotland", "en-gb-x-gbclan",
           "en-gb-x-gbcwmd", "en-029")

SPEED_RANGE = (120, 240)     # words per minute (espeak-ng's default is 175)
PITCH_RANGE = (20, 80)       # espeak-ng's 0-99 pitch scale (default 50)

PAUSE_MS = 700               # pause spoken between the digits of one take
MIN_GAP_S = 0.3              # a quiet stretch at least this long separates two words
SILENCE_DB = -40.0           # frame level, relative to the loudest frame, counted as quiet
FRAME_S = 0.01
MARGIN_S = 0.05              # kept before and after the loud part of a word

MANIFEST = "corpus.json"


@dataclass(frozen=True)
class Take:
    """One rendition of the ten digits by one voice."""
    split: str
    accent: str
    variant: str
    take: int
    speed: int
    pitch: int

    @property
    def voice(self):
        return f"{self.accent}+{self.variant}"

    def file_name(self):
        return f"{self.accent}_{self.variant}_t{self.take}_s{self.speed}_p{self.pitch}.wav"


def voice_variants(espeak_data=None):
    """Names of espeak-ng's voice variants, sorted (names with blanks are left out, as
    espeak-ng cannot select them)."""
    if espeak_data is None:
        espeak_data = _espeak_data_dir()
    names = os.listdir(Path(espeak_data) / "voices" / "!v")
    return sorted(n for n in names if " " not in n and not n.startswith("."))


def _espeak_data_dir():
    out = _run_espeak(["--version"]).decode()
    # "eSpeak NG text-to-speech: 1.51  Data at: /usr/lib/.../espeak-ng-data"
    return out.split("Data at:", 1)[1].strip()


def _run_espeak(args):
    exe = shutil.which("espeak-ng")
    if exe is None:
        raise RuntimeError("espeak-ng was not found on PATH; install it (Debian package espeak-ng)")
    done = subprocess.run([exe, *args], capture_output=True)
    if done.returncode != 0:
        raise RuntimeError(f"espeak-ng {' '.join(args[:-1] if args else args)} failed "
                           f"(exit status {done.returncode}): {done.stderr.decode().strip()}")
    return done.stdout


def split_variants(variants, test_variants, seed):
    """(train variants, test variants): a seeded choice of held-out variants.  An int
    `test_variants` is a count, a float a fraction (at least one each way when there are
    two or more variants), a list the held-out names themselves."""
    variants = sorted(variants)
    if isinstance(test_variants, (list, tuple, set, frozenset)):
        unknown = sorted(set(test_variants) - set(variants))
        if unknown:
            raise ValueError(f"unknown test variants: {unknown}")
        held = set(test_variants)
    else:
        if isinstance(test_variants, float):
            count = round(test_variants * len(variants))
            if len(variants) >= 2:
                count = min(max(count, 1), len(variants) - 1)
        else:
            count = int(test_variants)
        if not 0 <= count <= len(variants):
            raise ValueError(f"cannot hold out {count} of {len(variants)} variants")
        held = set(random.Random(f"held-out/{seed}").sample(variants, count))
    return [v for v in variants if v not in held], [v for v in variants if v in held]


def plan(*, accents=ACCENTS, variants=None, test_variants=0.2, takes=2, test_takes=1,
         seed=0, speed_range=SPEED_RANGE, pitch_range=PITCH_RANGE):
    """The takes of the corpus, in a fixed order: train takes, then test takes."""
    if variants is None:
        variants = voice_variants()
    train_vars, test_vars = split_variants(variants, test_variants, seed)
    out = []
    for split, chosen, n_takes in (("train", train_vars, takes), ("test", test_vars, test_takes)):
        for accent in accents:
            for variant in chosen:
                for k in range(n_takes):
                    rng = random.Random(f"{seed}/{accent}/{variant}/{k}")
                    out.append(Take(split, accent, variant, k,
                                    rng.randint(*speed_range), rng.randint(*pitch_range)))
    return out


def _word_spans(y, sr):
    """Sample ranges of the loud stretches of `y` separated by quiet gaps of MIN_GAP_S or
    more, widened by MARGIN_S on each side (never past the middle of a gap)."""
    hop = max(1, int(FRAME_S * sr))
    n = len(y) // hop
    if n == 0:
        return []
    level = np.sqrt(np.mean(y[: n * hop].astype(np.float64).reshape(n, hop) ** 2, axis=1))
    loud = np.flatnonzero(level > level.max() * 10 ** (SILENCE_DB / 20))
    if loud.size == 0:
        return []
    breaks = np.flatnonzero(np.diff(loud) > MIN_GAP_S / FRAME_S)
    starts = np.r_[loud[0], loud[breaks + 1]] * hop
    ends = (np.r_[loud[breaks], loud[-1]] + 1) * hop
    margin = int(MARGIN_S * sr)
    spans = []
    for i, (a, b) in enumerate(zip(starts, ends)):
        lo = 0 if i == 0 else (ends[i - 1] + a) // 2
        hi = len(y) if i == len(starts) - 1 else (b + starts[i + 1]) // 2
        spans.append((max(lo, a - margin), min(hi, b + margin)))
    return spans


def _speak(take, text, ssml=False):
    args = ["-z", "-v", take.voice, "-s", str(take.speed), "-p", str(take.pitch), "--stdout"]
    if ssml:
        args.insert(0, "-m")
    y, sr = sf.read(io.BytesIO(_run_espeak(args + [text])), dtype="float32")
    return y if y.ndim == 1 else y.mean(axis=1), sr


def synthesise(take, sample_rate):
    """The ten words of one take, as float32 waveforms at `sample_rate`."""
    pause = f' <break time="{PAUSE_MS}ms"/> '
    y, sr = _speak(take, pause.join(DIGITS), ssml=True)
    spans = _word_spans(y, sr)
    if len(spans) == len(DIGITS):
        words = [y[a:b] for a, b in spans]
    else:
        # The voice's echo or noise bridges the pauses: speak each word on its own.
        words = []
        for digit in DIGITS:
            w, sr = _speak(take, digit)
            spans = _word_spans(w, sr) or [(0, len(w))]
            words.append(w[spans[0][0]:spans[-1][1]])
    return [_resample(w, sr, sample_rate) for w in words]


@functools.lru_cache(maxsize=None)
def _resampling_filter(up, down):
    # resample_poly's own default design, made once per rate pair instead of once per call
    rate = max(up, down)
    return firwin(20 * rate + 1, 1.0 / rate, window=("kaiser", 5.0))


def _resample(y, sr, target_sr):
    if sr == target_sr:
        return y
    ratio = Fraction(target_sr, sr)
    up, down = ratio.numerator, ratio.denominator
    return resample_poly(y, up, down, window=_resampling_filter(up, down)).astype(np.float32)


def _write(path, y, sample_rate):
    tmp = path.with_name(path.name + ".part")
    sf.write(tmp, np.clip(y, -1.0, 1.0), sample_rate, subtype="PCM_16", format="WAV")
    os.replace(tmp, path)


def _make_take(root, take, sample_rate):
    paths = [root / take.split / str(d) / take.file_name() for d in range(len(DIGITS))]
    if all(p.exists() for p in paths):
        return
    for path, y in zip(paths, synthesise(take, sample_rate)):
        _write(path, y, sample_rate)


def default_workers():
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:
        return max(1, os.cpu_count() or 1)


def make_corpus(root, *, sample_rate=16000, accents=ACCENTS, variants=None, test_variants=0.2,
                takes=2, test_takes=1, seed=0, workers=None, progress=True):
    """Make (or find) the corpus under `root`; returns its manifest as a dictionary with
    the folders "train" and "test", the file counts and the voices of each split."""
    root = Path(root)
    known = voice_variants()
    if variants is None:
        variants = known
    unknown = sorted(set(variants) - set(known))
    if unknown:
        # espeak-ng would quietly fall back to its plain voice for these
        raise ValueError(f"unknown espeak-ng voice variants: {unknown}")
    settings = {"sample_rate": int(sample_rate), "accents": list(accents),
                "variants": sorted(variants),
                "test_variants": (sorted(test_variants)
                                  if isinstance(test_variants, (list, tuple, set, frozenset))
                                  else test_variants),
                "takes": int(takes), "test_takes": int(test_takes), "seed": int(seed),
                "speed_range": list(SPEED_RANGE), "pitch_range": list(PITCH_RANGE)}
    manifest_path = root / MANIFEST
    if manifest_path.exists():
        manifest = json.loads(manifest_path.read_text())
        if manifest.get("settings") != settings:
            raise FileExistsError(f"{root} holds a corpus made with other settings; "
                                  f"remove it or choose another folder")
        if manifest.get("complete"):
            return manifest
    takes_list = plan(accents=accents, variants=variants, test_variants=test_variants,
                      takes=takes, test_takes=test_takes, seed=seed)
    for split in ("train", "test"):
        for d in range(len(DIGITS)):
            (root / split / str(d)).mkdir(parents=True, exist_ok=True)
    # Written first, so that a run interrupted now is resumed only with the same settings.
    manifest = {"settings": settings, "complete": False}
    manifest_path.write_text(json.dumps(manifest, indent=1))
    workers = default_workers() if workers is None else int(workers)
    with ThreadPoolExecutor(max_workers=workers) as pool:
        jobs = pool.map(lambda t: _make_take(root, t, sample_rate), takes_list)
        for _ in tqdm(jobs, total=len(takes_list), desc="Speaking digits", unit="take",
                      disable=not progress):
            pass
    manifest["classes"] = {str(d): w for d, w in enumerate(DIGITS)}
    for split in ("train", "test"):
        chosen = [t for t in takes_list if t.split == split]
        manifest[split] = {"folder": str(root / split), "files": len(chosen) * len(DIGITS),
                           "voices": sorted({t.voice for t in chosen})}
    manifest["complete"] = True
    manifest_path.write_text(json.dumps(manifest, indent=1))
    return manifest


def _count_or_fraction(text):
    return float(text) if any(c in text for c in ".eE") else int(text)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root", help="folder to write the corpus to")
    parser.add_argument("--sample-rate", type=int, default=16000)
    parser.add_argument("--takes", type=int, default=2,
                        help="renditions per training voice (each with its own speed and pitch)")
    parser.add_argument("--test-takes", type=int, default=1, help="renditions per test voice")
    parser.add_argument("--test-variants", type=_count_or_fraction, default=0.2,
                        help="voice variants held out for testing: a fraction (0.2) or a count (3)")
    parser.add_argument("--variants", nargs="+", default=None,
                        help="voice variants to use (default: all of espeak-ng's)")
    parser.add_argument("--accents", nargs="+", default=list(ACCENTS))
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--workers", type=int, default=None,
                        help="parallel syntheses (default: the CPUs this process may use)")
    args = parser.parse_args(argv)
    m = make_corpus(args.root, sample_rate=args.sample_rate, accents=args.accents,
                    variants=args.variants,
                    test_variants=args.test_variants, takes=args.takes,
                    test_takes=args.test_takes, seed=args.seed, workers=args.workers)
    for split in ("train", "test"):
        s = m[split]
        print(f"{split}: {s['files']} recordings by {len(s['voices'])} voices in {s['folder']}")


if __name__ == "__main__":
    sys.exit(main())
