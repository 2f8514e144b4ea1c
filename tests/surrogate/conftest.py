"""Fixtures of the layer building-block tests."""
from types import SimpleNamespace

import pytest

from blocks_reference import RefATanFn, RefQuickSigmoidFn, RefSurrogate, z7v1_records


@pytest.fixture
def ref():
    return SimpleNamespace(atan=RefATanFn, quick_sigmoid=RefQuickSigmoidFn, module=RefSurrogate)


@pytest.fixture
def z7v1():
    return z7v1_records()
