"""The tiny spoken-digit job, run once for every test that reads what it writes (its
network, its corpus)."""
import pytest

from spoken_digit_support import run_job


@pytest.fixture(scope="session")
def z7v2_run(tmp_path_factory):
    out = tmp_path_factory.mktemp("job") / "run"
    return out, run_job(out)
