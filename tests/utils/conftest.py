"""Fixtures of the utils tests.  Figure tests draw with Matplotlib's Agg backend and look at
figure content, not pixels."""
import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import pytest  # noqa: E402

from qalixsdk.utils import plots  # noqa: E402


@pytest.fixture
def P():
    return plots


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")
