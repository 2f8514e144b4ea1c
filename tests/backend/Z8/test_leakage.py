"""Z7v2 leak profiles, supported taus, tau snapping and slope mismatch."""
import inspect
import pickle

import pytest
import torch

from qalixsdk.backend.Z8 import leakage as L
from qalixsdk.backend.Z8.consts import HWParams

TABLE = [
    (0, (0.0, 0.0, 0.0), 1.8332, 0.3071, 0.190119),
    (1, (0.0, 0.0, 1.8), 4.12355, 0.699867, -0.0406102),
    (2, (0.0, 1.8, 0.0), 8.32405, 1.38261, -0.00499308),
    (3, (0.0, 1.8, 1.8), 15.5329, 2.49271, 0.0889751),
    (4, (1.8, 0.0, 0.0), 24.4521, 4.31348, -0.228949),
    (5, (1.8, 0.0, 1.8), 53.5112, 9.05015, -0.0985111),
    (6, (1.8, 1.8, 0.0), 104.572, 17.387, 0.0861804),
    (7, (1.8, 1.8, 1.8), 200.505, 33.3076, -0.0187524),
]
MEANS = [row[2] for row in TABLE]


def supported():
    return L.get_supported_taus()


# ---------------------------------------------------------------- table

def test_profile_table_and_derived_taus():
    assert list(L.LEAK_PROFILES) == list(range(8))
    scale = (2.0 / 3.0) * HWParams().vt
    assert L._TAU_SCALE == scale and type(L._TAU_SCALE) is type(HWParams().vt)
    for pid, bits, mean, std, skew in TABLE:
        entry = L.LEAK_PROFILES[pid]
        assert list(entry) == ["bits", "mean_slope", "std_slope", "skew_slope", "tau_s", "tau_ms"]
        assert entry["bits"] == bits and isinstance(entry["bits"], tuple)
        assert int("".join("1" if b == 1.8 else "0" for b in bits), 2) == pid
        assert (entry["mean_slope"], entry["std_slope"], entry["skew_slope"]) == (mean, std, skew)
        assert entry["tau_s"] == scale / mean and entry["tau_ms"] == entry["tau_s"] * 1000.0


def test_table_aliases():
    assert L.ileak_profiles is L.LEAK_PROFILES and L.slope_profiles is L.LEAK_PROFILES
    assert L._PROFILE_IDS == list(range(8)) and L._ILEAK_KEYS is L._PROFILE_IDS


def test_profile_ids_are_a_fresh_list():
    ids = L.get_profile_ids()
    assert ids == list(range(8))
    ids.append(99)
    assert L.get_profile_ids() == list(range(8)) and L._PROFILE_IDS == list(range(8))


# ---------------------------------------------------------------- slopes and taus

def test_allowed_slopes():
    s = L.get_allowed_slopes()
    assert s.dtype == torch.float32 and s.device.type == "cpu"
    assert torch.equal(s, torch.tensor(MEANS, dtype=torch.float32))
    assert L.get_allowed_slopes(dtype=torch.float64).tolist() == MEANS
    assert torch.equal(L.get_allowed_slopes(device="cpu"), s)
    assert torch.equal(L.get_allowed_ileaks(), s)
    assert torch.equal(L.get_allowed_ileaks(None, torch.float64), L.get_allowed_slopes(dtype=torch.float64))


@pytest.mark.parametrize("args", [(), (0.3,), (0.3, 100.0), (torch.tensor(1.0), "anything")])
def test_supported_taus_ignore_legacy_arguments(args):
    taus = L.get_supported_taus(*args)
    assert taus.dtype == torch.float32 and taus.shape == (8,)
    assert torch.equal(taus, L._TAU_SCALE / torch.tensor(MEANS, dtype=torch.float32))


def test_supported_taus_keywords_fall_and_match_the_table():
    taus = L.get_supported_taus(0.3, 100.0, device="cpu", dtype=torch.float64)
    assert taus.dtype == torch.float64
    assert (taus[:-1] > taus[1:]).all()
    for pid in range(8):
        assert supported()[pid].item() == pytest.approx(L.LEAK_PROFILES[pid]["tau_s"], rel=1e-6)


