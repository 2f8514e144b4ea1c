"""The data generator: construction, its filterbank, the pool workers and prepare()."""
import concurrent.futures
import inspect
import logging
import multiprocessing
import os
import pathlib
import pickle

import numpy as np
import pytest
import torch

from datagen_support import noise, tone, write_wav

BAND_LINE = "Using 13 valid freqs out of 16 for sr=16000Hz (Nyquist=8000.0Hz)."


def band_lines(caplog):
    return [r for r in caplog.records if r.name == "root" and r.getMessage().startswith("Using ")]


# ---------------------------------------------------------------------------- construction

def test_constructor_stores_attributes_in_order(D, loader_config):
    cfg = loader_config()
    assert str(inspect.signature(D.QalixDataGen)) == (
        "(data_parent: str, sample_rate: int, recording_duration_s: float, sim_time_s: float, "
        "dataloader_config: qalixsdk.data.QalixDatagen.QalixDataloaderConfig, "
        "task: Literal['classification', 'regression'] = 'classification', "
        "return_layout: str = 'TF', return_filename: bool = False)")
    g = D.QalixDataGen("data", 16000, 1, 0.001, cfg, "speech", "XY", 1)
    assert list(vars(g)) == ["data_parent", "cfg", "dataloader_cfg", "task", "return_layout",
                             "sample_rate", "sim_time_s", "recording_duration_s", "_data_by_class",
                             "_pairs", "return_filename", "_filenames_by_class"]
    assert g.cfg is D.config and g.dataloader_cfg is cfg
    assert (g.recording_duration_s, g.sim_time_s, g.return_filename) == (1.0, 0.001, True)
    assert type(g.recording_duration_s) is float
    assert g._data_by_class is None and g._pairs is None and g._filenames_by_class is None


def test_constructor_takes_config_bound_at_construction(D, loader_config, monkeypatch):
    other = D.FilterConfig(4.0)
    monkeypatch.setattr(D, "config", other)
    assert D.QalixDataGen("data", 16000, 1.0, 0.001, loader_config()).cfg is other


@pytest.mark.parametrize("args, text", [
    ((pathlib.Path("data"), 16000, 1.0, 0.001), "Argument 'data_parent' has incorrect type (expected str, got PosixPath)"),
    (("data", 16000.0, 1.0, 0.001), "Argument 'sample_rate' has incorrect type (expected int, got float)"),
    (("data", 16000, "1.0", 0.001), "QalixDataGen.__init__() argument 'recording_duration_s' must be a real number, not str"),
    (("data", 16000, 1.0, None), "QalixDataGen.__init__() argument 'sim_time_s' must be a real number, not NoneType"),
])
def test_constructor_type_errors(D, loader_config, args, text):
    with pytest.raises(TypeError) as err:
        D.QalixDataGen(*args, loader_config())
    assert str(err.value) == text
    with pytest.raises(TypeError, match=r"has incorrect type \(expected str, got bytes\)"):
        D.QalixDataGen("data", 16000, 1.0, 0.001, loader_config(), return_layout=b"TF")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'dataloader_config'"):
        D.QalixDataGen("data", 16000, 1.0, 0.001)


def test_make_filterbank_logs_one_line(D, loader_config, caplog, monkeypatch):
    g = D.QalixDataGen("data", 16000, 1.0, 0.001, loader_config())
    with caplog.at_level(logging.WARNING):
        fb = g._make_filterbank()
    assert [(r.levelname, r.getMessage()) for r in band_lines(caplog)] == [("WARNING", BAND_LINE)]
    assert len(fb.center_frequencies_hz) == 13 and fb.qfactor == 2.0
    caplog.clear()
    monkeypatch.setattr(g, "cfg", D.FilterConfig(5))
    assert g._make_filterbank().qfactor == 5.0
    for cfg, exc in [(loader_config(_freq_set_name="other"), KeyError),
                     (loader_config(), ValueError)]:
        caplog.clear()
        g = D.QalixDataGen("data", 16000 if exc is KeyError else 100, 1.0, 0.01, cfg)
        with caplog.at_level(logging.WARNING), pytest.raises(exc):
            g._make_filterbank()
        assert band_lines(caplog) == []


# ---------------------------------------------------------------------------- pool workers

