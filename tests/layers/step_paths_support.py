"""What the tests of the one-node CPU step share: the layer tensors as leaves, and the turn
that sends a layer's steps down the op-by-op path."""
import torch
from torch import nn

LEAF_NAMES = ("Q_syn", "weight_to_use", "Vleak", "_d_taus", "thresholds", "Vt", "reset_drop")


def leaves(layer, dtype=None):
    """The layer tensors a gradient can reach, made leaves (in `dtype` when given): the
    recurrent matrix, the leak or decay, the thresholds, the reset drop, the calibrator's
    parameters.  Parameters stay as they are."""
    found = {}
    for name in LEAF_NAMES:
        value = getattr(layer, name, None)
        if isinstance(value, nn.Parameter):
            found[name] = value
        elif isinstance(value, torch.Tensor):
            found[name] = value.detach().to(dtype or value.dtype).clone().requires_grad_()
            setattr(layer, name, found[name])
    if hasattr(layer, "calib"):
        found.update(slope0=layer.calib.slope0, slopesK=layer.calib.slopesK)
    return found


def by_operations(layer):
    """Turns the layer away from the node: its steps then run the formulas op by op.  The
    layer's surrogate must be its own (a hook on a module's default one reaches every layer
    built with it)."""
    calib = getattr(layer, "calib", None)
    if calib is not None and hasattr(layer, "pl_temperature"):
        calib.forward = lambda l: type(calib).forward(calib, l)
    else:
        layer.spike_grad.register_forward_hook(lambda m, i, o: None)


def shaped(layer, topology, pl):
    """The layer as the step tests drive it: a recurrent matrix halved (fewer runaway
    spikes); with PL spikes, temperature 0.5 and calibrator slopes drawn afresh."""
    if topology == "RC":
        with torch.no_grad():
            layer.recurrent_weights.mul_(0.5)
    if pl:
        layer.set_pltemperature(0.5)
        with torch.no_grad():
            layer.calib.slope0.normal_()
            layer.calib.slopesK.normal_()
    return layer
