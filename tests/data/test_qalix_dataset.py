"""Classification and regression datasets: the seeded split, items and messages."""
import collections
import inspect
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest
import torch

from qalixsdk.data.qalix_dataset import QalixClassificationDataset as CDS
from qalixsdk.data.qalix_dataset import QalixRegressionDataset as RDS
from torch.utils.data import Dataset

SPLITS = ("train", "val", "test")


def classes(*sizes, F=3, T=4):
    names = ["c%d" % i for i in range(len(sizes))]
    return {n: torch.arange(s * F * T, dtype=torch.float32).reshape(s, F, T) + 1000 * i
            for i, (n, s) in enumerate(zip(names, sizes))}


def counts(n, val, test):
    data = {"c": torch.zeros(n, 1, 1)}
    out = []
    for split in SPLITS:
        try:
            out.append(len(CDS(data, split, val, test, 42)))
        except ValueError as err:
            assert str(err) in (f"No samples in split='{split}'. Check your split fractions.",
                                "No samples found.")
            out.append(0)
    return tuple(out)


@pytest.mark.parametrize("n, val, test, expected", [
    (10, 0.2, 0.1, (7, 2, 1)),
    (5, 0.1, 0.1, (5, 0, 0)),
    (15, 0.1, 0.1, (11, 2, 2)),
    (25, 0.1, 0.1, (21, 2, 2)),
    (7, 0.5, 0, (3, 4, 0)),
    (10, 0.5, 0.5, (1, 4, 5)),
    (10, 0.7, 0.5, (1, 4, 5)),
    (3, 0.5, 0.5, (1, 0, 2)),
    (10, 1.0, 1.0, (1, 0, 9)),
    (1, 0.2, 0.2, (1, 0, 0)),
    (0, 0.2, 0.2, (0, 0, 0)),
])
def test_split_counts(n, val, test, expected):
    assert counts(n, val, test) == expected


@pytest.mark.parametrize("n, val, test, expected", [
    (10, 0.25, 0.25, (6, 2, 2)), (10, 0.35, 0, (6, 4, 0)), (10, 0.05, 0, (10, 0, 0)),
    (4, 0.5, 0.5, (1, 1, 2)), (10, 1.0, 1.0, (1, 0, 9)), (1, 1.0, 0, (1, 0, 0)),
])
def test_regression_counts_equal_one_class(n, val, test, expected):
    pairs = [(torch.zeros(2), torch.zeros(1))] * n
    got = []
    for split in SPLITS:
        try:
            indices = RDS(pairs, split, val, test, 7).indices
        except ValueError as err:
            assert str(err) == f"No samples in split='{split}'. Check your split fractions."
            indices = []
        one_class = CDS({"x": torch.zeros(n, 1, 1)}, split, val, test, 7).samples if indices else []
        assert indices == [row for _, row in one_class]
        got.append(len(indices))
    assert tuple(got) == expected


def test_permutations_follow_one_generator_class_after_class():
    data = classes(6, 9, 4)
    rng = np.random.RandomState(5)
    perms = []
    for c in sorted(data):
        p = np.arange(len(data[c]))
        rng.shuffle(p)
        perms.append((c, p.tolist()))
    parts = {s: CDS(data, s, 0.3, 0.2, 5).samples for s in SPLITS}
    for c, p in perms:
        n = len(p)
        n_val, n_test = round(0.3 * n), round(0.2 * n)
        n_train = n - n_val - n_test
        assert [r for k, r in parts["train"] if k == c] == p[:n_train]
        assert [r for k, r in parts["val"] if k == c] == p[n_train:n_train + n_val]
        assert [r for k, r in parts["test"] if k == c] == p[n_train + n_val:]
    every = [s for split in SPLITS for s in parts[split]]
    assert len(every) == len(set(every)) == 19
    assert all(type(r) is int for _, r in every)


@pytest.mark.parametrize("val, test, split", [(0.3, 0.2, "all"), (0.0, 0.0, "train"), (0, 0.0, "val"),
                                               (-0.0, 0, "test")])
def test_whole_set(val, test, split):
    data = classes(3, 2)
    ds = CDS(data, split, val, test, 1)
    assert ds.samples == [("c0", 0), ("c0", 1), ("c0", 2), ("c1", 0), ("c1", 1)]
    reg = RDS(list(range(5)), split, val, test, -3)  # no generator: the seed is not used
    assert reg.indices == [0, 1, 2, 3, 4]


