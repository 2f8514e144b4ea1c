"""Module settings of the feature generation: tables, frozen records, import-time state."""
import dataclasses
import os
import subprocess
import sys
import textwrap

import pytest

MIREL = [97.6, 142.3, 191.5, 266.1, 380.6, 528.7, 754.3, 1049.0, 1494.0, 2081.0, 2960.0,
         4117.0, 5835.0, 8106.0, 11460.0, 15900.0]


def test_tables(D):
    assert list(D.PCM_SUBTYPE_TO_BITS.items()) == [
        ("PCM_S8", 8), ("PCM_U8", 8), ("PCM_16", 16), ("PCM_24", 24), ("PCM_32", 32)]
    assert list(D.HW_FREQS) == ["mirel"]
    assert D.HW_FREQS["mirel"] == MIREL
    assert all(type(f) is float for f in D.HW_FREQS["mirel"])
    assert D.TaskType.__args__ == ("classification", "regression")
    assert D._WORKER_FILT is None and D._WORKER_TARGET_LEN is None


def test_module_names_in_order(D):
    names = [n for n in vars(D) if n in {
        "PCM_SUBTYPE_TO_BITS", "FilterConfig", "QalixDataloaderConfig", "config", "HW_FREQS",
        "load_wavs_by_class_with_names", "pad_or_trim_1d", "load_wavs_flat_with_names",
        "load_target_tensor", "validate_regression_target_shape", "MirelLogFilterbank",
        "TaskType", "_WORKER_FILT", "_WORKER_TARGET_LEN", "_init_worker_filterbank",
        "_worker_classification_one", "_worker_regression_one", "QalixDataGen"}]
    assert names == [
        "PCM_SUBTYPE_TO_BITS", "FilterConfig", "QalixDataloaderConfig", "config", "HW_FREQS",
        "load_wavs_by_class_with_names", "pad_or_trim_1d", "load_wavs_flat_with_names",
        "load_target_tensor", "validate_regression_target_shape", "MirelLogFilterbank",
        "TaskType", "_WORKER_FILT", "_WORKER_TARGET_LEN", "_init_worker_filterbank",
        "_worker_classification_one", "_worker_regression_one", "QalixDataGen"]
    for lib in ["os", "logging", "dataclass", "ProcessPoolExecutor", "np", "torch", "DataLoader",
                "librosa", "sf", "sosfilt", "iirpeak", "tf2sos", "tqdm"]:
        assert hasattr(D, lib), lib


def test_filter_config_record(D):
    assert [f.name for f in dataclasses.fields(D.FilterConfig)] == ["qfactor"]
    assert D.config == D.FilterConfig() and D.config.qfactor == 2.0
    assert D.FilterConfig(3.0) == D.FilterConfig(qfactor=3.0)
    assert hash(D.FilterConfig(3.0)) == hash(D.FilterConfig(3.0))
    assert D.FilterConfig("x").qfactor == "x"  # the record tests nothing
    with pytest.raises(dataclasses.FrozenInstanceError):
        D.config.qfactor = 3.0


def test_loader_config_record(D):
    c = D.QalixDataloaderConfig(32, 0.1, 0.1, True)
    assert [f.name for f in dataclasses.fields(c)] == [
        "batch_size", "val_split", "test_split", "shuffle_train", "num_workers", "random_state",
        "_pin_memory", "_freq_set_name", "preprocess_num_workers", "preprocess_chunksize"]
    assert (c.num_workers, c.random_state, c._pin_memory, c._freq_set_name,
            c.preprocess_chunksize) == (4, 42, True, "mirel", 8)
    assert c.preprocess_num_workers == max(1, os.cpu_count() or 1)
    assert c == D.QalixDataloaderConfig(32, 0.1, 0.1, True) and hash(c) == hash(
        D.QalixDataloaderConfig(batch_size=32, val_split=0.1, test_split=0.1, shuffle_train=True))
    assert c != D.QalixDataloaderConfig(32, 0.1, 0.1, False)
    assert D.QalixDataloaderConfig(32.0, 0.1, 0.1, True).batch_size == 32.0
    with pytest.raises(dataclasses.FrozenInstanceError):
        c.batch_size = 8


@pytest.mark.parametrize("args, kwargs", [
    ((32, 0.1, 0.1), {}),
    ((), {"batch_size": 32, "val_split": 0.1, "shuffle_train": True}),
    ((32, 0.1, 0.1, True, 4, 42, True, "mirel", 1, 8, 0), {}),
    ((32, 0.1, 0.1, True), {"seed": 1}),
])
def test_loader_config_call_errors(D, args, kwargs):
    with pytest.raises(TypeError):
        D.QalixDataloaderConfig(*args, **kwargs)


FRESH = textwrap.dedent("""
    import logging, os, sys
    count = {count}
    os.cpu_count = lambda: count
    {before}
    import qalixsdk.data.QalixDatagen as D
    root = logging.getLogger()
    print(root.level, root.handlers[0].formatter._fmt)
    print(D.QalixDataloaderConfig(1, 0.0, 0.0, False).preprocess_num_workers)
    cfg = D.QalixDataloaderConfig(1, 0.0, 0.0, False)
    D.QalixDataGen("x", 16000, 1.0, 0.001, cfg)._make_filterbank()
""")


def run_fresh(count, before=""):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.Popen([sys.executable, "-c", FRESH.format(count=count, before=before)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def test_fresh_interpreter_logger_and_cpu_count():
    """The root-logger setting and the pool-size default are made at import: a CPU count
    that is not available (None or 0) gives 1; a logger configured before the import wins."""
    runs = {
        "none": run_fresh(None),
        "zero": run_fresh(0),
        "six": run_fresh(6),
        "configured": run_fresh(3, "logging.basicConfig(level=logging.ERROR, format='%(message)s')"),
    }
    out = {k: p.communicate(timeout=300) for k, p in runs.items()}
    for k, p in runs.items():
        assert p.returncode == 0, out[k][1]
    line = "Using 13 valid freqs out of 16 for sr=16000Hz (Nyquist=8000.0Hz)."
    assert out["none"][0].splitlines() == ["30 %(levelname)s:%(message)s", "1"]
    assert out["none"][1].splitlines()[-1] == "WARNING:" + line
    assert out["zero"][0].splitlines()[1] == "1"
    assert out["six"][0].splitlines()[1] == "6"
    assert out["configured"][0].splitlines() == ["40 %(message)s", "3"]
    assert line not in out["configured"][1]
