"""Population vote of output spikes."""
import pytest
import torch

from qalixsdk.metrics.accuracy import _popvote_pred


def test_populations_and_ties():
    spk = torch.zeros(4, 5, 6)  # 3 classes of 2 neurons: c0 = 0-1, c1 = 2-3, c2 = 4-5
    spk[0, :, 5] = 1            # class 2
    spk[1, :3, 2] = 1           # class 1: 3 spikes ...
    spk[1, :2, 1] = 1           # ... beats class 0 with 2
    spk[2, :, 0] = 1            # classes 0 and 2 tie: the lower wins
    spk[2, :, 4] = 1
    spk[3, 0, 3] = spk[3, 1, 2] = spk[3, 2, 0] = 1  # class 1 by population (2 vs 1)
    pred = _popvote_pred(spk, num_classes=3)
    assert pred.dtype == torch.int64 and pred.device == spk.device
    assert pred.tolist() == [2, 1, 0, 1]
    assert _popvote_pred(torch.zeros(2, 3, 4), num_classes=2).tolist() == [0, 0]
    half = spk.half().requires_grad_()
    assert _popvote_pred(half, num_classes=3).tolist() == [2, 1, 0, 1]
    assert _popvote_pred(spk, num_classes=1).tolist() == [0, 0, 0, 0]
    assert _popvote_pred(spk, num_classes=6).tolist() == [5, 2, 0, 0]


@pytest.mark.parametrize("shape, classes", [((2, 3, 5), 2), ((2, 3, 0), 2), ((2, 3, 4), 0), ((2, 3, 4), -2), ((2, 3, 4), 8)])
def test_outputs_must_tile_the_classes(shape, classes):
    with pytest.raises(ValueError) as err:
        _popvote_pred(torch.zeros(shape), num_classes=classes)
    assert str(err.value) == (f"The number of output neurons ({shape[2]}) must be a positive multiple "
                              f"of num_classes ({classes})")


@pytest.mark.parametrize("where, value, sample", [
    ((1, 2, 3), float("nan"), 1),
    ((0, 0, 0), float("nan"), 0),
    ((2, slice(0, 2), 5), None, 2),     # +inf then -inf in one population: inf - inf
])
def test_nan_votes_are_refused(where, value, sample):
    spk = torch.zeros(3, 4, 6)
    if value is None:
        spk[2, 0, 5], spk[2, 1, 5] = float("inf"), float("-inf")
    else:
        spk[where] = value
    with pytest.raises(ValueError) as err:
        _popvote_pred(spk, num_classes=3)
    assert str(err.value) == f"spk holds NaN spikes: sample {sample} has no class to vote for"


def test_nan_spikes_fail_the_confusion_matrix():
    from torch.utils.data import DataLoader
    from qalixsdk.data.qalix_dataset import QalixClassificationDataset
    from qalixsdk.utils import plots

    class NaNNet(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.w = torch.nn.Parameter(torch.zeros(1))

        def forward(self, x):
            return torch.full_like(x, float("nan"))

    data = {"a": torch.zeros(2, 2, 3), "b": torch.zeros(2, 2, 3)}
    ds = QalixClassificationDataset(data, "all", 0, 0, 1, filenames_by_class={"a": ["a/0", "a/1"], "b": ["b/0", "b/1"]})
    with pytest.raises(ValueError, match="^spk holds NaN spikes: sample 0 has no class to vote for$"):
        plots.plot_confusion_matrix(NaNNet(), "population", DataLoader(ds, batch_size=2), 0)


def test_arguments():
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        _popvote_pred(torch.zeros(1, 1, 2), 2)
    with pytest.raises(TypeError, match=r"Argument 'num_classes' has incorrect type \(expected int, got float\)"):
        _popvote_pred(torch.zeros(1, 1, 2), num_classes=2.0)
    with pytest.raises(OverflowError, match=r"^num_classes does not fit a 64-bit integer: 2361183241434822606848$"):
        _popvote_pred(torch.zeros(1, 1, 2), num_classes=2**71)
    with pytest.raises(ValueError, match=r"spk must have shape \(B, T, O\), got 2 dimensions"):
        _popvote_pred(torch.zeros(1, 2), num_classes=2)
