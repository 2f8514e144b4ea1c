"""Sign tempering of Z7v1 and Z7v2 networks: which weights get a parametrization, and a
network trained under tempering, saved, loaded into a fresh tempered network and baked."""
import pytest
import torch
from torch import nn
from torch.nn.utils import parametrize

import sign_support as ref
from qalixsdk.layers import Z7v1Layer, Z7v1Synapse, Z7v2Layer, Z7v2Synapse, net_setup
from qalixsdk.optim.sign_scheduler.SignTempering import SignTempering

B, T = 4, 20


class Pair(nn.Module):
    """A synapse n_in -> n followed by a layer of n neurons."""

    def __init__(self, family, topology="RC", n_in=8, n=16):
        super().__init__()
        if family == "z7v1":
            self.syn = Z7v1Synapse(n_in, n)
            self.layer = Z7v1Layer(n, 0.02, 0.001, layer_topology=topology)
        else:
            self.syn = Z7v2Synapse(n_in, n, lif_threshold=0.5)
            self.layer = Z7v2Layer(n, 0.02, 0.001, layer_topology=topology)

    def forward(self, x):
        net_setup(self)
        spikes, membranes = [], []
        for t in range(x.shape[1]):
            spk, mem, *_ = self.layer(self.syn(x[:, t]))
            spikes.append(spk)
            membranes.append(mem)
        return torch.stack(spikes, 1), torch.stack(membranes, 1)


@pytest.mark.parametrize("family", ["z7v1", "z7v2"])
def test_installation(family):
    net = Pair(family)
    weight, rec = net.syn.weight, net.layer.recurrent_weights
    SignTempering(net, 5)
    items = list(SignTempering._iter_rowblock_params(net))
    assert [(name, module, w) for name, module, w, _ in items] == [
        ("syn", net.syn, "weight"), ("layer", net.layer, "recurrent_weights")]
    syn_param, rec_param = items[0][3], items[1][3]
    assert (syn_param.n_blocks, rec_param.n_blocks) == (2, 4)
    assert syn_param.max_abs == net.syn.qp.w_max and rec_param.max_abs == net.layer.qp.w_max
    assert net.syn.parametrizations.weight.original is weight
    assert net.layer.parametrizations.recurrent_weights.original is rec
    assert list(net.state_dict()) == ["syn.weight", "layer.recurrent_weights"]
    ff = Pair(family, "FF")
    SignTempering(ff, 5)
    assert parametrize.is_parametrized(ff.syn, "weight") and not parametrize.is_parametrized(ff.layer)


def test_end_to_end(tmp_path):
    torch.manual_seed(3)
    net = Pair("z7v2")
    tempering = SignTempering(net, total_epochs=4)
    optimizer = torch.optim.Adam(net.parameters(), lr=0.05)
    start = {n: p.detach().clone() for n, p in net.named_parameters()}
    x = (torch.rand(B, T, 8) < 0.4).float()
    losses = []                                    # per epoch: the sharpness is fixed within one
    for epoch in range(4):
        tempering.step(net, epoch)
        losses.append([])
        for _ in range(3):
            optimizer.zero_grad()
            spikes, membranes = net(x)
            loss = ((spikes.mean(1) - 0.3) ** 2).mean() + 0.01 * membranes.abs().mean()
            loss.backward()
            optimizer.step()
            losses[-1].append(loss.item())
    assert all(not torch.equal(p, start[n]) for n, p in net.named_parameters() if n.endswith(("theta_m", ".a")))
    assert all(epoch[-1] < epoch[0] for epoch in losses), losses
    assert net.syn.parametrizations.weight[0].alpha.item() == pytest.approx(10.0)
    path = tmp_path / "tempered.pt"
    torch.save(net.state_dict(), path)

    fresh = Pair("z7v2")
    SignTempering(fresh, total_epochs=4).step(fresh, 3)
    saved = torch.load(path, weights_only=True)
    fresh.load_state_dict(torch.load(path, weights_only=True), strict=True)
    torch.testing.assert_close(fresh.syn.weight, ref.reproduced(saved["syn.weight"], max_abs=fresh.syn.qp.w_max),
                               rtol=1e-4, atol=1e-6)
    exported = SignTempering.hardware_state_dict(fresh)
    assert SignTempering.bake_hardware_weights_(fresh) is fresh
    for key, module, name in [("syn.weight", fresh.syn, "weight"),
                              ("layer.recurrent_weights", fresh.layer, "recurrent_weights")]:
        baked = getattr(module, name)
        assert isinstance(baked, nn.Parameter) and torch.equal(baked, exported[key])
        assert ref.block_signs_ok(baked) and (baked.abs() <= module.qp.w_max).all()
    spikes, _ = fresh(x)
    assert spikes.shape == (B, T, 16)
