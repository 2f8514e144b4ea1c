"""Surrogate spike functions: hard spikes forward, smooth derivatives backward."""
from .Atan import ATan, atan
from .QuickSigmoid import QuickSigmoid, fast_sigmoid

__all__ = ["ATan", "atan", "QuickSigmoid", "fast_sigmoid"]
