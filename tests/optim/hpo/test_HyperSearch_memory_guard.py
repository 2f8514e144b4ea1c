"""The host-memory guard: its settings, its decision table, printed lines and report."""
import math
import os
from types import SimpleNamespace

import pytest

from hpo_support import HS

GiB, MiB = 2**30, 2**20
P = "[HyperSearch][memory] "
KEYS = ["available_ram_bytes", "safe_ram_budget_bytes", "dataset_size_bytes", "estimated_per_trial_bytes",
        "max_trials_by_memory", "max_trials_by_resources", "effective_requested",
        "suggested_max_concurrent", "estimated_required_bytes"]


@pytest.mark.parametrize("n, text", [
    (0, "0.00 B"), (-5, "0.00 B"), (1023, "1023.00 B"), (1024, "1.00 KiB"), (1536, "1.50 KiB"),
    (536870912, "512.00 MiB"), (MiB - 1, "1024.00 KiB"), (5 * GiB // 4, "1.25 GiB"),
    (3 * 2**40, "3.00 TiB"), (1024 * 2**40, "1024.00 TiB"), (2**70, "1073741824.00 TiB"),
    (2**200, f"{2**200 / 2**40:.2f} TiB")])
def test_bytes_to_human(n, text):
    assert HS._bytes_to_human(n) == text


@pytest.mark.parametrize("bad", [True, 1.0, "1", None])
def test_bytes_to_human_takes_an_int(bad):
    with pytest.raises(TypeError, match="Argument 'num_bytes' has incorrect type"):
        HS._bytes_to_human(bad)


# ---------------------------------------------------------------- settings

def settings(s):
    return (s._memory_guard_enabled, s._memory_guard_strict, s._memory_safety_fraction,
            s._dataset_memory_multiplier, s._min_trial_memory_bytes)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"safety_fraction": 0, "dataset_memory_multiplier": 0}, ValueError, "safety_fraction must be in the interval (0, 1]."),
    ({"safety_fraction": 1.5}, ValueError, "safety_fraction must be in the interval (0, 1]."),
    ({"safety_fraction": math.nan}, ValueError, "safety_fraction must be in the interval (0, 1]."),
    ({"dataset_memory_multiplier": -1}, ValueError, "dataset_memory_multiplier must be > 0."),
    ({"dataset_memory_multiplier": math.nan}, ValueError, "dataset_memory_multiplier must be > 0."),
    ({"dataset_memory_multiplier": math.inf}, ValueError, "dataset_memory_multiplier must be > 0."),
    ({"min_trial_memory_bytes": 0, "dataset_memory_multiplier": 0}, ValueError, "dataset_memory_multiplier must be > 0."),
    ({"min_trial_memory_bytes": 0}, ValueError, "min_trial_memory_bytes must be >= 1."),
    ({"min_trial_memory_bytes": True}, TypeError,
     "Argument 'min_trial_memory_bytes' has incorrect type (expected int, got bool). Subclasses of built-in types are refused."),
    ({"min_trial_memory_bytes": 512.0, "safety_fraction": 7}, TypeError,
     "Argument 'min_trial_memory_bytes' has incorrect type (expected int, got float)"),
    ({"min_trial_memory_bytes": 2**70}, OverflowError, f"min_trial_memory_bytes does not fit a 64-bit integer: {2**70}"),
    ({"min_trial_memory_bytes": -2**70}, ValueError, "min_trial_memory_bytes must be >= 1."),
    ({"dataset_memory_multiplier": "2"}, TypeError,
     "HyperSearch.set_memory_guard() argument 'dataset_memory_multiplier' must be a real number, not str"),
])
def test_set_memory_guard_refusals_change_nothing(search, kwargs, error, message):
    search.set_memory_guard(enabled=False, strict=False, safety_fraction=0.5,
                            dataset_memory_multiplier=2, min_trial_memory_bytes=7)
    before = settings(search)
    with pytest.raises(error) as info:
        search.set_memory_guard(**kwargs)
    assert str(info.value) == message
    assert settings(search) == before


def test_set_memory_guard_stores_all_five(search):
    assert search.set_memory_guard(0, [1], 1, 2, 5) is search
    assert settings(search) == (False, True, 1.0, 2.0, 5)
    assert [type(v) for v in settings(search)] == [bool, bool, float, float, int]
    search.set_memory_guard(safety_fraction=0.5).set_memory_guard(strict=False)
    assert settings(search) == (True, False, 0.8, 1.25, 536870912)


# ---------------------------------------------------------------- resources


