"""Z7v1 leak-current mismatch drawn from the per-profile sample files."""
import inspect
import os
import pickle

import pandas as pd
import pytest
import torch

from qalixsdk.backend.Z7 import mismatch as mm

TABLE = [
    (1044.0, "1.0pA", 1e-12, 0.0206, 0.0649), (8151.0, "8.1pA", 1e-11, 0.0585, 0.0244),
    (739.8, "770fA", 1e-12, 0.0547, 0.0256), (5677.0, "5.6pA", 1e-11, 0.0509, 0.0282),
    (483.2, "514fA", 1e-12, 0.0484, 0.0307), (3789.0, "3.7pA", 1e-11, 0.0471, 0.032),
    (24090.0, "22.7pA", 1e-10, 0.0446, 0.0332), (370.1, "404fA", 1e-12, 0.0459, 0.0332),
    (2567.0, "2.6pA", 1e-11, 0.0446, 0.0345), (264.8, "303fA", 1e-12, 0.0522, 0.0421),
    (17960.0, "17.3pA", 1e-10, 0.0535, 0.0433), (1602.0, "1.6pA", 1e-11, 0.0611, 0.0509),
    (194.7, "191fA", 1e-12, 0.0687, 0.0585), (11800.0, "11.7pA", 1e-10, 0.0699, 0.0598),
    (153.9, "164fA", 1e-12, 0.0838, 0.0737),
]
KEYS = sorted(k for k, *_ in TABLE)


@pytest.fixture
def tagged(monkeypatch):
    """Each profile holds one sample, -(rank + 1), so a result of 100 * (rank + 1)
    tells which profile an element selected (rank = position in the sorted keys)."""
    cache = {k: torch.tensor([-(i + 1.0)]) for i, k in enumerate(KEYS)}
    monkeypatch.setattr(mm, "_HIST_CACHE", cache)
    return lambda out: [KEYS[round(v / 100.0) - 1] for v in out.reshape(-1).tolist()]


def test_profile_table():
    assert list(mm.ileak_profiles) == [k for k, *_ in TABLE]
    for key, label, idc, vdc1, vdc2 in TABLE:
        entry = mm.ileak_profiles[key]
        assert list(entry) == ["idc", "vdc1", "vdc2", "histogram_csv"]
        assert (entry["idc"], entry["vdc1"], entry["vdc2"]) == (idc, vdc1, vdc2)
        assert entry["histogram_csv"] == f"histograms/histogram_mean_{label}.csv"
    assert mm._ILEAK_KEYS == KEYS and all(type(k) is float for k in mm._ILEAK_KEYS)


@pytest.mark.parametrize("key", KEYS)
def test_sample_files_beside_the_module(key):
    path = os.path.join(os.path.dirname(mm.__file__), mm.ileak_profiles[key]["histogram_csv"])
    frame = pd.read_csv(path)
    values = frame.iloc[:, 0]
    assert len(values) >= 100 and values.dtype.kind == "f"
    # -100 times a sample lies near the profile's nominal current.
    assert (-100.0 * values).mean() == pytest.approx(key, rel=0.05)
    assert (values < 0).all()


def test_load_hist_values_reads_the_first_column_once(monkeypatch):
    monkeypatch.setattr(mm, "_HIST_CACHE", {})
    values = mm._load_hist_values(1044)  # an int finds the key 1044.0
    assert values.dtype == torch.float32 and values.dim() == 1 and values.device.type == "cpu"
    path = os.path.join(os.path.dirname(mm.__file__), "histograms", "histogram_mean_1.0pA.csv")
    expected = torch.tensor(pd.read_csv(path).iloc[:, 0].to_numpy(), dtype=torch.float32)
    assert torch.equal(values, expected)
    assert mm._HIST_CACHE == {1044.0: values}
    monkeypatch.setattr(pd, "read_csv", lambda *a, **k: pytest.fail("file read twice"))
    assert mm._load_hist_values(1044.0) is values


def test_load_hist_values_errors_and_doc():
    with pytest.raises(KeyError):
        mm._load_hist_values(1000.0)
    with pytest.raises(TypeError):
        mm._load_hist_values(None)
    assert mm._load_hist_values.__doc__ == "Return 1D torch tensor of histogram sample values for this ileak key."
    assert str(inspect.signature(mm._load_hist_values)) == "(profile_key)"


@pytest.mark.parametrize("value, key", [
    (1044.0, 1044.0), (153.9, 153.9), (24090.0, 24090.0), (100.0, 153.9), (1e6, 24090.0),
    (-5.0, 153.9), (740.0, 739.8), ((370.1 + 483.2) / 2, 370.1), ((11800.0 + 17960.0) / 2, 11800.0),
    (float("inf"), 24090.0), (1e300, 24090.0), (float("-inf"), 153.9), (-1e300, 153.9),
])
def test_nearest_profile(tagged, value, key):
    assert tagged(mm._sample_mismatch(torch.tensor([value], dtype=torch.float64))) == [key]