@pytest.fixture
def no_worker_state(D):
    yield
    D._WORKER_FILT = None
    D._WORKER_TARGET_LEN = None


def test_tasks_need_the_initializer(D):
    with pytest.raises(AssertionError) as err:
        D._worker_classification_one(("a/x.wav", np.zeros(10, np.float32)))
    assert str(err.value) == ""
    with pytest.raises(AssertionError):
        D._worker_regression_one(item=("x", "x.wav", np.zeros(10, np.float32)))


def test_initializer_and_tasks_in_process(D, no_worker_state):
    D._init_worker_filterbank(16000, 0.001, 2, D.HW_FREQS["mirel"], 16000)
    assert D._WORKER_TARGET_LEN == 16000 and D._WORKER_FILT.qfactor == 2.0
    assert D._WORKER_FILT.center_frequencies_hz == D.HW_FREQS["mirel"][:13]
    for n in [12000, 16000, 20000]:
        y = tone(n, 16000, 500)
        name, f = D._worker_classification_one(("a/x.wav", y))
        assert name == "a/x.wav" and f.shape == (13, 1000) and f.dtype == np.float32
        np.testing.assert_array_equal(f, D._WORKER_FILT(D.pad_or_trim_1d(y, 16000)))
    stem, fn, f = D._worker_regression_one(("x", "x.wav", tone(100, 16000)))
    assert (stem, fn, f.shape) == ("x", "x.wav", (13, 1000))
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 3, got 2\)$"):
        D._worker_regression_one(("x", tone(10, 16000)))
    with pytest.raises(ValueError, match="Expected 1D audio after squeeze"):
        D._worker_classification_one(("x", np.zeros((16000, 2))))
    with pytest.raises(ValueError, match="could not broadcast"):
        D._worker_classification_one(("x", np.zeros((2, 10))))


@pytest.mark.parametrize("args, text", [
    ((16000, 0.001, 2.0, [1000.0], True), "Argument 'target_len' has incorrect type (expected int, got bool). "
                                          "Subclasses of built-in types are refused."),
    ((16000.0, 0.001, 2.0, [1000.0], 10), "Argument 'sample_rate' has incorrect type (expected int, got float)"),
    ((16000.0, "x", 2.0, [1000.0], 10), "_init_worker_filterbank() argument 'sim_time_s' must be a real number, not str"),
])
def test_initializer_argument_types(D, args, text, no_worker_state):
    with pytest.raises(TypeError) as err:
        D._init_worker_filterbank(*args)
    assert str(err.value) == text


def test_pool_functions_pickle_by_reference_into_spawned_workers(D):
    for fn in [D._init_worker_filterbank, D._worker_classification_one, D._worker_regression_one]:
        assert pickle.loads(pickle.dumps(fn)) is fn
    items = [("a/x.wav", tone(n, 16000, 700)) for n in (800, 1600)]
    ctx = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=ctx, initializer=D._init_worker_filterbank,
                                                initargs=(16000, 0.001, 2.0, D.HW_FREQS["mirel"], 1600)) as pool:
        got = list(pool.map(D._worker_classification_one, items))
    fb = D.MirelLogFilterbank(D.HW_FREQS["mirel"])
    for (name, y), (got_name, f) in zip(items, got):
        assert got_name == name
        np.testing.assert_array_equal(f, fb(D.pad_or_trim_1d(y, 1600)))


# ---------------------------------------------------------------------------- prepare()

def expected_features(D, folder, duration=0.25):
    fb = D.MirelLogFilterbank(D.HW_FREQS["mirel"])
    target = int(round(duration * 16000))
    out = {}
    for cls, items in D.load_wavs_by_class_with_names(folder).items():
        out[cls] = ([rel for rel, _ in items], np.stack([fb(D.pad_or_trim_1d(y, target)) for _, y in items]))
    return out


