"""Make a spoken-digit corpus with two synthesisers for training and a third held out.

The ten digits, "zero" to "nine", are spoken by many synthetic voices and written as 16-bit
16 kHz WAV files in the classification layout the kit's data generator reads, one class
folder per digit, named "0" to "9":

    <root>/train/<digit>/<accent>_<variant>_t<take>_s<speed>_p<pitch>.wav   espeak-ng
    <root>/train/<digit>/flite-<voice>_t<take>_d<stretch>_f<f0>.wav         flite
    <root>/test/<digit>/<accent>_<variant>_...wav      espeak-ng voices training never hears
    <root>/synth/<digit>/festival-<voice>_t<take>_r<tempo>_c<cents>.wav   festival (held out)

espeak-ng voices are an English accent combined with one of its voice variants, each take at
its own speed and pitch; the test set is spoken by voice variants that training never hears
(in any accent).  flite's voices speak each take at their own duration stretch and mean
pitch.  The third synthesiser, festival, is kept entirely out of training: its voices,
changed in tempo and pitch by sox, make the held-out-synthesiser set ("synth"), which
measures how a network copes with speech from an engine it has never heard.

One espeak-ng call speaks all ten digits of a take with long pauses between them; the
words are cut apart at the pauses (voices whose echo fills the pauses are spoken word by
word instead).  flite speaks word by word; festival speaks each voice's ten words once and
sox makes the takes from them.  Takes are synthesised in parallel, and the corpus is the
same on every run for the same settings: speeds and pitches are drawn from generators
seeded by the voice and take.  A finished corpus is recognised by its manifest
(corpus.json) and not made again; an interrupted run resumes where it stopped.

    python examples/spoken_digits/corpus.py data/digits [--takes 2] [--test-variants 0.2]

With the defaults (8 accents, 100 espeak-ng variants of which 20 are held out, two takes per
training voice and one per test voice; 4 flite voices with 60 takes each; 3 festival voices
with 20 takes each) the corpus holds 15,200 training, 1,600 test and 600 held-out-synthesiser
recordings.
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
import threading
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from fractions import Fraction
from pathlib import Path

import numpy as np
import soundfile as sf
from scipy.signal import firwin, resample_poly
from tqdm.auto import tqdm

from qalixsdk.utils._files import atomic_write_path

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

# flite's English voices (kal, an 8 kHz twin of kal16, and awb_time, which only tells the
# time, are left out) and each one's usual mean pitch in Hz.
FLITE_VOICES = ("awb", "kal16", "rms", "slt")
FLITE_F0 = {"awb": 105, "kal16": 105, "rms": 100, "slt": 170, "kal": 105}
STRETCH_RANGE = (0.75, 1.25) # flite's duration stretch (1: its own speed)
F0_RANGE = (0.75, 1.35)      # factor on the voice's mean pitch

# festival's voices from Debian's festvox packages; the held-out synthesiser.
FESTIVAL_VOICES = ("cmu_us_slt_arctic_hts", "kal_diphone", "ked_diphone")
TEMPO_RANGE = (0.85, 1.25)   # sox tempo factor (duration / factor, pitch kept)
CENTS_RANGE = (-300, 300)    # sox pitch shift in cents (duration kept)

HELD_OUT_SYNTHESISER = "festival"
SPLITS = ("train", "test", "synth")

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


@dataclass(frozen=True)
class FliteTake:
    """One rendition of the ten digits by one flite voice."""
    split: str
    voice_name: str
    take: int
    stretch: float
    f0: int

    @property
    def voice(self):
        return f"flite-{self.voice_name}"

    def file_name(self):
        return f"flite-{self.voice_name}_t{self.take}_d{self.stretch:.2f}_f{self.f0}.wav"


@dataclass(frozen=True)
class FestivalTake:
    """One rendition of the ten digits by one festival voice, changed by sox."""
    split: str
    voice_name: str
    take: int
    tempo: float
    cents: int

    @property
    def voice(self):
        return f"festival-{self.voice_name}"

    def file_name(self):
        return f"festival-{self.voice_name}_t{self.take}_r{self.tempo:.2f}_c{self.cents}.wav"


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
    return _run("espeak-ng", args)


def _run(program, args, stdin=None):
    exe = shutil.which(program)
    if exe is None:
        raise RuntimeError(f"{program} was not found on PATH; install it (Debian package "
                           f"{PACKAGES.get(program, program)})")
    done = subprocess.run([exe, *args], capture_output=True, input=stdin)
    if done.returncode != 0:
        raise RuntimeError(f"{program} {' '.join(args[:-1] if args else args)} failed "
                           f"(exit status {done.returncode}): {done.stderr.decode().strip()}")
    return done.stdout


PACKAGES = {"espeak-ng": "espeak-ng", "flite": "flite", "festival": "festival and festvox-*",
            "sox": "sox"}


def missing_programs():
    """The synthesisers and tools the corpus needs that are not on PATH."""
    return [p for p in PACKAGES if shutil.which(p) is None]


def festival_voices_installed():
    """Names of the installed festival voices, sorted."""
    out = _run("festival", ["--pipe"], stdin=b'(print (voice.list))\n').decode()
    return sorted(out[out.rindex("(") + 1:out.rindex(")")].split())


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
         seed=0, speed_range=SPEED_RANGE, pitch_range=PITCH_RANGE, flite_voices=(),
         flite_takes=0, festival_voices=(), synth_takes=0):
    """The takes of the corpus, in a fixed order: espeak-ng's train and test takes, flite's
    train takes, festival's held-out takes."""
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
    for voice in flite_voices:
        for k in range(flite_takes):
            rng = random.Random(f"{seed}/flite/{voice}/{k}")
            out.append(FliteTake("train", voice, k, round(rng.uniform(*STRETCH_RANGE), 2),
                                 round(FLITE_F0.get(voice, 110) * rng.uniform(*F0_RANGE))))
    for voice in festival_voices:
        for k in range(synth_takes):
            rng = random.Random(f"{seed}/festival/{voice}/{k}")
            out.append(FestivalTake("synth", voice, k, round(rng.uniform(*TEMPO_RANGE), 2),
                                    rng.randint(*CENTS_RANGE)))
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


