"""Fixtures of the initialisation tests."""
import pytest

import qalixsdk.layers as layers


@pytest.fixture
def setups(monkeypatch):
    """Counts the calls of the package's net_setup (imported by the module at each call)."""
    calls = []
    real = layers.net_setup

    def counting(obj, *args, **kwargs):
        calls.append(obj)
        return real(obj, *args, **kwargs)

    monkeypatch.setattr(layers, "net_setup", counting)
    return calls


@pytest.fixture
def z7v1():
    """The Z7v1 records of the backend."""
    from qalixsdk.backend.Z7 import consts
    return consts.HWParams(), consts.SynapticParams()
