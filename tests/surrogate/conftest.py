"""Fixtures of the surrogate tests."""
from types import SimpleNamespace

import pytest

from surrogate_support import RefATanFn, RefQuickSigmoidFn, RefSurrogate


@pytest.fixture
def ref():
    return SimpleNamespace(atan=RefATanFn, quick_sigmoid=RefQuickSigmoidFn, module=RefSurrogate)