def test_supported_taus_reject_three_positional_arguments():
    with pytest.raises(TypeError) as e:
        L.get_supported_taus(1, 2, 3)
    assert str(e.value) == "get_supported_taus accepts at most legacy positional args (vt, C)."


def test_signatures_and_help():
    sigs = {
        L.get_profile_ids: "()",
        L.get_allowed_slopes: "(device=None, dtype=torch.float32)",
        L.get_allowed_ileaks: "(device=None, dtype=torch.float32)",
        L.get_supported_taus: "(*args, device=None, dtype=torch.float32)",
        L.snap_taus_to_supported: "(taus, device=None)",
        L._sample_mismatch: "(profile_ids, device=None, dtype=torch.float32)",
    }
    for fn, text in sigs.items():
        assert str(inspect.signature(fn)) == text
        assert pickle.loads(pickle.dumps(fn)) is fn
    assert inspect.signature(L.get_allowed_slopes).parameters["dtype"].default is torch.float32
    doc = L.get_supported_taus.__doc__
    assert doc.splitlines()[0] == "Return the supported leak taus in seconds."
    for part in ("get_supported_taus(device=..., dtype=...)", "get_supported_taus(vt, C)",
                 "get_supported_taus(vt, C, device=..., dtype=...)", "ignored"):
        assert part in doc
    assert "[V/s]" in L._sample_mismatch.__doc__ and "same shape as profile_ids" in L._sample_mismatch.__doc__
    with pytest.raises(TypeError):
        L.get_profile_ids(1)
    with pytest.raises(TypeError):
        L.get_allowed_slopes(colour="red")


def test_functions_read_the_table_afresh(monkeypatch):
    tau3 = L.LEAK_PROFILES[3]["tau_s"]
    monkeypatch.setitem(L.LEAK_PROFILES[3], "mean_slope", 16.0)
    assert L.get_allowed_slopes(dtype=torch.float64)[3].item() == 16.0
    assert L.get_supported_taus(dtype=torch.float64)[3].item() == pytest.approx(L._TAU_SCALE / 16.0)
    assert L.LEAK_PROFILES[3]["tau_s"] == tau3


# ---------------------------------------------------------------- snapping

def nearest_reference(taus):
    s = supported().tolist()
    return [min(range(8), key=lambda k: (abs(t - s[k]), k)) for t in taus]


def test_snap_against_a_reference():
    s = supported()
    mids = ((s[:-1] + s[1:]) / 2).tolist()
    taus = torch.tensor(s.tolist() + mids + [1.0, 0.0, -0.01, 1e-5, float("inf")] +
                        torch.linspace(0, 0.08, 200).tolist())
    ids, slopes, snapped = L.snap_taus_to_supported(taus)
    assert ids.dtype == torch.int64 and slopes.dtype == torch.float32 and snapped.dtype == torch.float32
    expected = nearest_reference(taus.tolist()[:-1]) + [0]  # +inf: all distances equal
    assert ids.tolist() == expected
    assert torch.equal(snapped, s[ids]) and torch.equal(slopes, L.get_allowed_slopes()[ids])


@pytest.mark.parametrize("pick, expected", [
    (lambda s: s[4].item(), 4),
    (lambda s: 2 * s[0].item(), 0),
    (lambda s: 0.5 * s[7].item(), 7),
    (lambda s: 0.0, 7),
    (lambda s: -1.0, 7),
    (lambda s: float("inf"), 0),
    (lambda s: float("-inf"), 7),
    (lambda s: -1e30, 7),
])
def test_snap_edge_cases(pick, expected):
    ids, _, snapped = L.snap_taus_to_supported(torch.tensor([pick(supported())]))
    assert ids.tolist() == [expected] and snapped.item() == supported()[expected].item()


@pytest.mark.parametrize("taus, text", [
    ([float("nan")], "tau 0 is NaN: a tau must be a number of seconds"),
    ([0.01, float("nan"), float("-inf"), 0.05], "tau 1 is NaN: a tau must be a number of seconds"),
])
def test_snap_refuses_nan(taus, text):
    with pytest.raises(ValueError, match=f"^{text}$"):
        L.snap_taus_to_supported(torch.tensor(taus, dtype=torch.float64))


