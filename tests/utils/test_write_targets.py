"""Targets that are not regular files, for every writer that replaces files (the context
manager atomic_write_path, the C++ file-object form, a saved figure): a FIFO, a link to one
and a character device are written through as open(path, "wb") would and stay what they
were; a socket and a symbolic link loop fail as open() fails there, naming the path, and
stay as they were."""
import contextlib
import errno
import os
import pathlib
import socket
import stat
import threading

import pytest
import torch

import helpers_demo as h
from qalixsdk.utils._files import atomic_write_path

DATA = b"0123456789" * 10_000  # more than a pipe holds at once


def write_with_manager(P, path):
    with atomic_write_path(path) as tmp:
        with open(tmp, "wb") as f:
            f.write(DATA)


def write_file_object(P, path):
    h.replace_file(path, [DATA[:7], DATA[7:]])


def raster():
    g = torch.Generator().manual_seed(0)
    return [(torch.rand(2, 40, 30, generator=g) > 0.7).float() for _ in range(2)]


def save_raster(P, path):
    P.plot_spike_raster(raster(), 0, path)


def expected_bytes(P, write, folder):
    """What `write` puts in a regular file."""
    os.mkdir(folder)
    path = os.path.join(folder, "t.png")
    write(P, path)
    with open(path, "rb") as f:
        return f.read()


# ---------------------------------------------------------------------------- targets

def make_fifo(path):
    os.mkfifo(path)
    return path


def make_link_to_fifo(path):
    os.mkfifo("real.fifo")
    os.symlink("real.fifo", path)
    return "real.fifo"


def make_null_device(path):
    try:
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        os.close(os.open(path, os.O_WRONLY))
    except OSError as e:  # not root, or a file system that refuses devices
        pytest.skip("cannot make a character device here: %s" % e)
    return None


def make_socket(path, keep):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    keep.append(s)
    s.bind(path)
    return None


def make_loop(path):
    os.symlink("other.png", path)
    os.symlink(path, "other.png")
    return None


def entries():
    """Each entry of the current folder: its type, and where it points or which device it is."""
    out = {}
    for name in os.listdir("."):
        st = os.lstat(name)
        detail = os.readlink(name) if stat.S_ISLNK(st.st_mode) else st.st_rdev
        out[name] = (stat.S_IFMT(st.st_mode), detail)
    return out


@contextlib.contextmanager
def reading(fifo):
    """Reads everything written into `fifo` while the block runs (the data read are in the
    list given, once the block is left)."""
    keeper = os.open(fifo, os.O_RDWR)  # a writer, so that the reader's open does not wait
    opened = threading.Event()
    got = []

    def drain():
        with open(fifo, "rb") as f:
            opened.set()
            got.append(f.read())

    reader = threading.Thread(target=drain)
    reader.start()
    assert opened.wait(60)
    try:
        yield got
    finally:
        os.close(keeper)  # the last writer gone: the reader sees the end
        reader.join()


WRITERS = [write_with_manager, write_file_object, save_raster]


@pytest.mark.parametrize("write", WRITERS)
@pytest.mark.parametrize("make", [make_fifo, make_link_to_fifo])
def test_a_fifo_is_written_through(P, tmp_path, monkeypatch, write, make):
    want = expected_bytes(P, write, str(tmp_path / "ref"))
    folder = tmp_path / "out"
    folder.mkdir()
    monkeypatch.chdir(folder)
    fifo = make("t.png")
    before = entries()
    with reading(fifo) as got:
        write(P, "t.png")
    assert got == [want]
    assert entries() == before


@pytest.mark.parametrize("write", WRITERS)
def test_a_character_device_is_written_through(P, tmp_path, monkeypatch, write):
    monkeypatch.chdir(tmp_path)
    make_null_device("t.png")
    before = entries()
    write(P, "t.png")
    assert entries() == before
    assert stat.S_ISCHR(os.lstat("t.png").st_mode) and os.lstat("t.png").st_rdev == os.makedev(1, 3)


@pytest.mark.parametrize("write", WRITERS)
@pytest.mark.parametrize("kind, code", [("socket", errno.ENXIO), ("loop", errno.ELOOP)], ids=["socket", "loop"])
def test_targets_open_refuses_fail_as_open_fails(P, tmp_path, monkeypatch, write, kind, code):
    monkeypatch.chdir(tmp_path)
    keep = []
    make_socket("t.png", keep) if kind == "socket" else make_loop("t.png")
    before = entries()
    with pytest.raises(OSError) as plain:
        open("t.png", "wb")
    assert plain.value.errno == code
    try:
        with pytest.raises(OSError) as info:
            write(P, "t.png")
    finally:
        for s in keep:
            s.close()
    assert (info.value.errno, info.value.filename) == (code, "t.png")
    assert entries() == before


@pytest.mark.parametrize("make_path", [str, pathlib.Path, os.fsencode])
def test_a_loop_is_named_as_open_names_it(tmp_path, monkeypatch, make_path):
    monkeypatch.chdir(tmp_path)
    make_loop("t.png")
    with pytest.raises(OSError) as plain:
        open(make_path("t.png"), "wb")
    with pytest.raises(OSError) as info:
        with atomic_write_path(make_path("t.png")):
            pytest.fail("the block must not run")
    assert (info.value.errno, info.value.filename) == (errno.ELOOP, plain.value.filename)
    assert type(info.value.filename) is type(plain.value.filename)
