"""Files replaced whole or not at all: the context manager atomic_write_path and the C++
file-object form (through the test-only module helpers_demo), on clean exits, errors, odd
targets and a writer process killed midway; the temporaries that killed writers leave, which
the next write of the same target removes, and those of live writers, which stay."""
import fcntl
import multiprocessing
import os
import pathlib
import shutil
import stat
import subprocess
import sys
import time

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


def test_a_good_write_after_killed_writers_leaves_only_the_target(tmp_path):
    # the writers' temporaries stay beside the target until a write of it succeeds
    target = str(tmp_path / "data.txt")
    h.replace_file(target, [payload(0)])
    for _ in kill_repeatedly(write_forever, (target, "context manager"), times=6, max_delay=0.05, seed=3,
                             start_timeout=60):
        pass
    h.replace_file(target, [b"last"])
    assert names(tmp_path) == ["data.txt"]
    with atomic_write_path(target) as tmp:
        pathlib.Path(tmp).write_bytes(b"again")
    assert names(tmp_path) == ["data.txt"] and pathlib.Path(target).read_bytes() == b"again"


# ---------------------------------------------------------------------------- temporaries

def temporary_name(tmp):
    """(stem part, pid, start, space, random, ext) of a temporary's name."""
    name = os.path.basename(tmp)
    head, token = name.rsplit("~", 1)
    token, dot, ext = token.partition(".")
    pid, start, space, rand = token.split("-")
    return head, int(pid), int(start), space, rand, dot + ext


def test_temporary_names_record_the_writer(tmp_path):
    with atomic_write_path(str(tmp_path / "fig.v2.png")) as tmp:
        head, pid, start, space, rand, ext = temporary_name(tmp)
        with open("/proc/self/stat") as f:
            own_start = int(f.read().rsplit(")", 1)[1].split()[19])
    assert (head, pid, start, ext) == (".fig.v2", os.getpid(), own_start, ".png")
    assert len(space) == 8 and int(space, 16) >= 0 and len(rand) == 8 and rand.isalnum()
    folder = h.temporary_directory(str(tmp_path), "checkpoint_3")
    head, pid, start, space2, _, ext = temporary_name(folder)
    assert (head, pid, start, space2, ext) == (".checkpoint_3", os.getpid(), own_start, space, "")
    assert os.path.isdir(folder) and os.path.dirname(folder) == str(tmp_path)


def enter_and_die(path, form):
    """Child: starts a write of `path` and dies in the middle of it."""
    if form == "file":
        manager = atomic_write_path(path)
        tmp = manager.__enter__()
        pathlib.Path(tmp).write_bytes(b"half")
    else:
        h.temporary_directory(os.path.dirname(path), os.path.basename(path))
    os._exit(0)


def in_child(target, *args):
    ctx = multiprocessing.get_context("fork")
    child = ctx.Process(target=target, args=args)
    child.start()
    child.join()
    assert child.exitcode == 0


def test_killed_directory_writers_are_cleared_by_the_next_unit(tmp_path):
    target = str(tmp_path / "epoch_3")
    for _ in range(3):
        in_child(enter_and_die, target, "folder")
    in_child(enter_and_die, str(tmp_path / "epoch_4"), "folder")  # another target's
    assert len(names(tmp_path)) == 4
    assert h.new_directory(target, {"best_model.pt": b"model"})
    left = names(tmp_path)
    assert "epoch_3" in left and len(left) == 2 and left[0].startswith(".epoch_4~")
    assert names(tmp_path / "epoch_3") == ["best_model.pt"]


def hold_a_write(path, entered, finish):
    with atomic_write_path(path) as tmp:
        pathlib.Path(tmp).write_bytes(b"from the child")
        entered.set()
        finish.wait(60)


def test_a_live_writers_temporary_is_never_touched(tmp_path):
    target = str(tmp_path / "fig.png")
    ctx = multiprocessing.get_context("fork")
    entered, finish = ctx.Event(), ctx.Event()
    child = ctx.Process(target=hold_a_write, args=(target, entered, finish))
    child.start()
    try:
        assert entered.wait(60)
        with atomic_write_path(target) as tmp:  # this process's own other write, too
            pathlib.Path(tmp).write_bytes(b"from the parent")
            with atomic_write_path(target) as inner:
                pathlib.Path(inner).write_bytes(b"inner")
            assert os.path.exists(tmp)
        assert len(names(tmp_path)) == 2  # the child's temporary is still there
        assert h.remove_stale_temporaries(str(tmp_path)) == 0
    finally:
        finish.set()
        child.join()
    assert child.exitcode == 0
    assert names(tmp_path) == ["fig.png"] and pathlib.Path(target).read_bytes() == b"from the child"


def test_a_reused_pid_does_not_keep_a_temporary(tmp_path):
    # the pid of a dead writer may belong to a new process: its start time tells them apart
    target = tmp_path / "model.pt"
    with atomic_write_path(str(target)) as tmp:
        head, pid, start, space, rand, ext = temporary_name(tmp)
    reused = tmp_path / ("%s~%d-%d-%s-%s%s" % (head, pid, start + 1, space, "zzzzzzzz", ext))
    mine = tmp_path / ("%s~%d-%d-%s-%s%s" % (head, pid, start, space, "yyyyyyyy", ext))
    reused.write_bytes(b"left")
    mine.write_bytes(b"mine")
    h.replace_file(str(target), [b"new"])
    assert names(tmp_path) == sorted([mine.name, "model.pt"])