def test_snap_exact_tie_goes_to_the_lower_id():
    s = supported().double()
    ties = 0
    for k in range(7):
        mid = ((s[k] + s[k + 1]) / 2).item()
        if torch.tensor(mid, dtype=torch.float32).item() != mid:
            continue  # not exactly halfway once stored as float32
        ties += 1
        ids, _, snapped = L.snap_taus_to_supported(torch.tensor([mid]))
        assert ids.tolist() == [k] and snapped.item() == supported()[k].item()
    assert ties > 0


@pytest.mark.parametrize("device", [None, False, 0, "", "cpu", torch.device("cpu")])
def test_snap_device_and_dtype(device):
    taus = torch.tensor([0.01, 0.001], dtype=torch.float64, requires_grad=True)
    out = L.snap_taus_to_supported(taus, device=device)
    assert [t.dtype for t in out] == [torch.int64, torch.float32, torch.float32]
    assert all(t.device == taus.device and not t.requires_grad and t.grad_fn is None for t in out)


def test_snap_empty():
    out = L.snap_taus_to_supported(torch.empty(0))
    assert [t.shape for t in out] == [(0,)] * 3


# ---------------------------------------------------------------- slope mismatch

def test_mismatch_matches_a_seeded_reference():
    ids = torch.tensor([[3, 0, 7], [3, 3, 5]])
    torch.manual_seed(21)
    got = L._sample_mismatch(ids)
    torch.manual_seed(21)
    expected = torch.empty(ids.shape)
    for k, (_, _, mean, std, _) in enumerate(TABLE):
        mask = ids == k
        if mask.any():
            z = torch.randn(int(mask.sum()))
            expected[mask] = (torch.tensor(mean) + torch.tensor(std) * z).clamp(min=1e-6)
    assert got.shape == ids.shape and got.dtype == torch.float32
    assert torch.equal(got, expected)


@pytest.mark.parametrize("pid", [0, 4, 7])
def test_mismatch_statistics(pid):
    out = L._sample_mismatch(torch.full((200_000,), pid), dtype=torch.float64)
    assert out.dtype == torch.float64 and out.min() >= 1e-6
    assert out.mean().item() == pytest.approx(MEANS[pid], rel=0.01)
    assert out.std().item() == pytest.approx(TABLE[pid][3], rel=0.02)


def test_mismatch_is_clamped_from_below(monkeypatch):
    monkeypatch.setitem(L.LEAK_PROFILES[0], "std_slope", 100.0)
    out = L._sample_mismatch([0] * 1000)
    assert out.min().item() == torch.tensor(1e-6).item() and (out > 1.0).any()


def test_mismatch_inputs_and_reproducibility():
    torch.manual_seed(4)
    a = L._sample_mismatch([1, 2, 2])
    torch.manual_seed(4)
    b = L._sample_mismatch(torch.tensor([1, 2, 2], dtype=torch.int32), device="cpu")
    assert torch.equal(a, b)
    # Neurons of a higher id drawn later leave the others' slopes alone.
    torch.manual_seed(4)
    c = L._sample_mismatch([1, 2, 6, 2, 7])
    assert torch.equal(c[[0, 1, 3]], a)


def test_mismatch_of_no_ids_draws_nothing():
    state = torch.get_rng_state()
    out = L._sample_mismatch(torch.empty(0, dtype=torch.long))
    assert out.shape == (0,) and out.dtype == torch.float32
    assert torch.equal(torch.get_rng_state(), state)


@pytest.mark.parametrize("ids, bad", [([0, 8], 8), ([-1, 3], -1), (torch.tensor([[2, 2], [9, 1]]), 9)])
def test_mismatch_rejects_unknown_ids_before_drawing(ids, bad):
    state = torch.get_rng_state()
    with pytest.raises(ValueError) as e:
        L._sample_mismatch(ids)
    assert str(e.value) == f"profile_ids must hold leak profile ids [0, 1, 2, 3, 4, 5, 6, 7], got {bad}"
    assert torch.equal(torch.get_rng_state(), state)


def test_mismatch_runs_without_gradient():
    with torch.enable_grad():
        out = L._sample_mismatch([0, 1], dtype=torch.float32)
    assert not out.requires_grad
    assert hasattr(L._sample_mismatch, "__wrapped__")