@pytest.mark.parametrize("workers", [1, 2])
def test_prepare_classification(D, class_folder, loader_config, caplog, workers):
    g = D.QalixDataGen(class_folder, 16000, 0.25, 0.001,
                       loader_config(preprocess_num_workers=workers, preprocess_chunksize=1))
    with caplog.at_level(logging.WARNING):
        data = g.prepare()
    assert [r.getMessage() for r in band_lines(caplog)] == [BAND_LINE]
    assert data is g._data_by_class and g._pairs is None
    assert list(data) == list(g._filenames_by_class) == ["B", "a", "dog"]
    expected = expected_features(D, class_folder)
    for cls, tensor in data.items():
        names, feats = expected[cls]
        assert g._filenames_by_class[cls] == names
        assert tensor.dtype == torch.float32 and tensor.shape == (len(names), 13, 250)
        np.testing.assert_array_equal(tensor.numpy(), feats)


def test_pool_and_serial_paths_are_identical(D, class_folder, loader_config, monkeypatch):
    """The pool is a real process pool with the initializer and its five values; with one
    worker no pool is made. Both give the same tensors and names."""
    made = []
    real = D.ProcessPoolExecutor

    def spy(*args, **kwargs):
        made.append(kwargs)
        return real(*args, **kwargs)

    monkeypatch.setattr(D, "ProcessPoolExecutor", spy)
    results = {}
    for workers in (1, 2):
        g = D.QalixDataGen(class_folder, 16000, 0.2, 0.002,
                           loader_config(preprocess_num_workers=workers, preprocess_chunksize=2))
        results[workers] = (g.prepare(), g._filenames_by_class)
    assert len(made) == 3  # one pool per class on the pool path, none on the serial one
    assert made[0]["max_workers"] == 2 and made[0]["initializer"] is D._init_worker_filterbank
    assert made[0]["initargs"] == (16000, 0.002, 2.0, D.HW_FREQS["mirel"], 3200)
    assert made[0]["initargs"][3] is D.HW_FREQS["mirel"]
    assert results[1][1] == results[2][1]
    for cls in results[1][0]:
        assert results[1][0][cls].shape == (results[1][0][cls].shape[0], 13, 100)
        assert torch.equal(results[1][0][cls], results[2][0][cls])


def write_regression(root, stems, T, layout="TF", bad=None):
    for i, stem in enumerate(stems):
        write_wav(os.path.join(root, "wavs", stem + ".wav"), tone(3000 + 500 * i, 16000, 300 + 100 * i), 16000)
    os.makedirs(os.path.join(root, "target"), exist_ok=True)
    for i, stem in enumerate(stems):
        shape = (T, 2) if layout == "TF" else (2, T)
        y = torch.arange(2 * T).reshape(shape) + i
        if stem == bad:
            y = torch.zeros(T - 1)
        torch.save(y, os.path.join(root, "target", stem + ".pt"))


@pytest.mark.parametrize("workers", [1, 2])
@pytest.mark.parametrize("layout, names", [("TF", False), ("FT", True)])
def test_prepare_regression(D, tmp_path, loader_config, workers, layout, names):
    write_regression(str(tmp_path), ["b", "a", "c.1"], 250, layout)
    g = D.QalixDataGen(str(tmp_path), 16000, 0.25, 0.001,
                       loader_config(preprocess_num_workers=workers), "regression", layout, names)
    pairs = g.prepare()
    assert pairs is g._pairs and g._data_by_class is None
    fb = D.MirelLogFilterbank(D.HW_FREQS["mirel"])
    for (stem, fn, y), pair in zip(D.load_wavs_flat_with_names(str(tmp_path / "wavs")), pairs):
        feats = torch.from_numpy(fb(D.pad_or_trim_1d(y, 4000)))
        x = feats.t() if layout == "TF" else feats
        assert len(pair) == (3 if names else 2)
        assert torch.equal(pair[0], x) and pair[0].dtype == torch.float32
        assert pair[0].is_contiguous()
        assert pair[1].dtype == torch.float32
        assert torch.equal(pair[1], D.load_target_tensor(str(tmp_path / "target"), stem).float())
        if names:
            assert pair[2] == fn
    assert [p[2] for p in pairs if names] == (["a.wav", "b.wav", "c.1.wav"] if names else [])


