"""End to end: the two-layer LIF network of examples/train_lif.py learns on the CPU."""
import importlib.util
import pathlib

import pytest
import torch

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "train_lif.py"


@pytest.fixture(scope="module")
def example():
    spec = importlib.util.spec_from_file_location("train_lif_example", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_network_prepares_itself_and_keeps_the_output_contract(example):
    torch.manual_seed(0)
    net = example.TwoLayerLIF()
    assert not hasattr(net.lif1, "weight_to_use")
    x, _ = example.SpikePatterns(torch.Generator().manual_seed(1)).batch(3)
    spikes, mems = net(x)
    assert net.lif1.weight_to_use is net.lif1.recurrent_weights  # net_setup ran
    assert [s.shape for s in spikes] == [(3, example.T, example.N_HIDDEN), (3, example.T, example.N_OUT)]
    assert [m.shape for m in mems] == [s.shape for s in spikes]
    first = spikes[-1]
    again, _ = net(x)  # every pass starts from a cleared state
    assert torch.equal(again[-1], first)


def test_loss_falls_clearly(example):
    steps = 100
    threads = torch.get_num_threads()
    result = example.train(steps=steps, seed=0, printer=None)
    assert torch.get_num_threads() == threads
    losses, acc = result["losses"], result["accuracies"]
    assert len(losses) == steps
    first, last = sum(losses[:10]) / 10, sum(losses[-10:]) / 10
    assert last < 0.4 * first
    assert sum(acc[-10:]) / 10 > 0.75 > 0.5 > sum(acc[:10]) / 10
