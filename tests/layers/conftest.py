"""Fixtures of the layer tests (LIF, Z7v1 and Z7v2)."""
import importlib

import pytest
import torch

from qalixsdk.layers import lif as lif_module
from qalixsdk.layers import z7v1_neurons, z7v2_neurons
from qalixsdk.layers.ext.hw import z7_autograd, z8_autograd
from qalixsdk.layers.ext.lif import lif_autograd


@pytest.fixture
def lif():
    return lif_module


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
        return importlib.import_module(f"qalixsdk.layers.ext.{name}")
    except ImportError as exc:  # pragma: no cover - depends on the build
        pytest.skip(f"host build {name} not built: {exc}")


@pytest.fixture
def host_kernels():
    """The host build of the LIF kernels: the real kernel code run on the CPU."""
    return _host("lif.lif_kernels_host")


@pytest.fixture
def gpu_on_cpu(monkeypatch, host_kernels):
    """The GPU paths run on the CPU: a GPU is reported, "cuda" placements of the layer
    modules mean the CPU, and the wrappers' extension caches hold the host builds of the
    kernels (the LIF one is returned)."""
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    for module in (lif_module, z7v1_neurons, z7v2_neurons):
        monkeypatch.setattr(module, "_GPU_DEVICE", "cpu")
    monkeypatch.setattr(lif_autograd, "lif_ext", host_kernels)
    monkeypatch.setattr(z7_autograd, "hw_ext", _host("hw.z7_kernels_host"))
    monkeypatch.setattr(z8_autograd, "hw_ext", _host("hw.z8_kernels_host"))
    return host_kernels


@pytest.fixture
def gpu_copies(monkeypatch):
    """A GPU is reported and "cuda" placements mean "cpu:0": a CPU device that tensors are
    copied to (a tensor on "cpu" is not on it), so every move shows as new storage."""
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    for module in (z7v1_neurons, z7v2_neurons):
        monkeypatch.setattr(module, "_GPU_DEVICE", "cpu:0")
