"""End to end: synapse -> FF layer -> synapse -> RC layer, prepared by net_setup in the
network's own forward, trains on the CPU; moved by to_gpu, its run on the host build of
the kernels gives the CPU run's spikes, membranes and gradients."""
import pytest
import torch
from torch import nn

from qalixsdk.layers import (Z7v1Layer, Z7v1Synapse, Z7v2Layer, Z7v2Synapse, net_setup)

B, T, N_IN, N1, N2 = 4, 25, 6, 12, 8


class Net(nn.Module):
    def __init__(self, family, pl=False):
        super().__init__()
        if family == "v1":
            self.syn1, self.syn2 = Z7v1Synapse(N_IN, N1), Z7v1Synapse(N1, N2)
            self.l1 = Z7v1Layer(N1, 0.02, 0.001)
            self.l2 = Z7v1Layer(N2, 0.02, 0.001, layer_topology="RC")
        else:
            self.syn1, self.syn2 = Z7v2Synapse(N_IN, N1, lif_threshold=0.5), Z7v2Synapse(N1, N2, lif_threshold=0.5)
            self.l1 = Z7v2Layer(N1, 0.02, 0.001)
            self.l2 = Z7v2Layer(N2, 0.02, 0.001, layer_topology="RC")
        if pl:
            for layer in (self.l1, self.l2):
                layer.set_pltemperature(0.5)

    def forward(self, x):
        net_setup(self)
        if self.l1.device == "gpu":
            first = self.l1(self.syn1(x))
            return first, self.l2(self.syn2(first[0]))
        steps = []
        for t in range(x.shape[1]):
            first = self.l1(self.syn1(x[:, t]))
            steps.append((first, self.l2(self.syn2(first[0]))))
        return tuple(tuple(torch.stack(parts, 1) for parts in zip(*layer)) for layer in zip(*steps))


def loss_of(out):
    (s1, m1, *_), (s2, m2, *_) = out
    return ((s2.mean(1) - 0.3) ** 2).mean() + ((s1.mean(1) - 0.2) ** 2).mean() + 0.01 * m2.mean()


FAMILIES = [pytest.param("v1", False, id="z7v1"), pytest.param("v1", True, id="z7v1-pl"),
            pytest.param("v2", False, id="z7v2")]


@pytest.mark.parametrize("family, pl", FAMILIES)
def test_trains_on_the_cpu_and_runs_alike_on_the_gpu_path(gpu_on_cpu, family, pl):
    torch.manual_seed(11)
    net = Net(family, pl)
    x = (torch.rand(B, T, N_IN) < 0.4).float()
    opt = torch.optim.Adam(net.parameters(), lr=0.03)
    losses = []
    for _ in range(8):
        opt.zero_grad()
        loss = loss_of(net(x))
        loss.backward()
        opt.step()
        losses.append(loss.item())
    assert losses[-1] < 0.7 * losses[0], losses

    gpu = Net(family, pl)
    gpu.load_state_dict(net.state_dict())
    for module in gpu.modules():
        if hasattr(module, "to_gpu"):
            module.to_gpu()
    cpu_out, gpu_out = net(x), gpu(x)
    for (cs, cm, *cz), (gs, gm, *gz) in zip(cpu_out, gpu_out):
        assert torch.equal(cs, gs) and 0 < cs.mean() < 1
        assert torch.allclose(cm, gm, rtol=1e-5, atol=1e-6)
        for a, b in zip(cz, gz):
            assert torch.allclose(a, b, atol=1e-5)
    # The GPU path trains the synapses and the recurrent matrix (not the leak nor the PL
    # calibrator); gradients that cross a spike trace travel as float16 there.
    names = ["syn1.weight", "syn2.weight", "l2.recurrent_weights"]
    cpu_params = dict(net.named_parameters())
    gpu_params = dict(gpu.named_parameters())
    cpu_g = torch.autograd.grad(loss_of(cpu_out), [cpu_params[n] for n in names])
    gpu_g = torch.autograd.grad(loss_of(gpu_out), [gpu_params[n] for n in names])
    for name, a, b in zip(names, cpu_g, gpu_g):
        assert a.abs().sum() > 0, name
        assert torch.allclose(a, b, rtol=2e-3, atol=2e-3 * a.abs().max().item()), name
