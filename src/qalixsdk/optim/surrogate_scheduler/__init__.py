"""Schedule of the surrogate-gradient parameter of spiking layers from epoch to epoch."""
from .SurrogateRamp import SurrogateRamp

__all__ = ["SurrogateRamp"]
