"""The spoken-digit job's network (examples/spoken_digits/train.py): the per-layer spikes it
returns, the membranes only when asked for (the search's trials), and the job's loss and the
kit's trial contract over what it returns."""
import pathlib
import sys

import pytest
import torch

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "spoken_digits"


@pytest.fixture(scope="module")
def job():
    sys.path.insert(0, str(EXAMPLE))
    try:
        import train
    finally:
        sys.path.remove(str(EXAMPLE))
    return train


@pytest.mark.parametrize("chip", ["z7v2", "z7v1"])
def test_membranes_only_when_kept(job, chip):
    from qalixsdk.optim.hpo.HyperSearch import _validate_model_contract

    torch.manual_seed(0)
    net = job.build_model({"chip": chip})
    kept = job.build_model({"chip": chip, "keep_membranes": True})
    kept.load_state_dict(net.state_dict())
    x = torch.rand(3, 6, 13) * 40.0
    y = torch.tensor([0, 4, 9])

    spikes, membranes = net(x)
    assert membranes is None
    assert [tuple(s.shape) for s in spikes] == [(3, 6, 13), (3, 6, 64), (3, 6, 120)]
    assert spikes[0].any()
    kept_spikes, kept_membranes = kept(x)
    for s, ks, m in zip(spikes, kept_spikes, kept_membranes):
        assert torch.equal(s, ks) and m.shape == s.shape and m.dtype == s.dtype

    # the job's loss reads spikes only: the same value with and without the membranes
    loss = job.build_loss()
    without = loss(spk_out=spikes[-1], y=y, spikes_list=spikes, model=net)
    with_membranes = loss(spk_out=spikes[-1], y=y, spikes_list=spikes, membranes_list=kept_membranes, model=net)
    assert torch.equal(without.total, with_membranes.total) and without.total > 0

    # the search's trial model meets the kit's trial contract; the job's own one would not
    assert _validate_model_contract(kept, [(x, y)], "cpu") is True
    with pytest.raises(AssertionError) as err:
        _validate_model_contract(net, [(x, y)], "cpu")
    assert str(err.value) == "Second returned object must be a list/tuple of membrane tensors."
