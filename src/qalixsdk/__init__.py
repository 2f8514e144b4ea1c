"""qalixsdk: spiking neural networks for the Z7v1 and Z7v2 chips."""
import torch  # noqa: F401  (loads the framework libraries every extension module links to)