@pytest.mark.parametrize("cluster, resources, num_samples, expected", [
    ({"CPU": 8.0}, {"cpu": 2, "gpu": 0}, 10, 4),
    ({"CPU": 8.0}, {"cpu": 2, "gpu": 0}, 3, 3),
    ({"CPU": 8.0}, {"cpu": 2, "gpu": 1.0}, 10, 0),
    ({"CPU": 8.0, "GPU": 2.0}, {"cpu": 1, "gpu": 0.5}, 10, 4),
    ({"CPU": 3.0, "GPU": 2.0}, {"cpu": 1, "gpu": 0.5}, 10, 3),
    ({"CPU": 8.0}, {"cpu": 0, "gpu": 0.0}, 6, 6),
    ({"CPU": 8.0}, {"cpu": None}, 6, 6),
    ({"CPU": 7.0}, {"cpu": 2.5}, 10, 2),
    ({}, {"cpu": 1, "gpu": 0}, 1000, os.cpu_count()),
])
def test_resource_limited_concurrency(search, monkeypatch, cluster, resources, num_samples, expected):
    monkeypatch.setattr(HS, "ray", SimpleNamespace(is_initialized=lambda: True, cluster_resources=lambda: cluster))
    search._resources, search._num_samples = resources, num_samples
    assert search._resource_limited_concurrency() == expected


def test_resources_without_a_runtime_use_the_host_cpus(search, monkeypatch):
    monkeypatch.setattr(HS, "ray", SimpleNamespace(is_initialized=lambda: False, cluster_resources=None))
    search._resources, search._num_samples = {"cpu": 1, "gpu": 0}, 10**6
    assert search._resource_limited_concurrency() == os.cpu_count()


def test_resources_on_the_real_runtime(ray_runtime, search, capsys):
    # the session runtime has 2 CPUs and no GPU
    assert search._resource_limited_concurrency() == 1
    search.set_resources(1)
    assert search._resource_limited_concurrency() == 2
    search.set_resources(2, 1.0)
    with pytest.raises(RuntimeError) as info:
        search._apply_memory_guard("/no/such/path")
    assert str(info.value) == ("[HyperSearch] No trial can be scheduled with current resources. "
                               "Requested per-trial resources: cpu=2, gpu=1.0.")
    assert capsys.readouterr().out == "" and search.memory_report() is None


# ---------------------------------------------------------------- the pass


@pytest.fixture
def guard(search, monkeypatch, capsys):
    """Runs the guard with a given available memory, dataset size and resource limit and
    returns (result or exception, printed lines)."""

    def run(available, dataset=0, by_resources=4, **settings):
        monkeypatch.setattr(HS, "_get_available_ram_bytes", lambda: available)
        search._estimate_dataset_size_bytes = lambda path, cfg: dataset
        search._resource_limited_concurrency = lambda: by_resources
        for name, value in settings.items():
            setattr(search, name, value)
        try:
            out = search._apply_memory_guard("/data")
        except (RuntimeError, ValueError) as e:
            out = e
        return out, capsys.readouterr().out.splitlines()

    return run


def report(*values):
    return dict(zip(KEYS, values))


def test_fresh_search_has_no_report(search):
    assert search.memory_report() is None


@pytest.mark.parametrize("cap", [None, 3])
def test_unmeasured_memory_skips_the_check(search, guard, cap):
    search._max_concurrent_trials = cap
    for available in (0, -1):
        assert guard(available) == (cap, [P + "Unable to detect available host RAM. Skipping memory pre-check."])
    assert search.memory_report() is None


@pytest.mark.parametrize("cap", [None, 3])
def test_disabled_guard_is_silent(search, guard, cap):
    search.set_memory_guard(enabled=False)
    search._max_concurrent_trials = cap
    search._last_memory_report = {"kept": 1}
    assert guard(16 * GiB, dataset=10**15) == (cap, [])
    assert search.memory_report() == {"kept": 1}


def test_empty_dataset_within_limits(search, guard):
    out, lines = guard(16 * GiB, dataset=0, by_resources=4)
    assert out is None
    assert lines == [P + "Dataset size: 0.00 B | Estimated RAM/trial: 512.00 MiB | Available RAM: 16.00 GiB.",
                     P + "Requested concurrent trials: 4 | Recommended max concurrent trials: 4."]
    # budget: 0.8 x 16 GiB truncated; 25 trials of 512 MiB fit in it
    assert list(search.memory_report().items()) == list(report(
        17179869184, 13743895347, 0, 536870912, 25, 4, 4, 4, 2147483648).items())
    assert all(type(v) is int for v in search.memory_report().values())


def test_auto_cap_when_memory_holds_fewer_trials(search, guard):
    out, lines = guard(16 * GiB, dataset=2 * GiB, by_resources=8, _dataset_memory_multiplier=1.0)
    assert out == 6
    assert lines == [P + "Dataset size: 2.00 GiB | Estimated RAM/trial: 2.00 GiB | Available RAM: 16.00 GiB.",
                     P + "Requested concurrent trials: 8 | Recommended max concurrent trials: 6.",
                     P + "Auto-capping max concurrent trials to 6 to reduce OOM risk."]
    assert search.memory_report() == report(16 * GiB, 13743895347, 2 * GiB, 2 * GiB, 6, 8, 8, 6, 16 * GiB)


def test_multiplier_scales_the_dataset(search, guard):
    out, lines = guard(16 * GiB, dataset=GiB, by_resources=2)
    assert out is None and "Estimated RAM/trial: 1.25 GiB" in lines[0]
    assert search.memory_report()["estimated_per_trial_bytes"] == 5 * GiB // 4


