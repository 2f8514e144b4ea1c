"""Fixtures of the hardware layer tests (Z7v1 and Z7v2)."""
import importlib

import pytest
import torch

from qalixsdk.layers import z7v1_neurons, z7v2_neurons
from qalixsdk.layers.ext.hw import z7_autograd, z8_autograd


@pytest.fixture
def v1():
    return z7v1_neurons


@pytest.fixture
def v2():
    return z7v2_neurons


@pytest.fixture
def no_gpu(monkeypatch):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)


def _host(name):
    try:
        return importlib.import_module(f"qalixsdk.layers.ext.hw.{name}")
    except ImportError as exc:  # pragma: no cover - depends on the build
        pytest.skip(f"host build {name} not built: {exc}")


@pytest.fixture
def gpu_on_cpu(monkeypatch):
    """The GPU paths run on the CPU: a GPU is reported, "cuda" placements of both layer
    modules mean the CPU, and the wrappers' extension caches hold the host builds of the
    kernels."""
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    for module in (z7v1_neurons, z7v2_neurons):
        monkeypatch.setattr(module, "_GPU_DEVICE", "cpu")
    monkeypatch.setattr(z7_autograd, "hw_ext", _host("z7_kernels_host"))
    monkeypatch.setattr(z8_autograd, "hw_ext", _host("z8_kernels_host"))


@pytest.fixture
def gpu_copies(monkeypatch):
    """A GPU is reported and "cuda" placements mean "cpu:0": a CPU device that tensors are
    copied to (a tensor on "cpu" is not on it), so every move shows as new storage."""
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    for module in (z7v1_neurons, z7v2_neurons):
        monkeypatch.setattr(module, "_GPU_DEVICE", "cpu:0")