@pytest.mark.parametrize("ileak, text", [
    ([float("nan")], "leak current 0 (flattened) is NaN: a leak current must be a number"),
    ([[1044.0, 500.0], [float("nan"), float("nan")]], "leak current 2 (flattened) is NaN: a leak current must be a number"),
])
def test_nan_leak_currents_are_refused_before_drawing(ileak, text):
    state = torch.get_rng_state()
    with pytest.raises(ValueError) as info:
        mm._sample_mismatch(torch.tensor(ileak))
    assert str(info.value) == text
    assert torch.equal(torch.get_rng_state(), state)  # nothing was drawn


def test_draws_follow_a_seeded_reference():
    ileak = torch.tensor([[153.9, 1044.0, 30000.0], [5000.0, 1044.0, 200.0]])
    torch.manual_seed(11)
    got = mm._sample_mismatch(ileak)
    torch.manual_seed(11)
    expected = []
    for v in ileak.reshape(-1).tolist():
        key = min(KEYS, key=lambda k: abs(v - k))
        values = mm._load_hist_values(key)
        j = torch.randint(0, len(values), (1,))
        expected.append((-values[j] * 100.0).item())
    assert torch.equal(got, torch.tensor(expected).reshape(2, 3))


@pytest.mark.parametrize("shape, dtype", [((2, 3), torch.float32), ((4,), torch.float64), ((), torch.float32)])
def test_shape_dtype_device(shape, dtype):
    ileak = torch.full(shape, 2567.0, dtype=dtype)
    out = mm._sample_mismatch(ileak)
    assert out.shape == ileak.shape and out.dtype == torch.float32 and out.device == ileak.device


def test_empty_input_reads_no_file(monkeypatch):
    monkeypatch.setattr(mm, "_HIST_CACHE", {})
    out = mm._sample_mismatch(torch.empty(0, 3))
    assert out.shape == (0, 3) and out.dtype == torch.float32
    assert mm._HIST_CACHE == {}


def test_single_value_file(tmp_path, monkeypatch):
    path = tmp_path / "one.csv"
    path.write_text("value,other\n-10.0,5\n")
    monkeypatch.setattr(mm, "_HIST_CACHE", {})
    monkeypatch.setitem(mm.ileak_profiles[739.8], "histogram_csv", str(path))
    out = mm._sample_mismatch(torch.tensor([739.8, 700.0, 800.0]))
    assert out.tolist() == [1000.0, 1000.0, 1000.0]


@pytest.mark.parametrize("content, exc", [
    (None, FileNotFoundError),   # missing file
    ("value\nabc\n", TypeError),  # first column not numeric
    ("value\n", TypeError),        # no data rows
])
def test_bad_sample_files(tmp_path, monkeypatch, content, exc):
    path = tmp_path / "bad.csv"
    if content is not None:
        path.write_text(content)
    monkeypatch.setattr(mm, "_HIST_CACHE", {})
    monkeypatch.setitem(mm.ileak_profiles[153.9], "histogram_csv", str(path))
    with pytest.raises(exc):
        mm._sample_mismatch(torch.tensor([1044.0, 150.0]))
    assert 153.9 not in mm._HIST_CACHE


def test_profile_without_samples(monkeypatch):
    monkeypatch.setattr(mm, "_HIST_CACHE", {153.9: torch.empty(0)})
    with pytest.raises(ValueError, match="holds no values"):
        mm._sample_mismatch(torch.tensor([150.0]))


def test_seeding_and_fresh_draws():
    ileak = torch.full((200,), 1602.0)
    torch.manual_seed(5)
    a = mm._sample_mismatch(ileak)
    torch.manual_seed(5)
    b = mm._sample_mismatch(ileak)
    c = mm._sample_mismatch(ileak)
    assert torch.equal(a, b) and not torch.equal(b, c)


def test_no_gradient_and_input_untouched():
    ileak = torch.full((3,), 483.2, requires_grad=True)
    scaled = ileak * 1.0
    out = mm._sample_mismatch(scaled)
    assert not out.requires_grad and scaled.requires_grad and scaled.grad_fn is not None
    assert torch.equal(ileak.detach(), torch.full((3,), 483.2))
    assert hasattr(mm._sample_mismatch, "__wrapped__")  # the no-grad decorator


def test_sampler_signature_and_pickling():
    assert str(inspect.signature(mm._sample_mismatch)) == "(ileak)"
    assert pickle.loads(pickle.dumps(mm._sample_mismatch)) is mm._sample_mismatch
