"""Fixtures of the autograd wrapper tests (no_gpu comes from the layer tests' conftest)."""
import pytest
import torch

from wrapper_support import CASE_IDS, CASES, WRAPPERS, RecordingExtension


@pytest.fixture(autouse=True)
def empty_caches(monkeypatch):
    """Every test starts with no extension loaded and ends with the caches as they were."""
    for w in WRAPPERS.values():
        monkeypatch.setattr(w.module, w.cache, None)


@pytest.fixture(params=CASES, ids=CASE_IDS)
def case(request):
    return request.param


@pytest.fixture
def fake_ext(case, monkeypatch):
    """A recording extension placed in the cache of the case's wrapper module."""
    ext = RecordingExtension()
    ext.backward_results = {case.bwd: case.bwd_result}
    monkeypatch.setattr(case.module, WRAPPERS[case.wrapper].cache, ext)
    return ext


@pytest.fixture
def gpu(monkeypatch):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