def test_splits_identical_on_every_construction_and_in_a_fresh_interpreter():
    code = ("import torch\n"
            "from qalixsdk.data.qalix_dataset import QalixClassificationDataset as C, QalixRegressionDataset as R\n"
            "d = {'c%d' % i: torch.zeros(s, 1, 1) for i, s in enumerate([13, 7, 21])}\n"
            "print([C(d, s, 0.2, 0.3, 11).samples for s in ('train', 'val', 'test')])\n"
            "print([R(list(range(17)), s, 0.2, 0.3, 11).indices for s in ('train', 'val', 'test')])\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         timeout=300, check=True).stdout.splitlines()
    d = {"c%d" % i: torch.zeros(s, 1, 1) for i, s in enumerate([13, 7, 21])}
    here = [CDS(d, s, 0.2, 0.3, 11).samples for s in SPLITS]
    assert here == [CDS(d, s, 0.2, 0.3, 11).samples for s in SPLITS]
    assert out == [repr(here), repr([RDS(list(range(17)), s, 0.2, 0.3, 11).indices for s in SPLITS])]


def test_class_dataset_attributes_and_signature():
    assert CDS.__mro__[1:] == (Dataset, *Dataset.__mro__[1:])
    assert str(inspect.signature(CDS)) == (
        "(data_by_class: Dict[str, torch.Tensor], split: str, val_split: float, test_split: float, "
        "random_state: int, return_layout: str = 'TF', filenames_by_class: Optional[Dict[str, List[str]]] "
        "= None, return_filename: bool = False)")
    assert str(inspect.signature(CDS._make_split)) == "(self) -> List[Tuple[str, int]]"
    assert str(inspect.signature(CDS.__getitem__)) == "(self, idx: int)"
    data = {"a": torch.zeros(2, 1, 1), "B": torch.zeros(3, 1, 1)}
    files = {"a": ["a/1", "a/2"], "B": ["B/1", "B/2", "B/3"]}
    ds = CDS(data, "all", 0, 1, 3, "FT", files, 1)
    assert list(vars(ds)) == ["data_by_class", "filenames_by_class", "return_filename", "classes",
                              "class_to_idx", "split", "val_split", "test_split", "random_state",
                              "return_layout", "samples"]
    assert ds.data_by_class is data and ds.filenames_by_class is files
    assert (ds.classes, ds.class_to_idx) == (["B", "a"], {"B": 0, "a": 1})
    assert (ds.return_filename, ds.val_split, ds.test_split) == (True, 0.0, 1.0)
    assert type(ds.val_split) is float
    assert ds._make_split() == ds.samples and ds._make_split() is not ds.samples


def test_items():
    data = classes(4, 3, F=13, T=100)
    data = {"B": data["c0"], "a": data["c1"]}
    files = {"B": [f"B/{i}.wav" for i in range(4)], "a": [f"a/{i}.wav" for i in range(3)]}
    tf = CDS(data, "all", 0, 0, 42, filenames_by_class=files, return_filename=True)
    x, y, name = tf[4]
    assert tf.samples[4] == ("a", 0) and name == "a/0.wav"
    assert x.shape == (100, 13) and x.is_contiguous() and torch.equal(x, data["a"][0].t())
    assert x.untyped_storage().data_ptr() != data["a"].untyped_storage().data_ptr()
    assert y.dtype == torch.int64 and y.dim() == 0 and y.item() == 1
    assert tf[0][1].item() == 0
    ft = CDS(data, "all", 0, 0, 42, "FT")
    x, y = ft[-1]
    assert ft.samples[-1] == ("a", 2) and len(ft) == 7
    assert x.shape == (13, 100) and x.data_ptr() == data["a"][2].data_ptr()
    x[0, 0] = -1.0  # a view: the class tensor sees it
    assert data["a"][2, 0, 0] == -1.0
    with pytest.raises(IndexError):
        ft[7]


def test_loose_layout_fails_at_item_access():
    ds = CDS(classes(2), "all", 0, 0, 1, "ft")
    with pytest.raises(ValueError, match=r"^return_layout must be 'TF' or 'FT'$"):
        ds[0]
    ds.return_layout, ds.return_filename = "TF", True
    with pytest.raises(AssertionError):
        ds[0]


TYPE_NOTE = ". Subclasses of built-in types are refused."


@pytest.mark.parametrize("args, kwargs, exc, text", [
    ((classes(2), "train", "0.1", 0.1, 1), {}, TypeError,
     "QalixClassificationDataset.__init__() argument 'val_split' must be a real number, not str"),
    ((classes(2), 3, 0.1, None, 1), {}, TypeError,
     "QalixClassificationDataset.__init__() argument 'test_split' must be a real number, not NoneType"),
    ((collections.OrderedDict(classes(2)), 3, 0.1, 0.1, True), {}, TypeError,
     "Argument 'data_by_class' has incorrect type (expected dict, got collections.OrderedDict)" + TYPE_NOTE),
    ((classes(2), None, 0.1, 0.1, 1), {}, TypeError,
     "Argument 'split' has incorrect type (expected str, got NoneType)"),
    ((classes(2), "x", 0.1, 0.1, True), {}, TypeError,
     "Argument 'random_state' has incorrect type (expected int, got bool)" + TYPE_NOTE),
    ((classes(2), "x", 0.1, 0.1, np.int64(3)), {}, TypeError,
     "Argument 'random_state' has incorrect type (expected int, got numpy.int64)"),
    ((classes(2), "x", 0.1, 0.1, 42.0), {}, TypeError,
     "Argument 'random_state' has incorrect type (expected int, got float)"),
    ((classes(2), "x", 0.1, 0.1, 1, b"TF"), {}, TypeError,
     "Argument 'return_layout' has incorrect type (expected str, got bytes)"),
    ((classes(2), "x", 0.1, 0.1, 1), {"filenames_by_class": collections.defaultdict(list)}, TypeError,
     "Argument 'filenames_by_class' has incorrect type (expected dict, got collections.defaultdict)" + TYPE_NOTE),
    ((classes(2), "Train", 0.1, 0.1, 1), {}, ValueError, "split must be one of {'train','val','test','all'}"),
    ((classes(2), "all", 0.1, 0.1, 1), {"return_filename": True}, ValueError,
     "return_filename=True but filenames_by_class is None"),
    ((classes(2, 3), "all", 0.1, 0.1, 1), {"return_filename": True, "filenames_by_class": {}}, ValueError,
     "Missing filenames for class 'c0'"),
    ((classes(2, 3), "all", 0.1, 0.1, 1), {"return_filename": True, "filenames_by_class": {"c0": ["a"]}},
     ValueError, "Filename count mismatch for class 'c0': 1 vs 2"),
    (({}, "all", 0.1, 0.1, 1), {}, ValueError, "No samples found."),
    ((classes(0, 0), "val", 0, 0, 1), {}, ValueError, "No samples found."),
    ((classes(0, 0), "val", 0.5, 0, 1), {}, ValueError, "No samples in split='val'. Check your split fractions."),
    ((classes(5), "val", 0.0, 0.2, 1), {}, ValueError, "No samples in split='val'. Check your split fractions."),
    ((classes(5), "test", 0.2, 0.0, 1), {}, ValueError, "No samples in split='test'. Check your split fractions."),
    ((classes(5), "val", float("nan"), 0.2, 1), {}, ValueError, "cannot convert float NaN to integer"),
    ((classes(5), "val", float("inf"), 0.2, 1), {}, OverflowError, "cannot convert float infinity to integer"),
    ((classes(5), "val", -0.2, 0.5, 1), {}, ValueError, "val_split must be >= 0, got -0.2"),
    ((classes(5), "train", 0.5, -0.5, 1), {}, ValueError, "test_split must be >= 0, got -0.5"),
])
def test_classification_failures(args, kwargs, exc, text):
    with pytest.raises(exc) as err:
        CDS(*args, **kwargs)
    assert str(err.value) == text


def test_classification_call_errors_and_index_types():
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'random_state'"):
        CDS(classes(2), "all", 0, 0)
    with pytest.raises(TypeError, match="unexpected keyword argument 'seed'"):
        CDS(classes(2), "all", 0, 0, seed=1)
    with pytest.raises(ValueError, match=r"Seed must be between 0 and 2\*\*32 - 1"):
        CDS(classes(5), "train", 0.2, 0.2, -1)
    ds = CDS(classes(3), "all", 0, 0, 1)
    for bad, given in [(np.int64(0), "numpy.int64"), (True, "bool"), (0.0, "float")]:
        with pytest.raises(TypeError) as err:
            ds[bad]
        assert str(err.value).startswith(f"Argument 'idx' has incorrect type (expected int, got {given})")


def test_regression_dataset():
    assert RDS.__mro__[1] is Dataset
    assert [k for k in vars(RDS) if not k.startswith("__") or k in
            ("__init__", "__len__", "__getitem__")] == ["__init__", "_make_split_indices", "__len__", "__getitem__"]
    assert str(inspect.signature(RDS)) == ("(pairs: Sequence[Any], split: str, val_split: float, "
                                           "test_split: float, random_state: int, return_filename: bool = False)")
    assert str(inspect.signature(RDS._make_split_indices)) == "(self) -> List[int]"
    x, y = torch.zeros(3), torch.ones(3)
    pairs = [[x, y], (x, y, "a.wav"), (x,), (x, y, "n", 4), (x, y)]
    ds = RDS(pairs, "all", 0.2, 0.2, 1)
    assert list(vars(ds)) == ["pairs", "return_filename", "split", "val_split", "test_split",
                              "random_state", "indices"]
    assert ds.pairs is pairs and len(ds) == 5
    item = ds[0]
    assert type(item) is tuple and item[0] is x and item[1] is y
    assert ds[-1][0] is x
    for i, text in [(1, "too many values to unpack (expected 2)"), (2, "need more than 1 value to unpack"),
                    (3, "too many values to unpack (expected 2)")]:
        with pytest.raises(ValueError) as err:
            ds[i]
        assert str(err.value) == text
    named = RDS(pairs, "all", 0, 0, 1, return_filename=1)
    assert named[1] == (x, y, "a.wav") and named.return_filename is True
    with pytest.raises(ValueError, match=r"^need more than 2 values to unpack$"):
        named[0]
    with pytest.raises(IndexError):
        ds[5]
    for bad in (np.int32(1), False):
        with pytest.raises(TypeError, match=r"^Argument 'i' has incorrect type"):
            ds[bad]


@pytest.mark.parametrize("args, exc, text", [
    (([], "all", 0, 0, 1), ValueError, "No regression samples found."),
    (([1], "Train", 0, 0, 1), ValueError, "split must be one of {'train','val','test','all'}"),
    (([1], None, 0, 0, 1), TypeError, "Argument 'split' has incorrect type (expected str, got NoneType)"),
    (([1], "all", 0, 0, True), TypeError,
     "Argument 'random_state' has incorrect type (expected int, got bool)" + TYPE_NOTE),
    (([1], "all", 0, 0, 42.0), TypeError, "Argument 'random_state' has incorrect type (expected int, got float)"),
    (([1], "all", "0", 0, 1), TypeError,
     "QalixRegressionDataset.__init__() argument 'val_split' must be a real number, not str"),
    ((list(range(10)), "test", 0.35, 0, 1), ValueError, "No samples in split='test'. Check your split fractions."),
    ((list(range(10)), "val", 0.05, 0, 1), ValueError, "No samples in split='val'. Check your split fractions."),
    ((list(range(10)), "val", -0.1, 0.3, 1), ValueError, "val_split must be >= 0, got -0.1"),
    ((5, "all", 0, 0, 1), TypeError, "object of type 'int' has no len()"),
])
def test_regression_failures(args, exc, text):
    with pytest.raises(exc) as err:
        RDS(*args)
    assert str(err.value) == text


def test_datasets_pickle():
    data, files = classes(3, 2), {"c0": ["x", "y", "z"], "c1": ["u", "v"]}
    ds = CDS(data, "train", 0.3, 0.3, 4, filenames_by_class=files, return_filename=True)
    back = pickle.loads(pickle.dumps(ds))
    assert type(back) is CDS and back.samples == ds.samples
    for a, b in zip(back[0], ds[0]):
        assert torch.equal(a, b) if torch.is_tensor(a) else a == b
    reg = RDS([(torch.ones(2), torch.zeros(1))] * 6, "val", 0.3, 0.3, 4)
    back = pickle.loads(pickle.dumps(reg))
    assert back.indices == reg.indices and torch.equal(back[0][0], reg[0][0])