@pytest.mark.parametrize("same_space", [True, False])
def test_a_locked_temporary_stays_whatever_its_name_says(tmp_path, same_space):
    # the writer's lock decides: its pid may name another process here (a pid namespace
    # that has no /proc of its own) or none at all
    target = tmp_path / "model.pt"
    with atomic_write_path(str(target)) as tmp:
        head, pid, start, space, rand, ext = temporary_name(tmp)
    if not same_space:
        space = "%08x" % ((int(space, 16) + 1) % 2 ** 32)
    held = tmp_path / ("%s~%d-%d-%s-%s%s" % (head, pid, start + 1, space, "zzzzzzzz", ext))
    held.write_bytes(b"held")
    os.utime(held, (time.time() - 60, time.time() - 60))
    with open(held, "rb") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        h.replace_file(str(target), [b"new"])
        assert h.remove_stale_temporaries(str(tmp_path)) == 0
        assert names(tmp_path) == sorted([held.name, "model.pt"])
    h.replace_file(str(target), [b"newer"])  # nobody holds it now: its writer is gone
    assert names(tmp_path) == ["model.pt"]


WRITERS_IN_A_PID_NAMESPACE = r"""
import os, pathlib, sys
from qalixsdk.utils._files import atomic_write_path

target = sys.argv[1]
assert os.getpid() == 1, os.getpid()  # /proc shows another process as 1
with atomic_write_path(target) as tmp:
    pathlib.Path(tmp).write_bytes(b"first")
    child = os.fork()
    if child == 0:
        code = 1
        try:
            with atomic_write_path(target) as other:
                pathlib.Path(other).write_bytes(b"second")
            code = 0
        finally:
            os._exit(code)
    assert os.waitpid(child, 0)[1] == 0
    print("kept" if os.path.exists(tmp) else "removed", flush=True)
"""


def new_pid_namespace():
    """The command prefix that runs a command in a new pid namespace that has no /proc of its
    own, or None where the platform does not allow one."""
    if shutil.which("unshare") is None:
        return None
    for prefix in (["unshare", "-p", "-f"], ["unshare", "-U", "-r", "-p", "-f"]):
        if subprocess.run(prefix + ["true"], capture_output=True).returncode == 0:
            return prefix
    return None


def test_a_live_writers_temporary_stays_in_a_pid_namespace_without_its_own_proc(tmp_path):
    prefix = new_pid_namespace()
    if prefix is None:
        pytest.skip("no new pid namespace here")
    target = tmp_path / "fig.png"
    target.write_bytes(b"old")
    run = subprocess.run(prefix + [sys.executable, "-c", WRITERS_IN_A_PID_NAMESPACE, str(target)],
                         capture_output=True, text=True, env=dict(os.environ), timeout=120)
    assert (run.returncode, run.stdout) == (0, "kept\n"), run.stderr
    assert target.read_bytes() == b"first" and names(tmp_path) == ["fig.png"]


def test_temporaries_of_another_boot_or_namespace_go_by_their_lock(tmp_path):
    # a pid of another space names nothing here: an old temporary that nobody holds locked is
    # abandoned; a locked one, or one made a moment ago, is kept
    with atomic_write_path(str(tmp_path / "x.png")) as tmp:
        space = temporary_name(tmp)[3]
    other = "%08x" % ((int(space, 16) + 1) % 2 ** 32)
    made = {}
    for key in ("old", "locked", "young"):
        path = tmp_path / (".fig~%d-5-%s-%s.png" % (os.getpid(), other, key.ljust(8, "a")))
        path.write_bytes(b"x")
        if key != "young":
            os.utime(path, (time.time() - 60, time.time() - 60))
        made[key] = path
    folder = tmp_path / (".checkpoint_2~7-5-%s-abcdefgh" % other)
    folder.mkdir()
    os.utime(folder, (time.time() - 60, time.time() - 60))
    with open(made["locked"], "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        assert h.remove_stale_temporaries(str(tmp_path)) == 2
    assert names(tmp_path) == sorted([made["locked"].name, made["young"].name, "x.png"])


def test_stale_temporaries_of_any_target_in_a_folder_and_its_subfolders(tmp_path):
    sub = tmp_path / "epoch_1"
    sub.mkdir()
    deeper = sub / "deeper"
    deeper.mkdir()
    in_child(enter_and_die, str(tmp_path / "a.pt"), "file")
    in_child(enter_and_die, str(tmp_path / "checkpoint_2"), "folder")
    in_child(enter_and_die, str(sub / "best_model.pt"), "file")
    in_child(enter_and_die, str(deeper / "b.pt"), "file")  # two levels down: not looked at
    live = h.temporary_directory(str(tmp_path), "checkpoint_3")  # this process's own
    kept = [".hidden", "notes.tmp", ".a~1-2.pt", ".b~1-2-3-4.pt"]  # no writer's token
    for name in kept:
        (tmp_path / name).write_bytes(b"x")
    assert h.remove_stale_temporaries(str(tmp_path)) == 3
    assert names(tmp_path) == sorted(kept + [os.path.basename(live), "epoch_1"])
    assert names(sub) == ["deeper"] and len(names(deeper)) == 1
    assert h.remove_stale_temporaries(str(tmp_path / "missing")) == 0
