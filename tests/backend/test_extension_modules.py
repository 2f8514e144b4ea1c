"""The backend modules are compiled extension modules."""
import importlib
import importlib.machinery

import pytest

MODULES = [
    "qalixsdk.backend.Z7.consts",
    "qalixsdk.backend.Z7.mismatch",
    "qalixsdk.backend.quantization",
    "qalixsdk.backend.Z8.consts",
    "qalixsdk.backend.Z8.leakage",
]


@pytest.mark.parametrize("name", MODULES)
def test_module_is_a_shared_library(name):
    mod = importlib.import_module(name)
    assert mod.__file__.endswith(".so")
    assert isinstance(mod.__spec__.loader, importlib.machinery.ExtensionFileLoader)
