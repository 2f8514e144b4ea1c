"""Features of the spoken-digit job: recordings read as the kit's data generator reads them,
augmented in the job's own preparation, and filtered by the kit's filterbank in a pool of
worker processes, with one progress bar for all of them.

Each recording is brought to the fixed window of DURATION_S seconds (zeros appended) before
the filterbank sees it.  A preparation mode says what happens to it on the way:

- "clean": nothing else;
- "augment" (the training recordings): a little reverberation and a spectral tilt (some of
  them), a gain change, a small time shift, and background noise of a random colour (white,
  pink or brown) at a random SNR over the whole window (most of them);
- "snrNN" (say "snr20"): white noise at NN dB SNR over the whole window.

The SNR is the power of the recording (the spoken word with its short margins) against the
power of the noise; the noise covers the whole window, the padding included.  The random
choices of a recording come from a generator seeded by the seed, the mode and the file's
name, so the same settings give the same features on every run, in any worker.
"""
import hashlib
import json
import os
import zlib
from concurrent.futures import ProcessPoolExecutor
from fractions import Fraction
from pathlib import Path

import numpy as np
import soundfile as sf
import torch
from scipy.signal import fftconvolve, lfilter, resample_poly
from tqdm.auto import tqdm

from qalixsdk.data.QalixDatagen import HW_FREQS, MirelLogFilterbank, pad_or_trim_1d
from qalixsdk.utils._files import atomic_write_path

# 16 kHz keeps 13 of the filterbank's 16 bands (up to about 5.8 kHz, where the fricatives of
# "six", "seven" and "five" lie); 0.8 s holds the longest word; one feature frame per 10 ms
# network step gives 80 steps per recording.
SAMPLE_RATE = 16000
DURATION_S = 0.8
DT = 0.01
QFACTOR = 2.0
WINDOW = int(round(SAMPLE_RATE * DURATION_S))

# Augmentation of the training recordings.
AUGMENT = {
    "reverb_p": 0.3,              # share of recordings with reverberation
    "rt60_s": (0.05, 0.3),        # reverberation time of the synthetic room
    "wet": (0.1, 0.35),           # share of the reverberant signal in the mix
    "tilt_p": 0.5,                # share of recordings with a spectral tilt (a simple EQ)
    "tilt": (-0.7, 0.7),          # its coefficient a: y[n] - a y[n-1] (a > 0 favours highs)
    "gain_db": (-12.0, 6.0),      # gain change
    "shift_s": 0.1,               # largest delay of the word in the window
    "noise_p": 0.6,               # share of recordings with background noise
    "snr_db": (5.0, 30.0),        # SNR of that noise
    "colours": ("white", "pink", "brown"),
}
# exponent of 1/f in the power spectrum of each noise colour
COLOURS = {"white": 0.0, "pink": 1.0, "brown": 2.0}


def subtract_floor(x, percentile):
    """Features [..., F, T] with each band's floor over the time steps (its `percentile`-th
    percentile: the background, which noise raises) subtracted and clipped at zero; x itself
    when `percentile` is 0."""
    if not percentile:
        return x
    floor = torch.quantile(x, percentile / 100.0, dim=-1, keepdim=True)
    return (x - floor).clamp_min_(0.0)


def keep_top(x, span):
    """Features [..., F, T] brought to the top `span` of each recording's values: a recording
    whose largest value (over bands and steps) exceeds `span` is lowered until it is `span`,
    and values that fall below zero become zero (an automatic gain control that also drops
    the background more than `span` below the loudest sound); x itself when `span` is 0."""
    if not span:
        return x
    excess = (x.amax(dim=(-2, -1), keepdim=True) - span).clamp_min(0.0)
    return (x - excess).clamp_min_(0.0)


def normalise(x, floor_percentile, span):
    return keep_top(subtract_floor(x, floor_percentile), span)


# Sample rates a recording is read at: from 1 kHz (below any recorder's) to 384 kHz (eight
# times 48 kHz, the highest rate audio interfaces record at).  A header naming a rate outside
# them is damaged (or made to harm): resampling from it would make the work, and the memory,
# follow the header rather than the file.
LOWEST_RATE, HIGHEST_RATE = 1_000, 384_000
# frames read at a time: memory follows what a file holds, never what its header claims
BLOCK = 4096
# read past the end of a window, so that the resampler's filter (at most 240 input samples
# long on either side, at 384 kHz) sees the samples after it: the window's samples are then
# those of the whole recording resampled
MARGIN_S = 0.02


class UnreadableRate(ValueError):
    """A recording whose header names a sample rate no recorder writes."""


def _mono(f, frames):
    """Up to `frames` frames of the open sound file `f`, averaged over its channels, as float32
    samples in [-1, 1] (full scale 1, whatever the sample format), read a block at a time."""
    blocks = []
    while frames > 0:
        block = f.read(min(BLOCK, frames), dtype="float32", always_2d=True)
        if not len(block):
            break
        blocks.append(block.mean(axis=1))
        frames -= len(block)
    return np.concatenate(blocks) if blocks else np.zeros(0, np.float32)


