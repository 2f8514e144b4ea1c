"""The spoken-digit job's network (examples/spoken_digits/train.py): the per-layer spikes it
returns, the membranes only when asked for (the search's trials), and the job's loss and the
kit's trial contract over what it returns; the power estimate over every held-out utterance,
and the initialisation's one-line report of frontend bands short of their firing rate."""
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


@pytest.fixture
def one_thread():
    # as the job runs: the steps are small, and more threads only cost on a busy machine
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


def digit_loader(per_digit, batch_size, steps=8, silent_bands=()):
    """Features of `per_digit` utterances of each digit, in digit order (as the held-out set
    is read), with the bands `silent_bands` silent."""
    from torch.utils.data import DataLoader
    from qalixsdk.data.qalix_dataset import QalixClassificationDataset

    g = torch.Generator().manual_seed(0)
    by_class = {}
    for d in range(10):
        x = torch.rand(per_digit, 13, steps, generator=g) * 6.0
        x[:, list(silent_bands)] = 0.0
        by_class[str(d)] = x
    return DataLoader(QalixClassificationDataset(by_class, "all", 0.0, 0.0, 0), batch_size=batch_size)


def test_power_estimate_takes_every_utterance_of_every_digit(job, one_thread):
    from qalixsdk.metrics.consumptions import get_chip_consumption

    torch.manual_seed(0)
    net = job.build_model({"chip": "z7v2"})
    loader = digit_loader(per_digit=3, batch_size=4)  # the first batch holds zeros and a one only
    _, rates, spikes, labels = job.evaluate(net, loader, keep_spikes=True)
    assert torch.bincount(labels, minlength=10).tolist() == [3] * 10
    assert [tuple(s.shape) for s in spikes] == [(30, 8, 13), (30, 8, 64), (30, 8, 120)]
    assert job.describe_digits(torch.bincount(labels).tolist()) == "3 of each digit"

    # the same power as from one pass over all thirty utterances at once
    x = torch.cat([xb for xb, _ in loader])
    with torch.no_grad():
        whole, _ = net.eval()(x)
    watts, notes = job.power(net, spikes)
    with pytest.warns(UserWarning, match="Frontend power consumption is not supported"):
        reference = float(get_chip_consumption(net, whole, job.DT))
    assert watts == pytest.approx(reference, rel=1e-6)
    assert notes and all("Frontend" in n for n in notes)
    assert rates == pytest.approx([float(s.mean()) for s in whole], rel=1e-5)
    # without keep_spikes nothing is kept
    assert job.evaluate(net, loader)[2:] == (None, None)


def test_initialise_reports_bands_short_of_the_rate_in_one_line(job, capsys, one_thread):
    import warnings

    torch.manual_seed(0)
    net = job.build_model({"chip": "z7v2"})
    loader = digit_loader(per_digit=1, batch_size=10, steps=12, silent_bands=(11, 12))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        short = job.initialise(net, loader)
    assert [w for w in caught if "frontend_rate_init" in str(w.message)] == []
    assert [band for band, _ in short] == [11, 12] and all(rate == 0.0 for _, rate in short)
    lines = capsys.readouterr().out.splitlines()
    assert lines == ["  frontend: bands 11 and 12 (4,117 and 5,835 Hz) fire in at most 0.0 and 0.0 % of the "
                     "steps even at the largest gain, short of the 20 % target; their gains stay at the "
                     "largest value"]