def _trim(y, sr):
    """The loud part of one spoken word, with its margins."""
    spans = _word_spans(y, sr) or [(0, len(y))]
    return y[spans[0][0]:spans[-1][1]]


def _read(data):
    y, sr = sf.read(io.BytesIO(data) if isinstance(data, bytes) else data, dtype="float32")
    return (y if y.ndim == 1 else y.mean(axis=1)), sr


def synthesise_flite(take, sample_rate, tmp):
    words = []
    for i, digit in enumerate(DIGITS):
        path = tmp / f"{take.file_name()}.{i}.wav"
        _run("flite", ["-voice", take.voice_name, "--setf", f"duration_stretch={take.stretch}",
                       "--setf", f"int_f0_target_mean={take.f0}", "-t", digit, "-o", str(path)])
        y, sr = _read(path)
        path.unlink()
        words.append(_resample(_trim(y, sr), sr, sample_rate))
    return words


_festival_lock = threading.Lock()


def _festival_words(voice, tmp):
    """The ten words spoken once by one festival voice (files in `tmp`, made on first use)."""
    paths = [tmp / f"festival-{voice}-{d}.wav" for d in range(len(DIGITS))]
    with _festival_lock:
        if not all(p.exists() for p in paths):
            script = [f"(voice_{voice})"] + [
                f'(utt.save.wave (utt.synth (Utterance Text "{w}")) "{p}.part" \'riff)'
                for w, p in zip(DIGITS, paths)]
            _run("festival", ["--pipe"], stdin="\n".join(script).encode())
            for p in paths:
                os.replace(f"{p}.part", p)
    return paths


