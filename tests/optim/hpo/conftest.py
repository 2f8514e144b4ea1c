"""Fixtures of the hyper-parameter search tests."""
import pytest

from hpo_support import HS


@pytest.fixture
def search():
    """A search object with inert builders."""
    return HS.HyperSearch(dict, tuple, len)
