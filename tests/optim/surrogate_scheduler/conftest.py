"""Fixtures of the schedule tests."""
import pytest

from qalixsdk.layers import lif as lif_module
from ramp_support import OTHER_DEFAULT


@pytest.fixture
def shared_defaults():
    """The shared default surrogates of the layer modules, restored after the test."""
    defaults = [lif_module._default_spike_grad, OTHER_DEFAULT]
    saved = [d.slope for d in defaults]
    try:
        yield defaults
    finally:
        for d, slope in zip(defaults, saved):
            d.slope = slope