def synthesise_festival(take, sample_rate, tmp):
    words = []
    for path in _festival_words(take.voice_name, tmp):
        out = _run("sox", [str(path), "-t", "wav", "-e", "float", "-b", "32", "-c", "1", "-",
                           "pitch", str(take.cents), "tempo", "-s", str(take.tempo),
                           "rate", str(sample_rate)])
        y, sr = _read(out)
        words.append(_resample(_trim(y, sr), sr, sample_rate))
    return words


def synthesise(take, sample_rate):
    """The ten words of one espeak-ng take, as float32 waveforms at `sample_rate`."""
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
    with atomic_write_path(path) as tmp:
        sf.write(tmp, np.clip(y, -1.0, 1.0), sample_rate, subtype="PCM_16", format="WAV")


def _make_take(root, take, sample_rate):
    paths = [root / take.split / str(d) / take.file_name() for d in range(len(DIGITS))]
    if all(p.exists() for p in paths):
        return
    if isinstance(take, FliteTake):
        words = synthesise_flite(take, sample_rate, root / ".work")
    elif isinstance(take, FestivalTake):
        words = synthesise_festival(take, sample_rate, root / ".work")
    else:
        words = synthesise(take, sample_rate)
    for path, y in zip(paths, words):
        _write(path, y, sample_rate)


def default_workers():
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:
        return max(1, os.cpu_count() or 1)


def corpus_settings(*, sample_rate=16000, accents=ACCENTS, variants=None, test_variants=0.2,
                    takes=2, test_takes=1, seed=0, flite_voices=FLITE_VOICES, flite_takes=60,
                    festival_voices=FESTIVAL_VOICES, synth_takes=20):
    """The settings a corpus is made with, as its manifest records them (`variants` None:
    all of espeak-ng's)."""
    if variants is None:
        variants = voice_variants()
    return {"sample_rate": int(sample_rate), "accents": list(accents),
            "variants": sorted(variants),
            "test_variants": (sorted(test_variants)
                              if isinstance(test_variants, (list, tuple, set, frozenset))
                              else test_variants),
            "takes": int(takes), "test_takes": int(test_takes), "seed": int(seed),
            "speed_range": list(SPEED_RANGE), "pitch_range": list(PITCH_RANGE),
            "flite_voices": list(flite_voices), "flite_takes": int(flite_takes),
            "stretch_range": list(STRETCH_RANGE), "f0_range": list(F0_RANGE),
            "festival_voices": list(festival_voices), "synth_takes": int(synth_takes),
            "tempo_range": list(TEMPO_RANGE), "cents_range": list(CENTS_RANGE),
            "held_out_synthesiser": HELD_OUT_SYNTHESISER}


def read_manifest(root):
    """The manifest of the corpus under `root`, or None when there is none."""
    path = Path(root) / MANIFEST
    return json.loads(path.read_text()) if path.exists() else None


def _write_manifest(path, manifest):
    with atomic_write_path(path) as tmp:
        Path(tmp).write_text(json.dumps(manifest, indent=1))