def _at_16_bits(y, rate):
    """Samples in [-1, 1] at `rate` brought to SAMPLE_RATE and scaled as 16-bit samples."""
    if rate != SAMPLE_RATE:
        ratio = Fraction(SAMPLE_RATE, rate)
        y = resample_poly(y, ratio.numerator, ratio.denominator).astype(np.float32)
    return (y * 2.0 ** 15).astype(np.float32)


def _rate_of(f):
    if not LOWEST_RATE <= f.samplerate <= HIGHEST_RATE:
        raise UnreadableRate(f"its header claims a sample rate of {f.samplerate:,} Hz, which no recorder "
                             f"writes ({LOWEST_RATE // 1000} to {HIGHEST_RATE // 1000} kHz are read)")
    return f.samplerate


def read_recording(source):
    """One recording (a path, or the descriptor of a file open for reading) as float32 mono
    samples at SAMPLE_RATE, heard at the loudness it has whatever its sample format: its
    samples, in [-1, 1] as read, are scaled as 16-bit ones, so an 8-bit, 24-bit or float file
    gives the values of the same sound written at 16 bits (and a 16-bit file its integers)."""
    with sf.SoundFile(source, closefd=False) as f:
        rate = _rate_of(f)
        return _at_16_bits(_mono(f, f.frames), rate)


