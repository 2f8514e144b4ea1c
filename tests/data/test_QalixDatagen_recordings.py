"""Recording loaders, length fitting and the regression targets' shape check."""
import os
import pathlib

import librosa
import numpy as np
import pytest
import torch

from datagen_support import tone, write_wav

# Samples that every subtype stores exactly: the decoder returns them unchanged.
EXACT = np.array([0.5, -0.25, 0.0, 0.125, -0.5, 0.25] * 50, dtype=np.float32)


@pytest.mark.parametrize("subtype, fmt, factor", [
    ("PCM_S8", "AIFF", 2 ** 7),   # WAV has no signed 8-bit form; the header decides, not the name
    ("PCM_U8", "WAV", 2 ** 7),
    ("PCM_16", "WAV", 2 ** 15),
    ("PCM_24", "WAV", 2 ** 23),
    ("PCM_32", "WAV", 2 ** 31),
    ("FLOAT", "WAV", 1),
    ("DOUBLE", "WAV", 1),
])
def test_samples_are_scaled_by_subtype(D, tmp_path, subtype, fmt, factor):
    write_wav(str(tmp_path / "c" / "x.wav"), EXACT, 16000, subtype=subtype, format=fmt)
    write_wav(str(tmp_path / "flat" / "x.wav"), EXACT, 16000, subtype=subtype, format=fmt)
    (rel, y), = D.load_wavs_by_class_with_names(str(tmp_path))["c"]
    (stem, fn, y_flat), = D.load_wavs_flat_with_names(str(tmp_path / "flat"))
    assert (rel, stem, fn) == ("c/x.wav", "x", "x.wav")
    assert y.dtype == np.float32 and y.ndim == 1
    np.testing.assert_array_equal(y, EXACT * np.float32(factor))
    np.testing.assert_array_equal(y_flat, y)


def test_pcm16_sample_and_stereo(D, tmp_path):
    ints = np.array([16384, -8192, 0, 32767, -32768], dtype=np.int16)
    write_wav(str(tmp_path / "c" / "mono.wav"), ints, 16000)
    stereo = np.stack([EXACT, EXACT / 2], axis=1)
    write_wav(str(tmp_path / "c" / "stereo.wav"), stereo, 16000)
    got = dict(D.load_wavs_by_class_with_names(str(tmp_path))["c"])
    np.testing.assert_array_equal(got["c/mono.wav"], ints.astype(np.float32))
    np.testing.assert_array_equal(got["c/stereo.wav"], EXACT * 0.75 * 32768)


@pytest.mark.parametrize("file_sr, target_sr", [(8000, 16000), (48000, 16000), (16000, 8000), (16000, 48000)])
def test_resampled_to_target_rate(D, tmp_path, file_sr, target_sr):
    n = file_sr // 4
    data = np.stack([tone(n, file_sr, 300), tone(n, file_sr, 500)], axis=1)
    path = write_wav(str(tmp_path / "c" / "x.wav"), data, file_sr)
    (_, y), = D.load_wavs_by_class_with_names(str(tmp_path), target_sr=target_sr)["c"]
    assert y.shape == (int(np.ceil(n * target_sr / file_sr)),)
    resampled = librosa.load(path, sr=target_sr, mono=False)[0]
    np.testing.assert_array_equal(y, (resampled.mean(axis=0) * 32768).astype(np.float32))


def test_class_folder_order_and_names(D, tmp_path):
    for rel in ["b/2.wav", "b/1.WAV", "a/x.wav", "B/y.Wav", ".hidden/h.wav", "b/deeper/z.wav"]:
        write_wav(str(tmp_path / rel), EXACT, 16000)
    (tmp_path / "b" / "notes.wave").write_text("x")
    (tmp_path / "top.wav").write_text("a file at the top is not a class")
    (tmp_path / "empty").mkdir()
    (tmp_path / "empty" / "a.txt").write_text("x")
    got = D.load_wavs_by_class_with_names(str(tmp_path))
    assert list(got) == [".hidden", "B", "a", "b"]
    assert [rel for rel, _ in got["b"]] == ["b/1.WAV", "b/2.wav"]
    assert got["B"][0][0] == "B/y.Wav" and got[".hidden"][0][0] == ".hidden/h.wav"
    assert got["b"][0][1] is not got["b"][1][1]


def test_class_loader_failures(D, tmp_path):
    (tmp_path / "c").mkdir()
    (tmp_path / "c" / "a.txt").write_text("x")
    with pytest.raises(ValueError) as err:
        D.load_wavs_by_class_with_names(str(tmp_path))
    assert str(err.value) == f"No valid WAVs found under {tmp_path}"
    with pytest.raises(FileNotFoundError):
        D.load_wavs_by_class_with_names(str(tmp_path / "missing"))
    (tmp_path / "c" / "broken.wav").write_text("not audio")
    with pytest.raises(Exception) as err:
        D.load_wavs_by_class_with_names(str(tmp_path))
    assert "broken.wav" in str(err.value)


@pytest.mark.parametrize("call, text", [
    (lambda D: D.load_wavs_by_class_with_names(None),
     "Argument 'data_folder' has incorrect type (expected str, got NoneType)"),
    (lambda D: D.load_wavs_by_class_with_names(pathlib.Path("."), 16000),
     "Argument 'data_folder' has incorrect type (expected str, got PosixPath)"),
    (lambda D: D.load_wavs_by_class_with_names("missing", target_sr=True),
     "Argument 'target_sr' has incorrect type (expected int, got bool). Subclasses of built-in types are refused."),
    (lambda D: D.load_wavs_flat_with_names("missing", np.int32(8000)),
     "Argument 'target_sr' has incorrect type (expected int, got numpy.int32)"),
    (lambda D: D.load_wavs_flat_with_names(b"missing"),
     "Argument 'wavs_folder' has incorrect type (expected str, got bytes)"),
    (lambda D: D.load_target_tensor(pathlib.Path("."), "x"),
     "Argument 'target_folder' has incorrect type (expected str, got PosixPath)"),
    (lambda D: D.load_target_tensor(".", 3),
     "Argument 'stem' has incorrect type (expected str, got int)"),
    (lambda D: D.pad_or_trim_1d(np.zeros(3), 3.0),
     "Argument 'target_len' has incorrect type (expected int, got float)"),
])
def test_argument_types(D, call, text):
    with pytest.raises(TypeError) as err:
        call(D)
    assert str(err.value) == text