def test_failure_order_and_nothing_stored(D, class_folder, loader_config, caplog, tmp_path):
    """Each failure of prepare() in its place, and a failed call keeps what an earlier
    call stored."""
    def gen(**kw):
        args = dict(data_parent=class_folder, sample_rate=16000, recording_duration_s=0.1,
                    sim_time_s=0.001, dataloader_config=loader_config())
        args.update(kw)
        return D.QalixDataGen(**args)

    cases = [
        (dict(recording_duration_s=-0.5, sim_time_s=0.0,
              dataloader_config=loader_config(_freq_set_name="x")), ValueError,
         "recording_duration_s must be >= 0, got -0.5", 0),
        (dict(sim_time_s=0.0, dataloader_config=loader_config(_freq_set_name="x")), KeyError, "'x'", 0),
        (dict(sim_time_s=0.5 / 16000, sample_rate=16000), ValueError, "sim_time_s too small -> bin_samples <= 0", 0),
        (dict(sample_rate=-16000, sim_time_s=-0.001), ValueError, "sim_time_s must be > 0", 0),
        (dict(sample_rate=100, sim_time_s=0.01), ValueError,
         "No valid center frequencies for sample_rate=100. Nyquist=50.0Hz. Please lower frequencies or "
         "increase sample rate.", 0),
        (dict(task="Classification"), ValueError, "task must be 'classification' or 'regression'", 1),
        (dict(data_parent=str(tmp_path)), ValueError, f"No valid WAVs found under {tmp_path}", 1),
        (dict(task="regression"), ValueError, f"wavs folder not found: {os.path.join(class_folder, 'wavs')}", 1),
    ]
    for kw, exc, text, lines in cases:
        g = gen(**kw)
        caplog.clear()
        with caplog.at_level(logging.WARNING), pytest.raises(exc) as err:
            g.prepare()
        assert str(err.value) == text
        assert len(band_lines(caplog)) == lines
        assert g._data_by_class is None and g._pairs is None and g._filenames_by_class is None


def test_failed_preparation_keeps_earlier_results(D, class_folder, loader_config):
    g = D.QalixDataGen(class_folder, 16000, 0.1, 0.001, loader_config(preprocess_num_workers=2))
    first = g.prepare()
    names = g._filenames_by_class
    write_wav(os.path.join(class_folder, "zz", "stereo.wav"), np.zeros((100, 2)), 16000)
    # A recording that fails in a pool worker: the worker's exception ends the preparation.
    with open(os.path.join(class_folder, "zz", "broken.wav"), "w") as f:
        f.write("not audio")
    with pytest.raises(Exception):
        g.prepare()
    assert g._data_by_class is first and g._filenames_by_class is names


def test_pool_task_error_propagates(D, class_folder, loader_config, monkeypatch):
    g = D.QalixDataGen(class_folder, 16000, 0.1, 0.001, loader_config(preprocess_num_workers=2))
    loaded = D.load_wavs_by_class_with_names(class_folder)
    loaded["a"][1] = ("a/2d.wav", np.zeros((1600, 2), np.float32))
    monkeypatch.setattr(D, "load_wavs_by_class_with_names", lambda *a, **k: loaded)
    with pytest.raises(ValueError, match=r"^Expected 1D audio after squeeze\(\)\.$"):
        g.prepare()
    assert g._data_by_class is None


def test_regression_failures_after_filtering(D, tmp_path, loader_config):
    write_regression(str(tmp_path), ["a", "b"], 250, bad="b")
    g = D.QalixDataGen(str(tmp_path), 16000, 0.25, 0.001, loader_config(), "regression")
    with pytest.raises(ValueError, match="^Regression target time dimension mismatch for file 'b'"):
        g.prepare()
    assert g._pairs is None
    g.return_layout = "tf"
    with pytest.raises(ValueError, match="^return_layout must be 'TF' or 'FT'$"):
        g.prepare()
    os.remove(tmp_path / "target" / "b.pt")
    g.return_layout = "TF"
    with pytest.raises(FileNotFoundError, match="^Missing target tensor for 'b'"):
        g.prepare()
    assert g._pairs is None


@pytest.mark.parametrize("duration, sim_time, T", [(0.25, 0.001, 250), (0.0005, 0.001, 0), (0.25, 2.5 / 16000, 2000)])
def test_frames_per_recording(D, class_folder, loader_config, duration, sim_time, T):
    g = D.QalixDataGen(class_folder, 16000, duration, sim_time, loader_config())
    assert all(t.shape[1:] == (13, T) for t in g.prepare().values())
