"""Per-layer spike statistics of a pass (qalixsdk.optim.hpo._metrics)."""
import pytest
import torch

from qalixsdk.optim.hpo import _metrics as M

SHAPES = [(5, 7), (5, 4, 3), (5, 4, 1)]  # layers of different widths and ranks


def batch(n, gen):
    spikes = [(torch.rand((n,) + s[1:], generator=gen) < 0.3).float().requires_grad_() for s in SHAPES]
    membranes = [torch.randn((n,) + s[1:], generator=gen, dtype=torch.float64) for s in SHAPES]
    return spikes, membranes


def test_pass_statistics_against_a_direct_formula():
    gen = torch.Generator().manual_seed(0)
    batches = [batch(n, gen) for n in (5, 2, 9)]  # a short last batch weighs by its size
    stats = None
    for spikes, membranes in batches:
        if stats is None:
            stats = M.init_layer_stats(spikes, device="cpu")
        M.update_layer_stats(stats, spikes, membranes)
    out = M.finalize_layer_stats(stats, prefix="val")

    expected = {}
    for i in range(len(SHAPES)):
        s = torch.cat([b[0][i].detach().flatten() for b in batches])
        m = torch.cat([b[1][i].flatten() for b in batches])
        expected[f"val/layer{i}/rate"] = s.double().mean().item()
        expected[f"val/layer{i}/membrane"] = m.mean().item()
    assert list(out) == list(expected)
    assert out == pytest.approx(expected, rel=1e-12)
    assert all(type(v) is float for v in out.values())
    assert not any(t.requires_grad for t in stats.values() if torch.is_tensor(t))


def test_default_prefix_and_device():
    s = [torch.ones(2, 3)]
    stats = M.init_layer_stats(s)
    M.update_layer_stats(stats, s, [torch.full((2, 3), -0.5)])
    assert M.finalize_layer_stats(stats) == {"train/layer0/rate": 1.0, "train/layer0/membrane": -0.5}
    assert M.init_layer_stats(s, device=torch.device("cpu"))["spike_sum"].device.type == "cpu"


def test_a_pass_without_batches_reports_nothing():
    assert M.finalize_layer_stats(None, prefix="val") == {}
    assert M.finalize_layer_stats(M.init_layer_stats([]), prefix="val") == {}


@pytest.mark.parametrize("call, error, match", [
    (lambda st: M.update_layer_stats(st, [torch.ones(1, 2)], [torch.ones(1, 2)] * 2), ValueError,
     "the accumulator holds 2 layers, got 1 spike and 2 membrane tensors"),
    (lambda st: M.update_layer_stats(st, [torch.ones(1, 2), 1.0], [torch.ones(1, 2)] * 2), TypeError,
     r"spikes_list\[1\] must be a tensor"),
    (lambda st: M.update_layer_stats(st, torch.ones(1, 2), []), TypeError, "spikes_list must be a list or tuple"),
    (lambda st: M.update_layer_stats([], [], []), TypeError, "stats must be the accumulator"),
    (lambda st: M.finalize_layer_stats(st, prefix=None), TypeError, "Argument 'prefix' has incorrect type"),
])
def test_misuse(call, error, match):
    stats = M.init_layer_stats([torch.ones(1, 2)] * 2)
    with pytest.raises(error, match=match):
        call(stats)
