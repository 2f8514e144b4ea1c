"""A small network built from the building blocks trains one optimizer step on the CPU,
its gradients flowing through the native surrogates."""
import copy

import pytest
import torch
from torch import nn

from surrogate_support import RefATanFn, RefQuickSigmoidFn, RefSurrogate, z7v1_records
from qalixsdk.init.hardware import init_weights
from qalixsdk.layers import net_setup
from qalixsdk.layers.PLAdjuster import PLAdjuster
from qalixsdk.layers.SpikeStats import SpikeStats
from qalixsdk.surrogate import atan, fast_sigmoid


class Synapse(nn.Module):
    """Weights initialised for the chip's threshold; the transfer dV = m w + b is rebuilt
    from the current weights by every preparation."""

    def __init__(self, n_in, n_out):
        super().__init__()
        self.hwp, self.dsp = z7v1_records()
        self.weight = nn.Parameter(torch.empty(n_in, n_out))
        init_weights(self, nn.init.xavier_uniform_, lif_threshold=0.5)
        self.Q = None

    def build_Q(self):
        self.Q = self.dsp.m * self.weight + self.dsp.b

    def forward(self, x):
        return x @ self.Q


class Neurons(SpikeStats, nn.Module):
    def __init__(self, n, spike_grad, decay=0.8, threshold=1.0):
        nn.Module.__init__(self)
        SpikeStats.__init__(self)
        self.spike_grad, self.decay, self.threshold = spike_grad, decay, threshold
        self.state = None
        self.enable_metrics(False)

    def reset(self):
        self.state = None

    def forward(self, current):
        mem = current if self.state is None else self.decay * self.state + current
        spk = self.spike_grad(mem - self.threshold)
        self.state = mem - spk * self.threshold
        self._update_metrics_nograd(spk)
        return spk, mem


class Net(nn.Module):
    def __init__(self, spike_grad):
        super().__init__()
        self.syn1, self.lay1 = Synapse(6, 8), Neurons(8, spike_grad)
        self.syn2, self.lay2 = Synapse(8, 3), Neurons(3, spike_grad)
        self.calib = PLAdjuster(3)

    def forward(self, x):
        net_setup(self, collect_metrics=True)
        spikes, readout = [], []
        for t in range(x.shape[1]):
            s1, _ = self.lay1(self.syn1(x[:, t]))
            s2, m2 = self.lay2(self.syn2(s1))
            spikes.append(s2)
            readout.append(self.calib(m2))
        return torch.stack(spikes, 1), torch.stack(readout, 1)


def loss_of(net, x, target):
    spikes, readout = net(x)
    return ((spikes.mean(1) - target) ** 2).sum() + 1e-3 * readout.pow(2).mean()


@pytest.mark.parametrize("make_surrogate, ref_fn, name", [
    (lambda: fast_sigmoid(4.0), RefQuickSigmoidFn, "slope"),
    (lambda: atan(2.0), RefATanFn, "alpha"),
])
def test_one_optimizer_step(make_surrogate, ref_fn, name):
    torch.manual_seed(5)
    net = Net(make_surrogate())
    x = (torch.rand(4, 12, 6) < 0.4).float()
    target = torch.tensor([0.1, 0.5, 0.9]).expand(4, 3)

    reference = copy.deepcopy(net)
    ref_surrogate = RefSurrogate(ref_fn, name, getattr(net.lay1.spike_grad, name))
    reference.lay1.spike_grad = reference.lay2.spike_grad = ref_surrogate

    opt = torch.optim.SGD(net.parameters(), lr=0.05)
    opt.zero_grad()
    loss = loss_of(net, x, target)
    loss.backward()
    loss_of(reference, x, target).backward()

    for (pname, p), q in zip(net.named_parameters(), reference.parameters()):
        assert p.grad is not None and torch.isfinite(p.grad).all(), pname
        assert p.grad.abs().sum() > 0, pname        # the hidden layer is reached too
        torch.testing.assert_close(p.grad, q.grad, rtol=1e-5, atol=1e-7, msg=pname)

    # spike statistics were collected during the pass
    rate = net.lay2.get_metrics()["spike_rate_running"]
    assert 0 < rate.item() < 1

    before = {n: p.detach().clone() for n, p in net.named_parameters()}
    grads = {n: p.grad.clone() for n, p in net.named_parameters()}
    opt.step()
    for n, p in net.named_parameters():
        torch.testing.assert_close(p.detach(), before[n] - 0.05 * grads[n])
    with torch.no_grad():
        assert loss_of(net, x, target) != loss.detach()
