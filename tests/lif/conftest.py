"""Fixtures of the LIF layer tests."""
import importlib

import pytest
import torch

from qalixsdk.layers import lif as lif_module
from qalixsdk.layers.ext.lif import lif_autograd


@pytest.fixture
def lif():
    return lif_module


@pytest.fixture
def no_gpu(monkeypatch):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)


@pytest.fixture
def host_kernels():
    """The host build of the LIF kernels: the real kernel code run on the CPU."""
    try:
        return importlib.import_module("qalixsdk.layers.ext.lif.lif_kernels_host")
    except ImportError as exc:  # pragma: no cover - depends on the build
        pytest.skip(f"host build of the LIF kernels not built: {exc}")


@pytest.fixture
def gpu_on_cpu(monkeypatch, host_kernels):
    """The GPU path run on the CPU: a GPU is reported, "cuda" means the CPU, and the
    wrapper's extension cache holds the host build of the kernels."""
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    monkeypatch.setattr(lif_module, "_GPU_DEVICE", "cpu")
    monkeypatch.setattr(lif_autograd, "lif_ext", host_kernels)
    return host_kernels
