"""The Mirel log filterbank: its design (SciPy's filters) and its call (the features)."""
import concurrent.futures
import inspect
import math
import multiprocessing
import warnings

import numpy as np
import pytest
from scipy.signal import iirpeak, tf2sos

from datagen_support import fp_mode, noise, reference_features, tone, worker_task_with_bank

MIREL = [97.6, 142.3, 191.5, 266.1, 380.6, 528.7, 754.3, 1049.0, 1494.0, 2081.0, 2960.0,
         4117.0, 5835.0, 8106.0, 11460.0, 15900.0]


# ---------------------------------------------------------------------------- design

@pytest.mark.parametrize("sr, kept", [(8000, 11), (16000, 13), (31800, 15), (32000, 16)])
def test_retained_frequencies(D, sr, kept):
    fb = D.MirelLogFilterbank(D.HW_FREQS["mirel"], sample_rate=sr)
    assert fb.center_frequencies_hz == MIREL[:kept]
    assert len(fb.sos_bank) == kept


@pytest.mark.parametrize("freqs, kept", [
    ([1000, 500], [1000.0, 500.0]),
    ([0, -5, 1000], [1000.0]),
    ([1000, 1000], [1000.0, 1000.0]),
    (["250", np.float32(2000.0), np.int64(300), float("nan"), 7999.0, 8000.0], [250.0, 2000.0, 300.0, 7999.0]),
    ((f for f in [100.0, 9000.0]), [100.0]),
])
def test_order_repeats_and_conversion(D, freqs, kept):
    fb = D.MirelLogFilterbank(freqs, 16000)
    assert fb.center_frequencies_hz == kept
    assert all(type(f) is float for f in fb.center_frequencies_hz)


def test_sos_bank_is_scipys_design(D):
    fb = D.MirelLogFilterbank(D.HW_FREQS["mirel"], sample_rate=16000, qfactor=3)
    assert fb.qfactor == 3.0 and type(fb.qfactor) is float
    for f, sos in zip(fb.center_frequencies_hz, fb.sos_bank):
        b, a = iirpeak(f / 8000.0, 3.0)
        np.testing.assert_array_equal(sos, tf2sos(b, a))
        assert sos.shape == (1, 6) and sos.dtype == np.float64 and sos[0, 3] == 1.0
    twin = D.MirelLogFilterbank([1000, 1000])
    np.testing.assert_array_equal(twin.sos_bank[0], twin.sos_bank[1])


def test_attributes_signature_and_unused_flags(D):
    sig = inspect.signature(D.MirelLogFilterbank)
    assert str(sig) == ("(center_frequencies_hz, sample_rate: int = 16000, qfactor: float = 2.0, "
                        "sim_time_s: float = 0.001, drop_out_of_range: bool = True, warn: bool = True)")
    fb = D.MirelLogFilterbank([1000], sim_time_s=1)
    assert (fb.sample_rate, fb.qfactor, fb.sim_time_s) == (16000, 2.0, 1.0)
    assert type(fb.sim_time_s) is float
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        off = D.MirelLogFilterbank([100, 9000], 16000, 2.0, 0.001, False, False)
    assert off.center_frequencies_hz == [100.0]


NO_FREQ = ("No valid center frequencies for sample_rate=100. Nyquist=50.0Hz. "
           "Please lower frequencies or increase sample rate.")
Q_TEXT = "qfactor must be a finite number > 0"


