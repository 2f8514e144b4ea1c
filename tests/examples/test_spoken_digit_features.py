"""The spoken-digit job's preparation of the features (examples/spoken_digits/features.py):
the reading of recordings (every sample format at 16-bit full scale, the start of a file or
pipe as that of the whole, absurd sample rates refused), noise of each colour at the asked
SNR over the whole window, the augmentation's gain, shift and reverberation, the
background-floor subtraction, and the cache of prepared sets."""
import importlib.util
import os
import pathlib
import shutil
import struct
import sys
import threading

import numpy as np
import pytest
import soundfile as sf
import torch
from scipy.signal import chirp, correlate, welch

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "spoken_digits" / "features.py"


@pytest.fixture(scope="module")
def F():
    spec = importlib.util.spec_from_file_location("spoken_digit_features", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    sys.modules["spoken_digit_features"] = module  # the pool's workers find it by this name
    return module


def word(seconds=0.4, level=3000.0):
    # a rising sweep under a smooth envelope: no two delays of it look alike
    t = np.arange(int(seconds * 16000)) / 16000
    return (level * chirp(t, 200, seconds, 3000) * np.hanning(len(t))).astype(np.float32)


@pytest.mark.parametrize("subtype", ["PCM_U8", "PCM_24", "PCM_32", "FLOAT", "DOUBLE"])
def test_every_sample_format_is_read_as_its_16_bit_twin(F, tmp_path, subtype):
    # an 8-bit word, and the same samples at 16 bits and in the format under test
    sf.write(tmp_path / "u8.wav", word(0.5, 9000.0) / 32768, 16000, subtype="PCM_U8")
    y8, _ = sf.read(tmp_path / "u8.wav", dtype="float64")
    sf.write(tmp_path / "16.wav", y8, 16000, subtype="PCM_16")
    sf.write(tmp_path / "x.wav", y8, 16000, subtype=subtype)
    twin = F.read_recording(tmp_path / "16.wav")
    # a 16-bit file gives its integers, as in training
    assert np.array_equal(twin, sf.read(tmp_path / "16.wav", dtype="int16")[0].astype(np.float32))
    assert np.abs(twin).max() > 8000
    assert np.array_equal(F.read_recording(tmp_path / "x.wav"), twin)
    start, length = F.read_start(tmp_path / "x.wav", 0.8)
    assert np.array_equal(start, twin) and length == len(twin)


def writing_into_a_pipe(data):
    """The reading end of a pipe a thread writes `data` into."""
    r, w = os.pipe()

    def write():
        try:
            with os.fdopen(w, "wb") as f:
                f.write(data)
        except BrokenPipeError:  # the reader stopped at the window's end
            pass
    threading.Thread(target=write, daemon=True).start()
    return r


@pytest.mark.parametrize("rate", [1000, 8000, 11025, 16000, 44100, 384000])
@pytest.mark.parametrize("seconds", [0.5, 1.5])
@pytest.mark.parametrize("source", ["file", "pipe"])
def test_the_start_of_a_recording_is_that_of_the_whole(F, tmp_path, rate, seconds, source):
    t = np.arange(int(seconds * rate)) / rate
    y = 0.3 * chirp(t, 100, seconds, min(6000, rate / 2.5)) * np.hanning(len(t))
    path = tmp_path / "x.wav"
    sf.write(path, np.stack([y, -0.5 * y], 1), rate, subtype="PCM_16")  # stereo
    whole = F.read_recording(path)
    if source == "file":
        start, length = F.read_start(path, 0.8)
    else:
        fd = writing_into_a_pipe(path.read_bytes())
        try:
            start, length = F.read_start(fd, 0.8)
        finally:
            os.close(fd)
    assert np.array_equal(start, whole[:F.WINDOW])
    # a pipe longer than the window is not read on to find its length
    assert length == (None if source == "pipe" and seconds > 0.8 else len(whole))


@pytest.mark.parametrize("rate", [1, 999, 384_001, 2_147_483_647])
def test_a_sample_rate_no_recorder_writes_is_refused(F, tmp_path, rate):
    sf.write(tmp_path / "x.wav", word() / 32768, 16000, subtype="PCM_16")
    raw = bytearray((tmp_path / "x.wav").read_bytes())
    raw[24:28] = struct.pack("<I", rate)  # the format chunk's sample rate
    (tmp_path / "x.wav").write_bytes(bytes(raw))
    message = f"its header claims a sample rate of {rate:,} Hz, which no recorder writes (1 to 384 kHz are read)"
    for read in (F.read_recording, lambda path: F.read_start(path, 0.8)):
        with pytest.raises(F.UnreadableRate) as error:
            read(tmp_path / "x.wav")
        assert str(error.value) == message


def snr_db(clean, noisy, speech_power):
    return 10 * np.log10(speech_power / np.mean((noisy - clean) ** 2))


@pytest.mark.parametrize("colour, slope", [("white", 0.0), ("pink", -1.0), ("brown", -2.0)])
def test_noise_colours_and_snr(F, colour, slope):
    rng = np.random.default_rng(0)
    y = word().astype(np.float64)
    window = np.zeros(F.WINDOW)
    window[:len(y)] = y
    power = float(np.mean(y ** 2))
    noisy = F.add_noise(window, power, 12.5, colour, rng)
    assert snr_db(window, noisy, power) == pytest.approx(12.5, abs=1e-9)
    # over the whole window: the padding after the word is noisy too
    assert np.all(np.abs(noisy[len(y):] - window[len(y):]).reshape(-1, 160).max(1) > 0)
    # the power spectrum falls as 1/f**exponent (fitted between 100 Hz and 4 kHz)
    f, psd = welch(F.coloured_noise(2 ** 18, colour, np.random.default_rng(1)), fs=16000, nperseg=4096)
    band = (f > 100) & (f < 4000)
    fitted = np.polyfit(np.log(f[band]), np.log(psd[band]), 1)[0]
    assert fitted == pytest.approx(slope, abs=0.15)


@pytest.mark.parametrize("mode, snr", [("snr20", 20.0), ("snr10", 10.0)])
def test_white_noise_test_sets(F, mode, snr):
    y = word()
    a = F.in_window(y, mode, F.item_rng(0, mode, "7/x.wav"))
    b = F.in_window(y, mode, F.item_rng(0, mode, "7/x.wav"))
    c = F.in_window(y, mode, F.item_rng(0, mode, "7/y.wav"))
    assert a.shape == (F.WINDOW,) and np.array_equal(a, b) and not np.array_equal(a, c)
    assert np.array_equal(a, np.round(a))
    clean = F.pad_or_trim_1d(y.astype(np.float64), F.WINDOW)
    # quantised to whole numbers: within a hundredth of a decibel at these levels
    assert snr_db(clean, a, float(np.mean(y.astype(np.float64) ** 2))) == pytest.approx(snr, abs=0.01)


def test_clean_window_is_the_kits_padding(F):
    y = word()
    assert np.array_equal(F.in_window(y, "clean", None), F.pad_or_trim_1d(y, F.WINDOW))
    with pytest.raises(ValueError, match="unknown preparation mode 'loud'"):
        F.in_window(y, "loud", None)


def test_augmentation_gain_and_shift(F):
    settings = {**F.AUGMENT, "noise_p": 0.0, "reverb_p": 0.0, "tilt_p": 0.0}
    y = word()
    shifts, gains = set(), []
    for k in range(40):
        out = F.augment(y, np.random.default_rng(k), settings)
        assert out.shape == (F.WINDOW,) and out.dtype == np.float32
        assert np.array_equal(out, np.round(out)) and np.abs(out).max() <= 32768
        shift = int(np.argmax(correlate(out, y, mode="valid", method="fft")))
        gain = np.sqrt(np.sum(out.astype(np.float64) ** 2) / np.sum(y.astype(np.float64) ** 2))
        # the word, delayed and scaled, with nothing else in the window
        assert np.abs(out[shift:shift + len(y)] - gain * y).max() <= 1.0 + 1e-3 * gain * np.abs(y).max()
        shifts.add(shift)
        gains.append(20 * np.log10(gain))
    lo, hi = F.AUGMENT["gain_db"]
    assert min(shifts) >= 0 and max(shifts) <= F.AUGMENT["shift_s"] * F.SAMPLE_RATE and len(shifts) > 30
    assert lo - 0.01 <= min(gains) and max(gains) <= hi + 0.01 and max(gains) - min(gains) > 10


def test_augmentation_noise_and_reverberation(F):
    y = word()
    outs = [F.augment(y, np.random.default_rng(k)) for k in range(200)]
    tail = [np.abs(o[-800:]).max() > 0 for o in outs]  # the last 50 ms hold no word
    share = np.mean(tail)
    assert abs(share - F.AUGMENT["noise_p"]) <= 0.1
    assert np.array_equal(F.augment(y, np.random.default_rng(5)), outs[5])
    dry = y.astype(np.float64)
    wet = F.reverberate(dry, np.random.default_rng(0), 0.2, 0.3)
    assert len(wet) == len(dry) + int(0.2 * F.SAMPLE_RATE) - 1
    assert np.mean(wet[len(dry):] ** 2) > 0
    assert np.mean(wet ** 2) * len(wet) / len(dry) == pytest.approx(np.mean(dry ** 2), rel=0.5)


@pytest.mark.parametrize("a", [0.6, -0.6])
def test_spectral_tilt(F, a):
    settings = {**F.AUGMENT, "noise_p": 0.0, "reverb_p": 0.0, "tilt_p": 1.0, "tilt": (a, a),
                "gain_db": (0.0, 0.0), "shift_s": 0.0}
    y = word()
    out = F.augment(y, np.random.default_rng(0), settings)
    f, before = welch(F.pad_or_trim_1d(y, F.WINDOW), fs=16000, nperseg=1024)
    _, after = welch(out, fs=16000, nperseg=1024)
    ratio = after / np.maximum(before, 1e-12)
    # the change of the spectrum between two bands is the filter's 1 - a z^-1
    lo_band, hi_band = (f > 300) & (f < 500), (f > 2300) & (f < 2700)
    response = np.abs(1 - a * np.exp(-2j * np.pi * f / 16000)) ** 2
    expected = response[hi_band].mean() / response[lo_band].mean()
    assert ratio[hi_band].mean() / ratio[lo_band].mean() == pytest.approx(expected, rel=0.1)
    assert np.sum(out.astype(np.float64) ** 2) == pytest.approx(np.sum(y.astype(np.float64) ** 2), rel=0.01)


def test_subtract_floor(F):
    x = torch.tensor([[[5.0, 1.0, 2.0, 9.0, 1.0]], [[0.0, 0.0, 0.0, 3.0, 4.0]]])
    assert torch.equal(F.subtract_floor(x.clone(), 0), x)
    floor = torch.quantile(x, 0.2, dim=-1, keepdim=True)
    assert torch.equal(F.subtract_floor(x.clone(), 20), (x - floor).clamp_min(0))
    assert torch.equal(F.subtract_floor(x.clone(), 20)[1], x[1])  # a silent background stays


def test_keep_top(F):
    x = torch.tensor([[[5.0, 1.0, 2.0], [9.0, 1.0, 7.5]], [[0.0, 0.5, 3.0], [0.0, 0.0, 0.0]]])
    assert torch.equal(F.keep_top(x.clone(), 0), x)
    # the first recording is lowered by 5; the second, below the span, stays as it is
    expected = torch.tensor([[[0.0, 0.0, 0.0], [4.0, 0.0, 2.5]], [[0.0, 0.5, 3.0], [0.0, 0.0, 0.0]]])
    assert torch.equal(F.keep_top(x.clone(), 4), expected)
    # louder by a constant (a gain in the log domain) gives the same features
    assert torch.equal(F.keep_top(x[:1] + 3.0, 4), expected[:1])
    assert torch.equal(F.normalise(x.clone(), 0, 4), expected)


def test_prepare_sets_and_its_cache(F, tmp_path):
    for cls, level in (("0", 2000.0), ("1", 8000.0)):
        (tmp_path / "c" / cls).mkdir(parents=True)
        for k in range(3):
            sf.write(tmp_path / "c" / cls / f"w{k}.wav", word(0.2 + 0.1 * k, level) / 32768, 16000,
                     subtype="PCM_16")
    sets = {"a": (tmp_path / "c", "augment"), "b": (tmp_path / "c", "clean")}
    got = F.prepare_sets(sets, seed=0, workers=2, cache_dir=tmp_path / "cache", corpus_settings={"k": 1},
                         progress=False)
    assert sorted(got) == ["a", "b"] and sorted(got["b"]) == ["0", "1"]
    fb = F.make_filterbank()
    for k in range(3):
        y = F.read_recording(tmp_path / "c" / "1" / f"w{k}.wav")
        assert torch.equal(got["b"]["1"][k], torch.from_numpy(fb(F.pad_or_trim_1d(y, F.WINDOW))))
        name = f"1/w{k}.wav"
        expected = fb(F.augment(y, F.item_rng(0, "augment", name)))
        assert torch.equal(got["a"]["1"][k], torch.from_numpy(expected))
    assert len(list((tmp_path / "cache").iterdir())) == 2
    shutil.rmtree(tmp_path / "c")  # read back from the cache, not from the recordings
    again = F.prepare_sets(sets, seed=0, workers=2, cache_dir=tmp_path / "cache", corpus_settings={"k": 1},
                           progress=False)
    for name in sets:
        for cls in ("0", "1"):
            assert torch.equal(again[name][cls], got[name][cls])
    with pytest.raises(FileNotFoundError):  # other settings: the cache does not serve them
        F.prepare_sets(sets, seed=1, workers=1, cache_dir=tmp_path / "cache", corpus_settings={"k": 1},
                       progress=False)
