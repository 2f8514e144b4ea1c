"""Fixtures shared by every test package."""
import os

import pytest


@pytest.fixture(scope="session")
def ray_runtime(tmp_path_factory):
    """One local Ray runtime for the whole test session: 2 CPUs, no dashboard, a small
    object store; shut down when the session ends.  Worker processes import the kit from
    this checkout."""
    ray = pytest.importorskip("ray")
    src = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")
    paths = [src] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    ray.init(
        num_cpus=2,
        include_dashboard=False,
        object_store_memory=80 * 1024 * 1024,
        log_to_driver=False,
        _temp_dir=str(tmp_path_factory.mktemp("ray")),
        runtime_env={"env_vars": {"PYTHONPATH": os.pathsep.join(dict.fromkeys(paths))}},
    )
    try:
        yield ray
    finally:
        ray.shutdown()
