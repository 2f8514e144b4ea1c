"""Saved figures replace the previous file whole or not at all: formats still follow the
name, a failed save (unknown format, file-size limit) and a writer process killed midway
leave the previous file as it was."""
import errno
import io
import multiprocessing
import os
import pathlib
import resource
import signal
import time

import pytest
import torch
from PIL import Image
from torch.utils.data import DataLoader

from kill_support import kill_repeatedly
from qalixsdk.data.qalix_dataset import QalixClassificationDataset


def raster(n=60, steps=80, seed=0):
    g = torch.Generator().manual_seed(seed)
    return [(torch.rand(2, steps, n, generator=g) > 0.7).float() for _ in range(3)]


class Echo(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.w = torch.nn.Parameter(torch.zeros(1))

    def forward(self, x):
        return x


def loader():
    x = torch.zeros(4, 2, 2)
    x[:2, 0], x[2:, 1] = 1.0, 1.0
    ds = QalixClassificationDataset({"a": x[:2], "b": x[2:]}, "all", 0, 0, 1,
                                    filenames_by_class={"a": ["a/0", "a/1"], "b": ["b/0", "b/1"]})
    return DataLoader(ds, batch_size=2)


def save_raster(P, path, n=60):
    return P.plot_spike_raster(raster(n), 0, path)


def save_matrix(P, path):
    return P.plot_confusion_matrix(Echo(), "spike_sum", loader(), 0, savepath=path)


def names(folder):
    return sorted(os.listdir(folder))


@pytest.mark.parametrize("save", [save_raster, save_matrix])
@pytest.mark.parametrize("name, magic", [("f.png", b"\x89PNG"), ("f.pdf", b"%PDF"), ("f.v1.svg", b"<?xml")])
def test_format_follows_the_name_and_nothing_else_is_left(P, tmp_path, save, name, magic):
    target = tmp_path / name
    target.write_bytes(b"previous")
    save(P, str(target))
    assert target.read_bytes().startswith(magic)
    assert names(tmp_path) == [name]


@pytest.mark.parametrize("save, given, written", [
    (save, given, written)
    for given, written in [("raster", "raster.png"), ("raster.", "raster.png"), (".hidden", ".hidden.png")]
    for save in (save_raster, save_matrix)
] + [(save_raster, pathlib.Path("raster"), "raster.png")])  # plot_confusion_matrix takes a str only
def test_a_name_without_extension_is_saved_as_savefig_saves_it(P, tmp_path, monkeypatch, save, given, written):
    # savefig(name) writes name + ".png" (the default format) and leaves a file of the bare
    # name alone; the user's file named "raster" is not touched
    monkeypatch.chdir(tmp_path)
    bare = str(given).rstrip(".")
    pathlib.Path(bare).write_bytes(b"user data")
    save(P, given)
    assert pathlib.Path(bare).read_bytes() == b"user data"
    assert pathlib.Path(written).read_bytes().startswith(b"\x89PNG")
    assert names(tmp_path) == sorted([bare, written])


def test_a_name_without_extension_takes_the_default_format(P, tmp_path, monkeypatch):
    import matplotlib
    monkeypatch.setitem(matplotlib.rcParams, "savefig.format", "pdf")
    save_raster(P, str(tmp_path / "raster"))
    assert (tmp_path / "raster.pdf").read_bytes().startswith(b"%PDF") and names(tmp_path) == ["raster.pdf"]


def test_a_bytes_name_is_written_as_given_in_the_default_format(P, tmp_path):
    # as savefig does with a bytes name: no extension added, the format is the default one
    save_raster(P, os.fsencode(str(tmp_path / "f.pdf")))
    assert (tmp_path / "f.pdf").read_bytes().startswith(b"\x89PNG") and names(tmp_path) == ["f.pdf"]


def test_raster_to_a_path_object_and_to_a_file_object(P, tmp_path):
    path = tmp_path / "r.png"
    assert save_raster(P, path) is path
    Image.open(path).verify()
    buffer = io.BytesIO()
    assert save_raster(P, buffer) is buffer
    assert buffer.getvalue() == path.read_bytes()


@pytest.mark.parametrize("save", [save_raster, save_matrix])
def test_a_failed_save_keeps_the_previous_file(P, tmp_path, save):
    target = tmp_path / "f.xyz"
    target.write_bytes(b"previous")
    with pytest.raises(ValueError, match="Format 'xyz' is not supported"):
        save(P, str(target))
    assert target.read_bytes() == b"previous" and names(tmp_path) == ["f.xyz"]


def save_under_size_limit(P, save, path, conn):
    """Child: saves with a 2 kB file-size limit (writes past it fail with EFBIG)."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (2048, resource.RLIM_INFINITY))
    try:
        save(P, path)
        conn.send(None)
    except OSError as e:
        conn.send(e.errno)


@pytest.mark.parametrize("save, make_path", [(save_raster, str), (save_raster, pathlib.Path), (save_matrix, str)])
def test_a_save_past_the_file_size_limit_keeps_the_previous_file(P, tmp_path, save, make_path):
    target = tmp_path / "f.png"
    save(P, str(target))
    previous = target.read_bytes()
    assert len(previous) > 2048
    ctx = multiprocessing.get_context("fork")
    receive, send = ctx.Pipe(duplex=False)
    child = ctx.Process(target=save_under_size_limit, args=(P, save, make_path(target), send))
    child.start()
    result = receive.recv()
    child.join()
    assert result == errno.EFBIG
    assert target.read_bytes() == previous and names(tmp_path) == ["f.png"]


def save_forever(P, path, started):
    while True:
        save_raster(P, path, n=16)
        started.set()


def test_a_killed_figure_writer_leaves_the_previous_figure(P, tmp_path):
    target = str(tmp_path / "raster.png")
    begin = time.perf_counter()
    save_raster(P, target, n=16)
    duration = time.perf_counter() - begin
    reference = pathlib.Path(target).read_bytes()
    for _ in kill_repeatedly(save_forever, (P, target), times=20, max_delay=duration, seed=1,
                             start_timeout=120):
        # The same figure every time: any whole save gives the same bytes.
        assert pathlib.Path(target).read_bytes() == reference
        Image.open(target).load()
    # the next good save removes what the killed writers left
    save_raster(P, target, n=16)
    assert names(tmp_path) == ["raster.png"]
