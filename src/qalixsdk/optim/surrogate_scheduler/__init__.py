"""Schedule of the surrogate-gradient parameter of spiking layers from epoch to epoch."""
