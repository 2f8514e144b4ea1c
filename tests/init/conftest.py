"""Fixtures of the fluctuation-driven initialisation tests."""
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