@pytest.mark.parametrize("args, kwargs, exc, text", [
    # Argument kinds first, in the order of the arguments.
    (([1000],), {"sample_rate": 16000.0, "qfactor": "x"}, TypeError,
     "Argument 'sample_rate' has incorrect type (expected int, got float)"),
    (([1000],), {"sample_rate": True}, TypeError,
     "Argument 'sample_rate' has incorrect type (expected int, got bool). "
     "Subclasses of built-in types are refused."),
    (([1000],), {"sample_rate": np.int64(16000)}, TypeError,
     "Argument 'sample_rate' has incorrect type (expected int, got numpy.int64)"),
    (([1000],), {"sample_rate": None}, TypeError,
     "Argument 'sample_rate' has incorrect type (expected int, got NoneType)"),
    (([1000],), {"qfactor": "2", "sim_time_s": None}, TypeError,
     "MirelLogFilterbank.__init__() argument 'qfactor' must be a real number, not str"),
    (([1000],), {"sim_time_s": "0.001"}, TypeError,
     "MirelLogFilterbank.__init__() argument 'sim_time_s' must be a real number, not str"),
    # Then the values, sim_time_s before sample_rate before qfactor before the frequencies.
    ((["abc"],), {"sample_rate": 0, "sim_time_s": 0, "qfactor": -1}, ValueError, "sim_time_s must be > 0"),
    ((["abc"],), {"sample_rate": 0, "qfactor": -1}, ValueError, "sample_rate must be > 0"),
    ((["abc"],), {"qfactor": -1.0}, ValueError, Q_TEXT),
    (([1000],), {"qfactor": 0}, ValueError, Q_TEXT),
    (([1000],), {"qfactor": math.nan}, ValueError, Q_TEXT),
    (([1000],), {"qfactor": math.inf}, ValueError, Q_TEXT),
    ((5,), {}, TypeError, "'int' object is not iterable"),
    ((["abc"],), {}, ValueError, "could not convert string to float: 'abc'"),
    (([None],), {}, TypeError, "float() argument must be a string or a real number, not 'NoneType'"),
    (([[1000]],), {}, TypeError, "float() argument must be a string or a real number, not 'list'"),
    ((MIREL,), {"sample_rate": 100}, ValueError, NO_FREQ),
])
def test_construction_failures(D, args, kwargs, exc, text):
    with pytest.raises(exc) as err:
        D.MirelLogFilterbank(*args, **kwargs)
    assert str(err.value) == text


def test_call_errors_of_the_constructor(D):
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'center_frequencies_hz'"):
        D.MirelLogFilterbank()
    with pytest.raises(TypeError, match="unexpected keyword argument 'sr'"):
        D.MirelLogFilterbank([1000], sr=16000)
    with pytest.raises(TypeError, match="takes from 2 to 7 positional arguments but 8 were given"):
        D.MirelLogFilterbank([1000], 16000, 2.0, 0.001, True, True, 1)


# ---------------------------------------------------------------------------- the call

@pytest.fixture(scope="module")
def bank(D):
    return D.MirelLogFilterbank(D.HW_FREQS["mirel"], sample_rate=16000)


def signal(dtype, n=4000):
    x = tone(n, 16000, hz=700) + noise(n, seed=3)
    if np.issubdtype(dtype, np.integer):
        return (x * 20000).astype(dtype)
    return (x * 3000).astype(dtype)


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int16, np.int32, np.uint8, np.float16])
@pytest.mark.parametrize("shape", ["n", "1n", "n1"])
def test_call_equals_plain_scipy(bank, dtype, shape):
    x = signal(dtype)
    shaped = {"n": x, "1n": x[None, :], "n1": x[:, None]}[shape]
    before = shaped.copy()
    out = bank(shaped)
    ref = reference_features(bank, x)
    assert out.dtype == np.float32 and out.shape == (13, 250) and out.flags.c_contiguous
    np.testing.assert_array_max_ulp(out, ref, maxulp=2)
    np.testing.assert_array_equal(shaped, before)


def test_call_strided_lists_and_many_bands(D, bank):
    x = signal(np.float64, 8000)
    np.testing.assert_array_equal(bank(x[::2]), bank(np.ascontiguousarray(x[::2])))
    np.testing.assert_array_equal(bank(list(x[:64])), bank(x[:64]))
    wide = D.MirelLogFilterbank(np.linspace(50, 23000, 21), sample_rate=48000, sim_time_s=0.0005)
    np.testing.assert_array_max_ulp(wide(x), reference_features(wide, x), maxulp=2)


