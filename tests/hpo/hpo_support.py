"""The search module for the tests, and small shared helpers."""
import importlib
import sys

try:
    importlib.import_module("qalixsdk.optim.hpo._config_namespaces")
except ModuleNotFoundError as missing:
    if missing.name != "qalixsdk.optim.hpo._config_namespaces":
        raise
    # Built on another branch; until it is merged the search module imports this copy.
    import config_namespaces_copy
    sys.modules["qalixsdk.optim.hpo._config_namespaces"] = config_namespaces_copy

HS = importlib.import_module("qalixsdk.optim.hpo.HyperSearch")
