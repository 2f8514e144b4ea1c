"""The loader record's check, dataloaders() over prepared features, real loader workers,
and an end-to-end run: generated recordings to a trained LIF network."""
import logging
import math
import pathlib
import pickle
import sys

import numpy as np
import pytest
import torch
from torch.utils.data import DataLoader

from datagen_support import noise, tone, write_wav
from qalixsdk.data.qalix_dataset import QalixClassificationDataset, QalixRegressionDataset


# ---------------------------------------------------------------------------- the record

@pytest.mark.parametrize("kwargs, text", [
    (dict(val_split=2.0, batch_size=0), "val_split must be in [0, 1]"),
    (dict(val_split=-0.01), "val_split must be in [0, 1]"),
    (dict(val_split=math.nan), "val_split must be in [0, 1]"),
    (dict(test_split=1.01, batch_size=0), "test_split must be in [0, 1]"),
    (dict(test_split=math.nan), "test_split must be in [0, 1]"),
    (dict(batch_size=0, num_workers=0), "batch_size must be positive and different from 0"),
    (dict(batch_size=-1), "batch_size must be positive and different from 0"),
    (dict(num_workers=0, preprocess_num_workers=0), "num_workers must be positive and different from 0"),
    (dict(num_workers=-1), "num_workers must be positive and different from 0"),
    (dict(preprocess_num_workers=0, preprocess_chunksize=0), "preprocess_num_workers must be >= 1"),
    (dict(preprocess_num_workers=-1), "preprocess_num_workers must be >= 1"),
    (dict(preprocess_chunksize=0), "preprocess_chunksize must be >= 1"),
    (dict(preprocess_chunksize=-1), "preprocess_chunksize must be >= 1"),
])
def test_record_check(D, kwargs, text):
    args = dict(batch_size=32, val_split=0.1, test_split=0.1, shuffle_train=True)
    args.update(kwargs)
    with pytest.raises(ValueError) as err:
        D.QalixDataloaderConfig(**args)
    assert str(err.value) == text


def test_record_accepts(D):
    for val, test in [(0.0, 1.0), (1.0, 0.0), (0.7, 0.6), (0, 1)]:
        assert D.QalixDataloaderConfig(32, val, test, True).val_split == val
    assert D.QalixDataloaderConfig(0.5, 0.1, 0.1, True, random_state=42.0).batch_size == 0.5
    with pytest.raises(TypeError):
        D.QalixDataloaderConfig(None, 0.1, 0.1, True)
    with pytest.raises(TypeError):
        D.QalixDataloaderConfig(32, "0.1", 0.1, True)


# ---------------------------------------------------------------------------- dataloaders()

@pytest.fixture(scope="module")
def ten_per_class(tmp_path_factory):
    """Two classes of ten 0.1 s recordings: a low and a high tone."""
    root = tmp_path_factory.mktemp("loaders")
    for c, (name, hz) in enumerate([("hi", 2500), ("Lo", 200)]):
        for i in range(10):
            write_wav(str(root / name / f"{i:02d}.wav"),
                      tone(1600, 16000, hz + 37 * i, 0.2 + 0.03 * i) + noise(1600, 50 * c + i, 0.02), 16000)
    return str(root)


def band_lines(caplog):
    return [r for r in caplog.records if r.getMessage().startswith("Using ")]


def test_keys_preparation_and_loader_settings(D, ten_per_class, loader_config, caplog):
    g = D.QalixDataGen(ten_per_class, 16000, 0.1, 0.002, loader_config(
        batch_size=32.9, val_split=0.2, test_split=0.1, shuffle_train=False, _pin_memory=""),
        return_filename=True)
    with caplog.at_level(logging.WARNING):
        first = g.dataloaders()
        second = g.dataloaders()
    assert len(band_lines(caplog)) == 1
    assert list(first) == ["train", "val", "test"]
    for name, loader in first.items():
        assert type(loader) is DataLoader and loader is not second[name]
        assert loader.dataset is not second[name].dataset
        assert loader.dataset.samples == second[name].dataset.samples
        assert (loader.batch_size, loader.num_workers, loader.pin_memory, loader.drop_last) == (32, 1, False, False)
        assert isinstance(loader.dataset, QalixClassificationDataset) and loader.dataset.split == name
        assert loader.dataset.data_by_class is g._data_by_class
        assert loader.dataset.filenames_by_class is g._filenames_by_class
        assert loader.sampler.__class__.__name__ == "SequentialSampler"
        assert loader.collate_fn is torch.utils.data.default_collate and loader.timeout == 0
    assert [len(first[s].dataset) for s in first] == [14, 4, 2]
    shuffled = D.QalixDataGen(ten_per_class, 16000, 0.1, 0.002, loader_config(_pin_memory=1))
    loaders = shuffled.dataloaders()
    assert loaders["train"].sampler.__class__.__name__ == "RandomSampler" and loaders["train"].pin_memory is True
    assert loaders["val"].sampler.__class__.__name__ == "SequentialSampler"
    assert loaders["train"].dataset.filenames_by_class is None  # names off: none handed on
    assert shuffled._filenames_by_class is not None