def read_start(source, seconds):
    """The first `seconds` of a recording (a path, or the descriptor of a file open for
    reading; a pipe is read once, from its start) as read_recording gives them, and the
    length of the whole recording in samples at SAMPLE_RATE (None when it is longer than
    that and cannot be known without reading on: a pipe).  Only those seconds (and a few
    milliseconds more, for the resampler) are read."""
    with sf.SoundFile(source, closefd=False) as f:
        rate = _rate_of(f)
        wanted = int(np.ceil(seconds * rate))
        asked = wanted + int(np.ceil(MARGIN_S * rate))
        y = _mono(f, asked)
        ratio = Fraction(SAMPLE_RATE, rate)
        if f.seekable():
            frames = f.frames
        else:
            frames = len(y) if len(y) < asked else None  # the pipe's end, or not yet
        length = None if frames is None else -(-frames * ratio.numerator // ratio.denominator)
        y = _at_16_bits(y, rate)
        return y[:int(round(seconds * SAMPLE_RATE))], length


def coloured_noise(n, colour, rng):
    """n samples of unit-power noise whose power spectrum falls as 1/f**COLOURS[colour]."""
    noise = rng.standard_normal(n)
    exponent = COLOURS[colour]
    if exponent:
        spectrum = np.fft.rfft(noise)
        f = np.fft.rfftfreq(n, 1.0 / SAMPLE_RATE)
        f[0] = f[1]
        noise = np.fft.irfft(spectrum / f ** (exponent / 2), n)
    noise -= noise.mean()
    return noise / np.sqrt(np.mean(noise ** 2))


def add_noise(window, speech_power, snr_db, colour, rng):
    """`window` with noise of `colour` over all of it, `snr_db` below `speech_power`."""
    noise = coloured_noise(len(window), colour, rng)
    return window + noise * np.sqrt(speech_power / 10.0 ** (snr_db / 10.0))


def reverberate(y, rng, rt60_s, wet):
    """`y` mixed with itself through a synthetic room (exponentially decaying noise),
    its tail kept."""
    n = max(2, int(rt60_s * SAMPLE_RATE))
    t = np.arange(n) / SAMPLE_RATE
    ir = rng.standard_normal(n) * np.exp(-6.9 * t / rt60_s)  # -60 dB at rt60
    ir /= np.sqrt(np.sum(ir ** 2))
    tail = fftconvolve(y, ir)
    dry = np.concatenate([y, np.zeros(n - 1)])
    mixed = (1.0 - wet) * dry + wet * tail
    # the same power as the dry word
    return mixed * np.sqrt(np.mean(y ** 2) / max(np.mean(mixed[:len(y)] ** 2), 1e-12))


def quantise(window):
    """As written to a 16-bit file and read back: whole numbers in the 16-bit range."""
    return np.clip(np.round(window), -32768, 32767).astype(np.float32)


def augment(y, rng, settings=AUGMENT):
    """One training recording, changed at random, in its window."""
    y = y.astype(np.float64)
    speech_power = float(np.mean(y ** 2)) if len(y) else 0.0
    if rng.random() < settings["reverb_p"]:
        y = reverberate(y, rng, rng.uniform(*settings["rt60_s"]), rng.uniform(*settings["wet"]))
    if rng.random() < settings.get("tilt_p", 0.0):
        a = rng.uniform(*settings["tilt"])
        tilted = lfilter([1.0, -a], [1.0], y)
        y = tilted * np.sqrt(np.mean(y ** 2) / max(np.mean(tilted ** 2), 1e-12))
    gain = 10.0 ** (rng.uniform(*settings["gain_db"]) / 20.0)
    y = y * gain
    speech_power *= gain ** 2
    room = max(0, min(int(settings["shift_s"] * SAMPLE_RATE), WINDOW - len(y)))
    shift = int(rng.integers(0, room + 1))
    window = np.zeros(WINDOW)
    part = y[:WINDOW - shift]
    window[shift:shift + len(part)] = part
    if rng.random() < settings["noise_p"]:
        colour = settings["colours"][int(rng.integers(len(settings["colours"])))]
        window = add_noise(window, speech_power, rng.uniform(*settings["snr_db"]), colour, rng)
    return quantise(window)


def in_window(y, mode, rng, settings=AUGMENT):
    """A recording in its window, as the preparation `mode` wants it (`settings`: those of
    the augmentation)."""
    if mode == "clean":
        return pad_or_trim_1d(y, WINDOW)
    if mode == "augment":
        return augment(y, rng, settings)
    if mode.startswith("snr"):
        window = pad_or_trim_1d(y.astype(np.float64), WINDOW)
        return quantise(add_noise(window, float(np.mean(y.astype(np.float64) ** 2)), float(mode[3:]),
                                  "white", rng))
    raise ValueError(f"unknown preparation mode {mode!r}")


def item_rng(seed, mode, name):
    return np.random.default_rng([int(seed), zlib.crc32(mode.encode()), zlib.crc32(name.encode())])


def make_filterbank():
    return MirelLogFilterbank(HW_FREQS["mirel"], SAMPLE_RATE, QFACTOR, DT, warn=False)


_FILTERBANK = None


def _init_worker():
    global _FILTERBANK
    torch.set_num_threads(1)
    _FILTERBANK = make_filterbank()


def _features_of(item):
    path, name, mode, seed, settings = item
    y = read_recording(path)
    return _FILTERBANK(in_window(y, mode, item_rng(seed, mode, name), settings))


def features_of_recordings(recordings, floor_percentile, span, filterbank=None):
    """Features [N, T, F] of recordings read by read_recording, as the network is given them
    (through `filterbank`, one of make_filterbank's, when given: making one takes longer
    than filtering a recording)."""
    fb = filterbank or make_filterbank()
    x = torch.stack([torch.from_numpy(fb(in_window(y, "clean", None))) for y in recordings])
    return normalise(x, floor_percentile, span).transpose(1, 2).contiguous()


def features_of_files(paths, floor_percentile, span):
    """Features [N, T, F] of single recordings, as the network is given them."""
    return features_of_recordings([read_recording(p) for p in paths], floor_percentile, span)


def _files_by_class(folder):
    folder = Path(folder)
    out = {}
    for cls in sorted(p.name for p in folder.iterdir() if p.is_dir()):
        names = sorted(n for n in os.listdir(folder / cls) if n.lower().endswith(".wav"))
        if names:
            out[cls] = [f"{cls}/{n}" for n in names]
    if not out:
        raise ValueError(f"No valid WAVs found under {folder}")
    return out


def cache_key(corpus_settings, mode, seed, augment_settings=AUGMENT):
    text = json.dumps({"corpus": corpus_settings, "mode": mode, "seed": int(seed),
                       "augment": augment_settings if mode == "augment" else None,
                       "features": [SAMPLE_RATE, DURATION_S, DT, QFACTOR]}, sort_keys=True)
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def prepare_sets(sets, *, seed, workers, cache_dir=None, corpus_settings=None, augment_settings=AUGMENT,
                 progress=True):
    """Features of several sets of recordings: `sets` maps a set name to (folder, mode);
    returns {name: {class: float32 tensor [N, F, T]}}.  One pool and one progress bar serve
    all sets.  With a `cache_dir`, each set's features are kept there (keyed by the corpus
    settings, mode, seed, augmentation and feature settings) and read back on the next run."""
    augment_settings = {**AUGMENT, **augment_settings}
    out, todo = {}, {}
    for name, (folder, mode) in sets.items():
        key = cache_key(corpus_settings, mode, seed, augment_settings)
        path = Path(cache_dir) / f"{name}-{key}.pt" if cache_dir else None
        if path is not None and path.exists():
            out[name] = torch.load(path, weights_only=True)
        else:
            todo[name] = (Path(folder), mode, path)
    items, owners = [], []
    for name, (folder, mode, _) in todo.items():
        for cls, files in _files_by_class(folder).items():
            for f in files:
                items.append((str(folder / f), f, mode, seed, augment_settings))
                owners.append((name, cls))
    if items:
        with ProcessPoolExecutor(max_workers=max(1, workers), initializer=_init_worker) as pool:
            results = list(tqdm(pool.map(_features_of, items, chunksize=32), total=len(items),
                                desc="Features", unit="recording", leave=False, disable=not progress))
        grouped = {}
        for (name, cls), x in zip(owners, results):
            grouped.setdefault(name, {}).setdefault(cls, []).append(x)
        for name, by_class in grouped.items():
            out[name] = {cls: torch.from_numpy(np.stack(xs)) for cls, xs in by_class.items()}
            path = todo[name][2]
            if path is not None:
                path.parent.mkdir(parents=True, exist_ok=True)
                with atomic_write_path(path) as tmp:
                    torch.save(out[name], tmp)
    return {name: out[name] for name in sets}