@pytest.mark.parametrize("fraction, warning", [(0.8, True), (1.0, False)])
def test_estimate_equal_to_the_available_memory(search, guard, fraction, warning):
    search.set_memory_guard(safety_fraction=fraction, dataset_memory_multiplier=1.0)
    out, lines = guard(GiB, dataset=GiB, by_resources=2)
    assert out == 1
    budget = "819.20 MiB" if fraction < 1 else "1.00 GiB"
    expected = [P + "Dataset size: 1.00 GiB | Estimated RAM/trial: 1.00 GiB | Available RAM: 1.00 GiB.",
                P + "Requested concurrent trials: 2 | Recommended max concurrent trials: 1."]
    if warning:
        expected.append(P + f"WARNING: estimated single-trial RAM usage (1.00 GiB) exceeds safe budget ({budget}).")
    expected.append(P + "Auto-capping max concurrent trials to 1 to reduce OOM risk.")
    assert lines == expected
    assert search.memory_report()["max_trials_by_memory"] == 1


@pytest.mark.parametrize("strict", [True, False])
def test_one_byte_too_many_is_always_refused(search, guard, strict):
    search.set_memory_guard(strict=strict, dataset_memory_multiplier=1.0)
    search._last_memory_report = {"earlier": 1}
    out, lines = guard(GiB, dataset=GiB + 1)
    assert isinstance(out, RuntimeError) and lines == []
    assert str(out) == (P + "Estimated single-trial RAM usage (1.00 GiB) exceeds available host RAM "
                        "(1.00 GiB). Reduce dataset/model footprint before running HPO.")
    assert search.memory_report() == {"earlier": 1}


def test_huge_estimate_is_refused(search, guard):
    search.set_memory_guard(dataset_memory_multiplier=1e300)
    out, _ = guard(GiB, dataset=GiB)
    assert isinstance(out, RuntimeError) and "Estimated single-trial RAM usage (" in str(out)


def test_min_trial_memory_above_the_available_memory(search, guard):
    search.set_memory_guard(min_trial_memory_bytes=2 * GiB)
    out, _ = guard(GiB)
    assert str(out).startswith(P + "Estimated single-trial RAM usage (2.00 GiB) exceeds available host RAM (1.00 GiB).")


def test_explicit_cap_above_the_trials_is_accepted(search, guard):
    search.set_max_concurrent_trials(100)
    out, lines = guard(1000 * GiB, by_resources=10)
    assert out == 100 and len(lines) == 2
    assert search.memory_report()["effective_requested"] == 10


def test_explicit_cap_above_the_recommendation(search, guard):
    search.set_max_concurrent_trials(8)
    refusal = ("Requested concurrent trials (8) exceed safe recommendation (4). Reduce max_concurrent_trials, "
               "increase machine RAM, or reduce dataset/model footprint.")
    out, lines = guard(100 * 512 * MiB, by_resources=4)
    assert isinstance(out, RuntimeError) and str(out) == P + refusal
    assert lines == [P + "Dataset size: 0.00 B | Estimated RAM/trial: 512.00 MiB | Available RAM: 50.00 GiB.",
                     P + "Requested concurrent trials: 8 | Recommended max concurrent trials: 4."]
    assert search.memory_report()["effective_requested"] == 8
    assert search.memory_report()["suggested_max_concurrent"] == 4

    search.set_memory_guard(strict=False)
    out, lines = guard(100 * 512 * MiB, by_resources=4)
    assert out == 8 and lines[2] == P + refusal + " Proceeding because strict=False."


def test_no_schedulable_trial(search, guard):
    search.set_resources(2, 1.0)
    out, lines = guard(16 * GiB, by_resources=0)
    assert str(out) == ("[HyperSearch] No trial can be scheduled with current resources. "
                        "Requested per-trial resources: cpu=2, gpu=1.0.")
    assert lines == [] and search.memory_report() is None
    search._resources = {}
    out, _ = guard(16 * GiB, by_resources=0)
    assert str(out).endswith("cpu=None, gpu=None.")


def test_cap_below_one_set_directly(search, guard):
    out, lines = guard(16 * GiB, _max_concurrent_trials=0)
    assert isinstance(out, ValueError) and str(out) == "Effective max concurrent trials must be >= 1."
    assert lines == [] and search.memory_report() is None


def test_report_is_a_copy(search, guard):
    guard(16 * GiB)
    search.memory_report()["available_ram_bytes"] = 0
    assert search.memory_report()["available_ram_bytes"] == 16 * GiB


def test_guard_calls_the_probes_in_order(search, monkeypatch):
    calls = []
    monkeypatch.setattr(HS, "_get_available_ram_bytes", lambda: calls.append("ram") or 16 * GiB)
    search._static_data_cfg = lambda: calls.append("static") or {"train_file": "a"}
    search._estimate_dataset_size_bytes = lambda path, cfg: calls.append(("size", path, cfg)) or 0
    search._resource_limited_concurrency = lambda: calls.append("resources") or 1
    search._apply_memory_guard("/data")
    assert calls == ["ram", "static", ("size", "/data", {"train_file": "a"}), "resources"]
    with pytest.raises(TypeError, match="Argument 'dataset_path'"):
        search._apply_memory_guard(None)