def test_batches_of_a_real_worker_process(D, ten_per_class, loader_config):
    """num_workers=1: batches come from a worker process. 10 samples, batch size 4: 4, 4, 2."""
    g = D.QalixDataGen(ten_per_class, 16000, 0.1, 0.002,
                       loader_config(val_split=0.0, test_split=0.0, shuffle_train=False), return_filename=True)
    loaders = g.dataloaders()
    assert list(loaders) == ["train", "val"]
    assert loaders["val"].dataset.samples == loaders["train"].dataset.samples  # both the whole set
    batches = list(loaders["val"])
    assert [len(b[1]) for b in batches] == [4, 4, 4, 4, 4]
    x, y, names = batches[0]
    assert x.shape == (4, 50, 13) and x.dtype == torch.float32
    assert y.dtype == torch.int64 and y.tolist() == [0, 0, 0, 0]
    assert list(names) == ["Lo/00.wav", "Lo/01.wav", "Lo/02.wav", "Lo/03.wav"]
    assert torch.equal(x[1], g._data_by_class["Lo"][1].t())
    g._data_by_class = {"hi": g._data_by_class["hi"]}  # prepared data of one class: 10 samples
    g._filenames_by_class = {"hi": g._filenames_by_class["hi"]}
    assert [len(b[1]) for b in g.dataloaders()["val"]] == [4, 4, 2]


def test_spawned_loader_workers(D, ten_per_class, loader_config):
    """The datasets pickle, so loader workers started by spawn receive them."""
    g = D.QalixDataGen(ten_per_class, 16000, 0.1, 0.002, loader_config())
    train = g.dataloaders()["train"]
    assert pickle.loads(pickle.dumps(train.dataset)).samples == train.dataset.samples
    spawned = DataLoader(train.dataset, batch_size=5, num_workers=1, multiprocessing_context="spawn")
    got = torch.cat([x for x, _ in spawned])
    want = torch.stack([train.dataset[i][0] for i in range(len(train.dataset))])
    assert torch.equal(got, want)


def test_regression_loaders(D, tmp_path, loader_config):
    for i in range(6):
        write_wav(str(tmp_path / "wavs" / f"r{i}.wav"), tone(1600, 16000, 300 + 50 * i), 16000)
    (tmp_path / "target").mkdir()
    for i in range(6):
        torch.save(torch.full((50,), float(i)), str(tmp_path / "target" / f"r{i}.pt"))
    g = D.QalixDataGen(str(tmp_path), 16000, 0.1, 0.002,
                       loader_config(val_split=0.2, test_split=0.2), "regression", "FT", True)
    loaders = g.dataloaders()
    assert list(loaders) == ["train", "val", "test"]
    assert all(isinstance(l.dataset, QalixRegressionDataset) for l in loaders.values())
    assert sorted(i for l in loaders.values() for i in l.dataset.indices) == list(range(6))
    x, y, names = next(iter(loaders["test"]))
    assert x.shape[1:] == (13, 50) and y.shape[1:] == (50,)
    assert list(names) == [f"r{int(v)}.wav" for v in y[:, 0]]


@pytest.mark.parametrize("kwargs, task, exc, text", [
    (dict(val_split=0.0, test_split=0.2), "classification", ValueError,
     "No samples in split='val'. Check your split fractions."),
    (dict(random_state=42.0), "classification", TypeError,
     "Argument 'random_state' has incorrect type (expected int, got float)"),
    (dict(batch_size=0.5), "classification", ValueError, None),
    (dict(), "Classification", ValueError, "task must be 'classification' or 'regression'"),
])
def test_dataloader_failures(D, ten_per_class, loader_config, kwargs, task, exc, text):
    g = D.QalixDataGen(ten_per_class, 16000, 0.1, 0.002, loader_config(**kwargs), task)
    with pytest.raises(exc) as err:
        g.dataloaders()
    if text is not None:
        assert str(err.value) == text
    if task == "classification":
        assert g._data_by_class is not None  # prepared before the loaders failed


def test_missing_data_after_prepare_is_an_assertion(D, ten_per_class, loader_config, monkeypatch):
    g = D.QalixDataGen(ten_per_class, 16000, 0.1, 0.002, loader_config())
    monkeypatch.setattr(g, "prepare", lambda: None, raising=False)
    with pytest.raises(AssertionError):
        g.dataloaders()
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        D.QalixDataGen.dataloaders(g, 1)


# ---------------------------------------------------------------------------- end to end

def test_generated_recordings_train_a_lif_network(D, tmp_path, loader_config):
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
    from audio_figures import Classifier, population_logits

    rng = np.random.default_rng(0)
    for name, lo, hi in [("high", 1800, 3000), ("low", 150, 300)]:
        for i in range(24):
            signal = tone(3200, 16000, rng.uniform(lo, hi), rng.uniform(0.1, 0.6)) + noise(3200, i, 0.02)
            write_wav(str(tmp_path / name / f"{i:02d}.wav"), signal, 16000)
    g = D.QalixDataGen(str(tmp_path), 16000, 0.2, 0.005,
                       loader_config(batch_size=8, val_split=0.25, test_split=0.0))
    train = g.dataloaders()["train"]

    torch.manual_seed(0)
    net = Classifier(2)
    opt = torch.optim.Adam(net.parameters(), lr=1e-2)
    losses = []
    for _ in range(6):
        for x, y in train:
            assert x.shape[1:] == (40, 13)
            spikes, _ = net(x)
            loss = torch.nn.functional.cross_entropy(population_logits(spikes[-1], 2), y)
            opt.zero_grad()
            loss.backward()
            opt.step()
            losses.append(loss.item())
    assert len(losses) == 30
    assert np.mean(losses[-5:]) < 0.25 * np.mean(losses[:5])