def test_cascades_of_several_sections(D, bank):
    """Bands with more than one section (a user's sos_bank) run the whole cascade."""
    fb = D.MirelLogFilterbank([300, 1000, 3000])
    fb.sos_bank[1] = np.vstack([fb.sos_bank[1], fb.sos_bank[2], fb.sos_bank[0]])
    x = signal(np.float32)
    np.testing.assert_array_max_ulp(fb(x), reference_features(fb, x), maxulp=2)


def test_bins_frames_and_edges(bank):
    x = signal(np.float32, 16 * 3 + 5)
    out = bank(x)
    assert out.shape == (13, 3)
    np.testing.assert_array_equal(out, bank(x[:48]))
    for short in [np.zeros(0, np.float32), np.ones(15, np.float32)]:
        empty = bank(short)
        assert empty.shape == (13, 0) and empty.dtype == np.float32
    assert not bank(np.zeros(160)).any()
    long = bank(signal(np.float32, 16000))
    assert long.shape == (13, 1000)


@pytest.mark.parametrize("product, bins", [(1.5, 2), (2.5, 2), (22.05, 22), (16.0, 16)])
def test_bin_length_rounds_half_to_even(D, product, bins):
    fb = D.MirelLogFilterbank([1000])
    fb.sample_rate, fb.sim_time_s = 100, product / 100
    x = signal(np.float64, 100)
    out = fb(x)
    assert out.shape == (1, 100 // bins)
    np.testing.assert_array_max_ulp(out, reference_features(fb, x), maxulp=2)


@pytest.mark.parametrize("audio, sim_time, text", [
    (np.zeros((2, 40)), 0.001, "Expected 1D audio after squeeze()."),
    (np.zeros((2, 40)), 1e-9, "Expected 1D audio after squeeze()."),
    (np.zeros(1), 0.001, "Expected 1D audio after squeeze()."),
    (np.zeros((1, 1)), 0.001, "Expected 1D audio after squeeze()."),
    (3.0, 0.001, "Expected 1D audio after squeeze()."),
    (np.zeros(40), 0.5 / 16000, "sim_time_s too small -> bin_samples <= 0"),
    (np.zeros(40), math.nan, "cannot convert float NaN to integer"),
])
def test_call_failures(D, audio, sim_time, text):
    fb = D.MirelLogFilterbank([1000])
    fb.sim_time_s = sim_time
    with pytest.raises(ValueError) as err:
        fb(audio)
    assert str(err.value) == text


def test_nan_spreads_from_its_bin(bank):
    x = signal(np.float32, 160)
    x[40] = np.nan
    out = bank(x)
    assert np.isfinite(out[:, :2]).all() and np.isnan(out[:, 2:]).all()


@pytest.mark.parametrize("audio, dtype", [
    (["a", "b", "c"], "<U1"),
    (np.ones(40, np.complex128), "complex128"),
    (np.array([1.0, None] * 20, dtype=object), "object"),
    (np.array(["2024-01-01"] * 40, dtype="datetime64[D]"), "datetime64[D]"),
])
def test_non_real_input_is_refused(bank, audio, dtype):
    with pytest.raises(TypeError) as err:
        bank(audio)
    assert str(err.value) == f"Expected real-valued audio samples, got dtype {dtype}"


class ArrayFails:
    def __init__(self, exc):
        self.exc = exc

    def __array__(self, *args, **kwargs):
        raise self.exc


@pytest.mark.parametrize("entry, text", [
    (np.zeros(6), "sos_bank[1]: sos array must be shape (n_sections, 6), n_sections >= 1, got shape (6,)"),
    (np.zeros((1, 5)), "sos_bank[1]: sos array must be shape (n_sections, 6), n_sections >= 1, got shape (1, 5)"),
    (np.zeros((0, 6)), "sos_bank[1]: sos array must be shape (n_sections, 6), n_sections >= 1, got shape (0, 6)"),
    (np.array([[1, 0, 0, 2, 0, 0]]), "sos_bank[1]: sos[:, 3] should be all ones"),
    ("abc", "sos_bank[1]: sos array must hold real numbers, got dtype <U3"),
    (np.ones((1, 6), np.complex128), "sos_bank[1]: sos array must hold real numbers, got dtype complex128"),
    ([[1, 0, 0, 1, 0], [1, 0, 0, 1, 0, 0]], "sos_bank[1]: cannot be read as an sos array"),
    (ArrayFails(TypeError("no array")), "sos_bank[1]: cannot be read as an sos array"),
])
def test_malformed_sos_entry_names_its_band(D, entry, text):
    fb = D.MirelLogFilterbank([300, 1000, 3000])
    fb.sos_bank[1] = entry
    with pytest.raises(ValueError) as err:
        fb(np.ones(64))
    assert str(err.value) == text


def test_memory_error_propagates(D):
    fb = D.MirelLogFilterbank([300, 1000])
    fb.sos_bank[0] = ArrayFails(MemoryError("out of memory"))
    with pytest.raises(MemoryError, match="out of memory"):
        fb(np.ones(64))


def test_call_signature_and_pickling(D, bank):
    import pickle
    assert str(inspect.signature(D.MirelLogFilterbank.__call__)) == (
        "(self, audio_1d: numpy.ndarray) -> numpy.ndarray")
    x = signal(np.float32)
    copy = pickle.loads(pickle.dumps(bank))
    np.testing.assert_array_equal(copy(x), bank(x))


# ---------------------------------------------------------------------------- subnormal numbers
# The kernel runs with subnormal numbers flushed to zero: values that would be subnormal (a
# filter state or output, a sample, a coefficient) are 0 instead; nothing else changes, and
# the calling thread's own mode is left as it was.

@pytest.fixture
def flush_off(D):
    """Runs a call with the flush switched off (the arithmetic without it)."""
    def call(fb, x):
        before = D._set_flush_subnormals(False)
        try:
            return fb(x)
        finally:
            D._set_flush_subnormals(before)

    yield call
    assert D._set_flush_subnormals(True) is True


def spoken(n_word, n_window, seed):
    """A word-like sound (a tone with noise under a rise and fall) zero-padded to the window,
    as the spoken-digit job fits its recordings."""
    word = (tone(n_word, 16000, hz=180) + tone(n_word, 16000, hz=1300) + noise(n_word, seed))
    word = (word * np.hanning(n_word) * 12000).astype(np.float32)
    out = np.zeros(n_window, np.float32)
    out[:n_word] = word
    return out


def cascade_bank(D):
    fb = D.MirelLogFilterbank([300, 1000, 3000])
    fb.sos_bank[1] = np.vstack([fb.sos_bank[1], fb.sos_bank[2], fb.sos_bank[0]])
    return fb


@pytest.mark.parametrize("make_bank, make_x", [
    (None, lambda: signal(np.float32)),
    (None, lambda: signal(np.float64)),
    (None, lambda: signal(np.int16)),
    (cascade_bank, lambda: signal(np.float32)),
    # zero-padded words: their filter states decay into subnormal numbers in the tail
    (lambda D: D.MirelLogFilterbank(D.HW_FREQS["mirel"], sim_time_s=0.01), lambda: spoken(6000, 12800, seed=5)),
    (lambda D: D.MirelLogFilterbank(D.HW_FREQS["mirel"]), lambda: spoken(4000, 48000, seed=6)),
], ids=["float32", "float64", "int16", "cascade", "padded", "padded-long"])
def test_flush_keeps_the_features(D, bank, flush_off, make_bank, make_x):
    fb = make_bank(D) if make_bank else bank
    x = make_x()
    out = fb(x)
    assert out.any()
    np.testing.assert_array_equal(out, flush_off(fb, x))
    np.testing.assert_array_equal(out, reference_features(fb, x))


# Banks and recordings at the magnitudes the flush changes: a subnormal sample (float64 and
# float32) lifted by a huge b0, and a subnormal state of a first section lifted by the next.
SUBNORMAL_CASES = {
    "float64 sample": ([[2.0 ** 1023, 0, 0, 1, 0, 0]], np.full(16, 2.0 ** -1030)),
    "float32 sample": ([[2.0 ** 140, 0, 0, 1, 0, 0]], np.full(16, 2.0 ** -140, np.float32)),
    "state": ([[0, 2.0 ** -1000, 0, 1, 0, 0], [2.0 ** 1023, 0, 0, 1, 0, 0]],
              np.r_[2.0 ** -40, np.zeros(15)]),
}


@pytest.mark.parametrize("case", SUBNORMAL_CASES)
def test_subnormal_values_become_zero(D, flush_off, case):
    sos, x = SUBNORMAL_CASES[case]
    fb = D.MirelLogFilterbank([1000.0])
    fb.sos_bank[0] = np.array(sos, dtype=np.float64)
    unflushed = flush_off(fb, x)
    assert unflushed[0, 0] > 0
    np.testing.assert_array_equal(unflushed, reference_features(fb, x))
    np.testing.assert_array_equal(fb(x), np.zeros((1, 1), np.float32))


def huge_bin_call(D):
    """A call whose kernel fails inside (std::bad_alloc: its bin buffer cannot be had)."""
    fb = D.MirelLogFilterbank([1000.0])
    fb.sim_time_s = 2.0 ** 53 / 16000
    with pytest.raises(MemoryError):
        fb(np.broadcast_to(np.float32(1.0), (2 ** 53,)))


@pytest.mark.parametrize("path", ["return", "exception"])
@pytest.mark.parametrize("caller_flushes", [False, True])
def test_calling_thread_keeps_its_mode(D, bank, path, caller_flushes):
    torch = pytest.importorskip("torch")
    assert fp_mode() == (False, False)
    torch.set_flush_denormal(caller_flushes)
    try:
        assert fp_mode() == (caller_flushes, caller_flushes)
        if path == "return":
            bank(signal(np.float32))
        else:
            huge_bin_call(D)
        mode = fp_mode()
    finally:
        torch.set_flush_denormal(False)
    assert mode == (caller_flushes, caller_flushes)


@pytest.mark.parametrize("start", ["fork", "spawn"])  # spawn: a fresh module, its default setting
def test_pool_workers_run_the_kernel_flushed(D, flush_off, start):
    sos, x = SUBNORMAL_CASES["float64 sample"]
    fb = D.MirelLogFilterbank([1000.0])
    fb.sos_bank[0] = np.array(sos)
    assert flush_off(fb, x)[0, 0] > 0
    ctx = multiprocessing.get_context(start)
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=ctx, initializer=D._init_worker_filterbank,
                                                initargs=(16000, 0.001, 2.0, [1000.0], 16)) as pool:
        features, mode = pool.submit(worker_task_with_bank, [np.array(sos)], x).result()
    np.testing.assert_array_equal(features, np.zeros((1, 1), np.float32))
    assert mode == (False, False) and fp_mode() == (False, False)


def test_flush_setting(D, flush_off):
    assert D._set_flush_subnormals(False) is True
    assert D._set_flush_subnormals(False) is False
    assert D._set_flush_subnormals(True) is False
    with pytest.raises(TypeError) as err:
        D._set_flush_subnormals(1)
    assert str(err.value) == "Argument 'enabled' has incorrect type (expected bool, got int)"
    assert str(inspect.signature(D._set_flush_subnormals)) == "(enabled: bool) -> bool"
