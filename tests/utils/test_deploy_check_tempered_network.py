"""A sign-tempered Z7v2 network: its parametrized weights are named as unchecked; once the
hard-sign weights are baked into plain parameters it is checked, and passes."""
import warnings

import pytest
import torch
from torch import nn

from qalixsdk.layers import Z7v2Synapse
from qalixsdk.optim.sign_scheduler.SignTempering import SignTempering
from qalixsdk.utils import deploy_check as dc

from deploy_nets_support import frontend, layer, verdicts


def test_tempered_network_is_checked_once_baked(capsys):
    torch.manual_seed(0)
    net = nn.Sequential(frontend("z7v2", n=8), layer("z7v2", 8), Z7v2Synapse(8, 16),
                        layer("z7v2", 16, rc=True), Z7v2Synapse(16, 4), layer("z7v2", 4))
    with torch.no_grad():
        net[3].recurrent_weights.normal_()
    assert dc.is_net_deployable(net) is False      # initial weights of mixed signs
    capsys.readouterr()

    SignTempering(net, total_epochs=4).step(net, 3)
    with pytest.warns(UserWarning) as record:
        assert dc.is_net_deployable(net) is True
    assert all(verdicts(capsys.readouterr().out).values())
    assert [str(w.message).split("'")[1] for w in record] == [
        "2.weight", "3.recurrent_weights", "4.weight"]

    SignTempering.bake_hardware_weights_(net)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert dc.is_net_deployable(net) is True
    text = capsys.readouterr().out
    assert all(verdicts(text).values()) and text.endswith("\nOVERALL: PASS \u2705\n")
    # The baked weights are the ones examined: a changed sign in a block fails again.
    with torch.no_grad():
        net[4].weight[1, 0] = -net[4].weight[0, 0]
    assert dc.is_net_deployable(net) is False
    assert "  -> First sign-topology failure at module='4', param='weight'\n" in capsys.readouterr().out
