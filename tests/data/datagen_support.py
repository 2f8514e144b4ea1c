"""Recordings written on the spot and a plain SciPy/NumPy formulation of the features."""
import os

import numpy as np
import soundfile as sf
from scipy.signal import sosfilt


def write_wav(path, data, sr, subtype="PCM_16", format=None):
    """Write `data` (samples in [-1, 1), [n] or [n, channels]) to `path` and return it."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    sf.write(path, data, sr, subtype=subtype, format=format)
    return str(path)


def tone(n, sr, hz=440.0, amp=0.5, phase=0.0):
    t = np.arange(n) / sr
    return (amp * np.sin(2 * np.pi * hz * t + phase)).astype(np.float32)


def noise(n, seed, amp=0.3):
    return (amp * np.random.default_rng(seed).uniform(-1, 1, n)).astype(np.float32)


def reference_features(fb, audio):
    """The features of one recording written plainly with SciPy and NumPy."""
    x = np.asarray(audio).squeeze()
    bin_samples = int(round(fb.sim_time_s * fb.sample_rate))
    n_frames = x.shape[0] // bin_samples
    out = np.zeros((len(fb.sos_bank), n_frames), dtype=np.float32)
    used = x[: n_frames * bin_samples]
    for i, sos in enumerate(fb.sos_bank):
        y = sosfilt(sos, used)
        y2 = np.log(y * y + 1.0).astype(np.float32)
        out[i] = y2.reshape(n_frames, bin_samples).mean(axis=1)
    return out


def fp_mode():
    """How this thread's floating-point unit treats subnormal numbers, seen through NumPy's
    arithmetic: (subnormal results become 0, subnormal operands are read as 0)."""
    return bool(np.float64(2.0 ** -1022) / 4.0 == 0.0), bool(np.float64(2.0 ** -1074) + 0.0 == 0.0)


def worker_task_with_bank(sos_bank, audio):
    """In a preparation pool process (set up by the kit's initializer): the kit's task on
    `audio` with the worker's filterbank given `sos_bank`, and the process's mode after it."""
    from qalixsdk.data import QalixDatagen

    QalixDatagen._WORKER_FILT.sos_bank[:] = sos_bank
    _, features = QalixDatagen._worker_classification_one(("a/x.wav", audio))
    return features, fp_mode()