def make_corpus(root, *, sample_rate=16000, accents=ACCENTS, variants=None, test_variants=0.2,
                takes=2, test_takes=1, seed=0, flite_voices=FLITE_VOICES, flite_takes=60,
                festival_voices=FESTIVAL_VOICES, synth_takes=20, workers=None, progress=True):
    """Make (or find) the corpus under `root`; returns its manifest as a dictionary with
    the splits "train", "test" and "synth" (folder, file count, voices), the settings and
    the held-out synthesiser."""
    root = Path(root)
    known = voice_variants()
    if variants is None:
        variants = known
    unknown = sorted(set(variants) - set(known))
    if unknown:
        # espeak-ng would quietly fall back to its plain voice for these
        raise ValueError(f"unknown espeak-ng voice variants: {unknown}")
    unknown = sorted(set(flite_voices) - set(FLITE_F0))
    if unknown:
        raise ValueError(f"unknown flite voices: {unknown} (known: {sorted(FLITE_F0)})")
    if festival_voices:
        unknown = sorted(set(festival_voices) - set(festival_voices_installed()))
        if unknown:
            raise ValueError(f"festival voices not installed: {unknown} (Debian packages "
                             f"festvox-kallpc16k, festvox-kdlpc16k, festvox-us-slt-hts)")
    settings = corpus_settings(sample_rate=sample_rate, accents=accents, variants=variants,
                               test_variants=test_variants, takes=takes, test_takes=test_takes,
                               seed=seed, flite_voices=flite_voices, flite_takes=flite_takes,
                               festival_voices=festival_voices, synth_takes=synth_takes)
    manifest_path = root / MANIFEST
    manifest = read_manifest(root)
    if manifest is not None:
        if manifest.get("settings") != settings:
            raise FileExistsError(f"{root} holds a corpus made with other settings; "
                                  f"remove it or choose another folder")
        if manifest.get("complete"):
            return manifest
    takes_list = plan(accents=accents, variants=variants, test_variants=test_variants,
                      takes=takes, test_takes=test_takes, seed=seed, flite_voices=flite_voices,
                      flite_takes=flite_takes, festival_voices=festival_voices,
                      synth_takes=synth_takes)
    for split in SPLITS:
        for d in range(len(DIGITS)):
            (root / split / str(d)).mkdir(parents=True, exist_ok=True)
    (root / ".work").mkdir(exist_ok=True)
    # Written first, so that a run interrupted now is resumed only with the same settings.
    manifest = {"settings": settings, "complete": False}
    _write_manifest(manifest_path, manifest)
    workers = default_workers() if workers is None else int(workers)
    with ThreadPoolExecutor(max_workers=workers) as pool:
        jobs = pool.map(lambda t: _make_take(root, t, sample_rate), takes_list)
        for _ in tqdm(jobs, total=len(takes_list), desc="Speaking digits", unit="take",
                      disable=not progress, leave=False):
            pass
    shutil.rmtree(root / ".work", ignore_errors=True)
    manifest["classes"] = {str(d): w for d, w in enumerate(DIGITS)}
    manifest["held_out_synthesiser"] = HELD_OUT_SYNTHESISER
    for split in SPLITS:
        chosen = [t for t in takes_list if t.split == split]
        manifest[split] = {"folder": str(root / split), "files": len(chosen) * len(DIGITS),
                           "voices": sorted({t.voice for t in chosen})}
    manifest["complete"] = True
    _write_manifest(manifest_path, manifest)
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
    parser.add_argument("--flite-voices", nargs="*", default=list(FLITE_VOICES))
    parser.add_argument("--flite-takes", type=int, default=60, help="renditions per flite voice")
    parser.add_argument("--festival-voices", nargs="*", default=list(FESTIVAL_VOICES),
                        help="festival voices of the held-out-synthesiser set")
    parser.add_argument("--synth-takes", type=int, default=20,
                        help="renditions per festival voice")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--workers", type=int, default=None,
                        help="parallel syntheses (default: the CPUs this process may use)")
    args = parser.parse_args(argv)
    m = make_corpus(args.root, sample_rate=args.sample_rate, accents=args.accents,
                    variants=args.variants,
                    test_variants=args.test_variants, takes=args.takes,
                    test_takes=args.test_takes, seed=args.seed, flite_voices=args.flite_voices,
                    flite_takes=args.flite_takes, festival_voices=args.festival_voices,
                    synth_takes=args.synth_takes, workers=args.workers)
    for split in SPLITS:
        s = m[split]
        files, voices = s["files"], len(s["voices"])
        print(f"{split}: {files:,} recording{'' if files == 1 else 's'} by {voices} "
              f"voice{'' if voices == 1 else 's'} in {s['folder']}")


if __name__ == "__main__":
    sys.exit(main())