def test_flat_loader(D, tmp_path):
    for name in ["a.WAV", "B.wav", "x.tar.wav"]:
        write_wav(str(tmp_path / "w" / name), EXACT, 16000)
    (tmp_path / "w" / "c.txt").write_text("x")
    (tmp_path / "w" / "d").mkdir()
    items = D.load_wavs_flat_with_names(str(tmp_path / "w"), target_sr=16000)
    assert [(s, f) for s, f, _ in items] == [("B", "B.wav"), ("a", "a.WAV"), ("x.tar", "x.tar.wav")]
    (tmp_path / "w" / "y.wav").mkdir()
    with pytest.raises(Exception) as err:
        D.load_wavs_flat_with_names(str(tmp_path / "w"))
    assert "y.wav" in str(err.value)
    (tmp_path / "none").mkdir()
    (tmp_path / "none" / "x.wave").write_text("x")
    for folder, text in [(tmp_path / "none", "No .wav files found in: "),
                         (tmp_path / "missing", "wavs folder not found: ")]:
        with pytest.raises(ValueError) as err:
            D.load_wavs_flat_with_names(str(folder))
        assert str(err.value) == text + str(folder)


def test_pad_or_trim(D):
    y = np.arange(10, dtype=np.float64)
    assert D.pad_or_trim_1d(y, 10) is y
    padded = D.pad_or_trim_1d(y, 12)
    assert padded.dtype == np.float64 and padded.tolist() == list(range(10)) + [0.0, 0.0]
    cut = D.pad_or_trim_1d(y, target_len=7)
    assert cut.tolist() == list(range(7)) and np.shares_memory(cut, y)
    cut[0] = 99
    assert y[0] == 99
    assert D.pad_or_trim_1d(y, 0).shape == (0,)
    empty = np.zeros(0, np.float32)
    assert D.pad_or_trim_1d(empty, 0) is empty
    with pytest.raises(ValueError) as err:
        D.pad_or_trim_1d(y, -3)
    assert str(err.value) == "target_len must be >= 0, got -3"
    np.testing.assert_array_equal(y, [99] + list(range(1, 10)))


@pytest.mark.parametrize("layout, x, y, ok", [
    ("TF", (100, 13), (100,), True),
    ("TF", (100, 13), (100, 4), True),
    ("TF", (100, 100), (100, 7), True),
    ("TF", (100, 13), (99,), False),
    ("TF", (100, 13), (4, 100), False),
    ("TF", (100, 13), (), False),
    ("TF", (100, 13), (100, 1, 1), False),
    ("FT", (13, 100), (100,), True),
    ("FT", (13, 100), (4, 100), True),
    ("FT", (13, 100), (100, 4), False),
])
def test_target_shape_check(D, layout, x, y, ok):
    call = lambda: D.validate_regression_target_shape(
        stem="clip01", x=torch.zeros(x), y_target=torch.zeros(y), return_layout=layout)
    if ok:
        assert call() is None
        return
    with pytest.raises(ValueError) as err:
        call()
    t = x[0] if layout == "TF" else x[1]
    lines = str(err.value).split("\n")
    assert lines == [
        "Regression target time dimension mismatch for file 'clip01'.",
        f"  Feature shape: {x}",
        f"  Target shape:  {y}",
        f"  Expected target time dimension T = {t}.",
        f"  Valid target shapes are: ({t},), " + (f"({t}, K)." if layout == "TF" else f"(K, {t})."),
        "  Fix: ensure the target tensor has the same number of time bins as the features.",
    ]
    inserted = ["clip01", str(x), str(y), str(t), f"({t},), " + (f"({t}, K)" if layout == "TF" else f"(K, {t})")]
    assert len(str(err.value)) - sum(map(len, inserted)) == 240


@pytest.mark.parametrize("layout, x, text", [
    ("tf", (100, 13), "return_layout must be 'TF' or 'FT'"),
    ("FT", (2, 13, 100), "x must be 2D for FT layout, got shape (2, 13, 100)"),
    ("TF", (100,), "x must be 2D for TF layout, got shape (100,)"),
])
def test_target_shape_check_failures(D, layout, x, text):
    with pytest.raises(ValueError) as err:
        D.validate_regression_target_shape(stem="s", x=torch.zeros(x), y_target=None,
                                           return_layout=layout)
    assert str(err.value) == text


def test_target_shape_check_arguments(D):
    with pytest.raises(TypeError, match="takes 0 positional arguments but 4 were given"):
        D.validate_regression_target_shape("s", torch.zeros(2, 2), torch.zeros(2), "TF")
    with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'return_layout'"):
        D.validate_regression_target_shape(stem="s", x=torch.zeros(2, 2), y_target=torch.zeros(2))
    with pytest.raises(TypeError, match=r"^Argument 'stem' has incorrect type \(expected str, got PosixPath\)$"):
        D.validate_regression_target_shape(stem=pathlib.Path("s"), x=torch.zeros(2, 2),
                                           y_target=torch.zeros(2), return_layout="TF")
