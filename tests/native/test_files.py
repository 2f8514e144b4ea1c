"""Files replaced whole or not at all: the context manager atomic_write_path and the C++
file-object form (through the test-only module helpers_demo), on clean exits, errors, odd
targets and a writer process killed midway."""
import os
import pathlib
import stat

import pytest

import helpers_demo as h
from kill_support import kill_repeatedly
from qalixsdk.utils._files import atomic_write_path


def names(folder):
    return sorted(os.listdir(folder))


@pytest.mark.parametrize("name, ext", [
    ("fig.png", ".png"), ("a.b.pdf", ".pdf"), ("model.pt", ".pt"), ("noext", ""), (".hidden", ""),
    ("x" * 250 + ".json", ".json"),
])
def test_temporary_path_beside_the_target_keeps_the_extension(tmp_path, name, ext):
    target = tmp_path / name
    with atomic_write_path(str(target)) as tmp:
        assert type(tmp) is str
        assert os.path.dirname(tmp) == str(tmp_path) and os.path.basename(tmp) != name
        assert os.path.splitext(tmp)[1] == ext
        assert os.path.isfile(tmp) and os.path.getsize(tmp) == 0
        assert not target.exists()
        pathlib.Path(tmp).write_bytes(b"new")
    assert target.read_bytes() == b"new"
    assert names(tmp_path) == [name]


@pytest.mark.parametrize("make_path", [str, pathlib.Path, lambda p: os.fsencode(str(p))])
def test_replaces_the_previous_file_and_keeps_its_mode(tmp_path, make_path):
    target = tmp_path / "out.json"
    target.write_bytes(b"old")
    target.chmod(0o640)
    with atomic_write_path(make_path(target)) as tmp:
        with open(tmp, "w") as f:
            f.write("new")
        assert target.read_bytes() == b"old"
    assert target.read_bytes() == b"new"
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert names(tmp_path) == ["out.json"]


def test_a_new_file_gets_the_mode_of_a_plain_open(tmp_path):
    mask = os.umask(0o022)
    try:
        with atomic_write_path(str(tmp_path / "a.txt")) as tmp:
            pathlib.Path(tmp).write_text("x")
        with open(tmp_path / "b.txt", "w") as f:
            f.write("x")
    finally:
        os.umask(mask)
    assert stat.S_IMODE((tmp_path / "a.txt").stat().st_mode) == stat.S_IMODE((tmp_path / "b.txt").stat().st_mode)


class Boom(Exception):
    pass


@pytest.mark.parametrize("previous", [b"old", None])
def test_an_error_in_the_block_removes_the_temporary_file_and_propagates(tmp_path, previous):
    target = tmp_path / "fig.png"
    if previous is not None:
        target.write_bytes(previous)
    err = Boom("disk full")
    with pytest.raises(Boom) as info:
        with atomic_write_path(str(target)) as tmp:
            pathlib.Path(tmp).write_bytes(b"half")
            raise err
    assert info.value is err
    assert names(tmp_path) == ([] if previous is None else ["fig.png"])
    if previous is not None:
        assert target.read_bytes() == previous


def test_writes_through_a_symbolic_link(tmp_path):
    real = tmp_path / "real.txt"
    real.write_text("old")
    link = tmp_path / "link.txt"
    link.symlink_to(real)
    with atomic_write_path(str(link)) as tmp:
        pathlib.Path(tmp).write_text("new")
    assert link.is_symlink() and real.read_text() == "new"
    assert names(tmp_path) == ["link.txt", "real.txt"]


def test_failures_name_the_target_and_leave_nothing(tmp_path):
    missing = str(tmp_path / "no" / "fig.png")
    with pytest.raises(FileNotFoundError) as info:
        with atomic_write_path(missing):
            pytest.fail("the block must not run")
    assert info.value.filename == missing
    folder = tmp_path / "dir.png"
    folder.mkdir()
    with pytest.raises(IsADirectoryError):
        with atomic_write_path(str(folder)) as tmp:
            pathlib.Path(tmp).write_bytes(b"x")
    assert names(tmp_path) == ["dir.png"] and names(folder) == []
    # The writer removed its file: nothing to rename, the target is untouched.
    (tmp_path / "t.txt").write_text("old")
    with pytest.raises(FileNotFoundError):
        with atomic_write_path(str(tmp_path / "t.txt")) as tmp:
            os.remove(tmp)
    assert (tmp_path / "t.txt").read_text() == "old"


@pytest.mark.parametrize("path, text", [
    (3, "expected str, bytes or os.PathLike object, not int"),
    (None, "expected str, bytes or os.PathLike object, not NoneType"),
])
def test_path_type_errors(path, text):
    with pytest.raises(TypeError, match=text):
        atomic_write_path(path)


def test_a_manager_is_entered_once(tmp_path):
    manager = atomic_write_path(str(tmp_path / "a"))
    with manager as tmp:
        pathlib.Path(tmp).write_text("x")
        with pytest.raises(RuntimeError, match="atomic_write_path blocks cannot be entered twice"):
            manager.__enter__()


def test_cpp_file_object_form(tmp_path):
    target = tmp_path / "state.bin"
    h.replace_file(str(target), [b"ab", b"cd"])
    assert target.read_bytes() == b"abcd"
    with pytest.raises(RuntimeError, match="write failed midway"):
        h.replace_file(str(target), [b"xy", None, b"zz"])
    assert target.read_bytes() == b"abcd" and names(tmp_path) == ["state.bin"]
    h.replace_file(target, [b"e"])
    assert target.read_bytes() == b"e"


# ---------------------------------------------------------------------------- killed writers

LINES = 100_000


def payload(i):
    return (b"%08d\n" % i) * LINES


def write_forever(path, form, started):
    """Writes versions 1, 2, ... of the file until killed, in chunks so a kill can land
    anywhere inside a write."""
    i = 0
    while True:
        i += 1
        data = payload(i)
        chunks = [data[k:k + 65536] for k in range(0, len(data), 65536)]
        if form == "context manager":
            with atomic_write_path(path) as tmp:
                with open(tmp, "wb") as f:
                    for c in chunks:
                        f.write(c)
        else:
            h.replace_file(path, chunks)
        started.set()


@pytest.mark.parametrize("form", ["context manager", "file object"])
def test_a_killed_writer_leaves_a_whole_file(tmp_path, form):
    target = str(tmp_path / "data.txt")
    with open(target, "wb") as f:
        f.write(payload(0))
    for _ in kill_repeatedly(write_forever, (target, form), times=8, max_delay=0.05, seed=0,
                             start_timeout=60):
        with open(target, "rb") as f:
            data = f.read()
        assert len(data) == 9 * LINES and data == data[:9] * LINES
