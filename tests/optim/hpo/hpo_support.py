"""The search module for the tests, and small shared helpers."""
import importlib

HS = importlib.import_module("qalixsdk.optim.hpo.HyperSearch")
