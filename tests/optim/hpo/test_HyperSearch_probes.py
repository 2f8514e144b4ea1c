"""The host-memory probe, the fixed data settings and the dataset-size probe."""
import ctypes
import io
import os
import struct
import sys
from types import SimpleNamespace

import pytest
from ray import tune

from hpo_support import HS

# ---------------------------------------------------------------- available memory


class Host:
    """Fakes of the three memory sources, recording which were asked."""

    def __init__(self, monkeypatch, psutil=None, meminfo=None, exists=True, pages=(3, 4096)):
        self.asked = []
        if psutil is None:
            monkeypatch.setitem(sys.modules, "psutil", None)  # import fails
        else:
            def virtual_memory():
                self.asked.append("psutil")
                if isinstance(psutil, Exception):
                    raise psutil
                return SimpleNamespace(available=psutil)
            monkeypatch.setitem(sys.modules, "psutil", SimpleNamespace(virtual_memory=virtual_memory))

        def open_(path, mode="r", encoding=None):
            self.asked.append(("open", path, mode, encoding))
            if isinstance(meminfo, Exception):
                raise meminfo
            return io.StringIO(meminfo)

        def sysconf(name):
            self.asked.append(name)
            if isinstance(pages, Exception):
                raise pages
            return dict(zip(("SC_AVPHYS_PAGES", "SC_PAGE_SIZE"), pages))[name]

        monkeypatch.setattr(HS, "open", open_, raising=False)
        monkeypatch.setattr(HS, "os", SimpleNamespace(path=SimpleNamespace(exists=lambda p: exists), sysconf=sysconf))


MEMINFO = "MemTotal:       16000 kB\nMemFree:  1 kB\nMemAvailable:    2048 kB\nBuffers: 5 kB\n"
OPEN = ("open", "/proc/meminfo", "r", "utf-8")
PAGES = ["SC_AVPHYS_PAGES", "SC_PAGE_SIZE"]


@pytest.mark.parametrize("host, expected, asked", [
    (dict(psutil=12345), 12345, ["psutil"]),
    (dict(psutil=0), 0, ["psutil"]),
    (dict(psutil=RuntimeError("no"), meminfo=MEMINFO), 2097152, ["psutil", OPEN]),
    (dict(meminfo=MEMINFO), 2097152, [OPEN]),
    (dict(meminfo="MemAvailable:\nMemAvailable: 7 kB\n"), 7168, [OPEN]),
    (dict(meminfo="MemAvailable:\n"), 12288, [OPEN] + PAGES),
    (dict(meminfo="MemTotal: 5 kB\n"), 12288, [OPEN] + PAGES),
    (dict(meminfo=PermissionError("no")), 12288, [OPEN] + PAGES),
    (dict(meminfo=MEMINFO, exists=False), 12288, PAGES),
    (dict(meminfo="", pages=ValueError("unsupported")), 0, [OPEN, "SC_AVPHYS_PAGES"]),
])
def test_memory_sources_in_order(monkeypatch, host, expected, asked):
    h = Host(monkeypatch, **host)
    assert HS._get_available_ram_bytes() == expected
    assert h.asked == asked


def test_a_malformed_meminfo_number_is_an_error(monkeypatch):
    Host(monkeypatch, meminfo="MemAvailable: lots kB\n")
    with pytest.raises(ValueError, match="invalid literal for int"):
        HS._get_available_ram_bytes()


def test_memory_probe_on_this_host():
    assert HS._get_available_ram_bytes() > 0


# ---------------------------------------------------------------- fixed data settings


def test_static_data_cfg(search):
    space = tune.choice([1, 2])
    search.bind_data_param("batch_size", 32).bind_data_param("searched", space).bind_data_param("x", 1)
    search.bind_data_param("train_file", "a.bin")
    search.set_fixed_params(**{"data.batch_size": 64, "trainer.epochs": 3, "data.x": tune.uniform(0, 1),
                               "data.val_path": "v", "data.": "empty name", "datax": 1})
    cfg = search._static_data_cfg()
    assert list(cfg.items()) == [("batch_size", 64), ("x", 1), ("train_file", "a.bin"),
                                 ("val_path", "v"), ("", "empty name")]
    assert search._static_data_cfg() is not cfg


class FromTune:
    pass


FromTune.__module__ = "ray.tune.custom"


@pytest.mark.parametrize("value, expected", [
    (tune.choice([1, 2]), True), (tune.uniform(0, 1), True), (tune.randint(1, 3), True),
    (tune.sample_from(lambda c: 1), True), (FromTune(), True),
    (3, False), ("adam", False), ([tune.choice([1])], False), ({"grid_search": [1, 2]}, False), (None, False)])
def test_is_tune_search_space(value, expected):
    assert HS._is_tune_search_space(value) is expected


def test_is_tune_search_space_without_ray(monkeypatch):
    monkeypatch.setitem(sys.modules, "ray.tune.search.sample", None)
    assert HS._is_tune_search_space(FromTune()) is True
    assert HS._is_tune_search_space(tune.choice([1])) is True  # its class lives under ray.tune
    assert HS._is_tune_search_space(3) is False


# ---------------------------------------------------------------- dataset size


@pytest.fixture
def tree(tmp_path):
    """data/ with a.bin (100 B), sub/b.bin (20 B), sub/deep/c.bin (3 B), a link to a.bin,
    a link to sub/, a broken link, a named pipe and an empty directory; empty.bin (0 B)
    beside it."""
    root = tmp_path / "data"
    (root / "sub" / "deep").mkdir(parents=True)
    (root / "empty_dir").mkdir()
    (root / "a.bin").write_bytes(b"a" * 100)
    (root / "sub" / "b.bin").write_bytes(b"b" * 20)
    (root / "sub" / "deep" / "c.bin").write_bytes(b"c" * 3)
    (root / "link_to_a").symlink_to(root / "a.bin")
    (root / "link_to_sub").symlink_to(root / "sub", target_is_directory=True)
    (root / "broken").symlink_to(tmp_path / "missing")
    os.mkfifo(root / "pipe")  # opening it would block: the probes must not
    (tmp_path / "empty.bin").write_bytes(b"")
    return root


def test_file_and_tree_sizes(tree, tmp_path):
    assert HS._safe_path_size(str(tree / "a.bin")) == 100
    assert HS._safe_path_size(str(tree / "link_to_a")) == 100
    assert HS._safe_path_size(str(tree / "broken")) == 0
    assert HS._safe_path_size(str(tmp_path / "missing")) == 0
    # files 100 + 20 + 3, the link to a.bin 100; the link to sub/, the broken link and the pipe add nothing
    assert HS._dir_size_bytes(str(tree)) == 223
    assert HS._dir_size_bytes(str(tree / "link_to_sub")) == 23  # the top is entered through a link
    assert HS._dir_size_bytes(str(tree / "a.bin")) == 0
    assert HS._dir_size_bytes(str(tmp_path / "missing")) == 0
    assert HS._dir_size_bytes(str(tree / "empty_dir")) == 0
    with pytest.raises(TypeError, match="Argument 'path' has incorrect type"):
        HS._dir_size_bytes(tree)
    with pytest.raises(ValueError, match="embedded null byte"):
        HS._safe_path_size("a\0b")


def test_tree_size_matches_os_walk(tree):
    expected = sum(HS._safe_path_size(os.path.join(d, f)) for d, _, files in os.walk(tree) for f in files)
    assert HS._dir_size_bytes(str(tree)) == expected


@pytest.mark.parametrize("cfg, expected", [
    ({}, 223),
    ({"train_file": "a.bin", "val_path": "a.bin"}, 100),
    ({"train_file": "a.bin", "val_path": "a.bin", "test_file": "./a.bin"}, 200),
    ({"train_file": "sub", "x_file": "sub/b.bin"}, 43),
    ({"TRAIN_FILE": "a.bin", "file": "a.bin", "train_files": "a.bin", "train_file": 5,
      "val_path": ["a.bin"], "test_path": None, "other_path": ""}, 223),
    ({"train_file": "missing.bin"}, 223),
    ({"train_file": "empty_dir", "val_file": "../empty.bin"}, 223),
    ({"train_file": "a.bin", 3: "sub"}, 100),
])
def test_dataset_size_rules(search, tree, cfg, expected):
    assert search._estimate_dataset_size_bytes(str(tree), cfg) == expected


def test_dataset_size_paths(search, tree, tmp_path, monkeypatch):
    absolute = str(tree / "sub" / "b.bin")
    assert search._estimate_dataset_size_bytes("/nowhere", {"train_file": absolute}) == 20
    assert search._estimate_dataset_size_bytes(str(tree) + "/", {"train_file": "a.bin"}) == 100
    # a dataset path that is a file: its size, and relative values under it name nothing
    assert search._estimate_dataset_size_bytes(str(tree / "a.bin"), {"train_file": "x"}) == 100
    assert search._estimate_dataset_size_bytes(str(tmp_path / "missing"), {}) == 0
    # an empty dataset path: relative values from the working directory, its own size 0
    monkeypatch.chdir(tree)
    assert search._estimate_dataset_size_bytes("", {"train_file": "sub/b.bin"}) == 20
    assert search._estimate_dataset_size_bytes("", {}) == 0
    with pytest.raises(TypeError, match="Argument 'data_cfg' has incorrect type"):
        search._estimate_dataset_size_bytes("", None)


def test_fixed_dataset_path_is_a_configured_path(search, tree):
    search.set_fixed_params(**{"data.dataset_path": str(tree / "sub")})
    assert search._estimate_dataset_size_bytes(str(tree), search._static_data_cfg()) == 23


IN_OPEN, IN_ISDIR = 0x20, 0x40000000


def opened_files(dirs, action):
    """Names of the non-directory entries of `dirs` that were opened while `action` ran."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_NONBLOCK)
    assert fd >= 0
    try:
        for d in dirs:
            assert libc.inotify_add_watch(fd, os.fsencode(d), IN_OPEN) >= 0
        action()
        names = []
        try:
            data = os.read(fd, 1 << 16)
        except BlockingIOError:
            data = b""
        while data:
            _, mask, _, length = struct.unpack_from("iIII", data)
            name = data[16:16 + length].rstrip(b"\0").decode()
            if not mask & IN_ISDIR:
                names.append(name)
            data = data[16 + length:]
        return names
    finally:
        os.close(fd)


def test_probes_open_no_data_file(search, tree):
    dirs = [tree, tree / "sub", tree / "sub" / "deep"]
    cfg = {"train_file": "a.bin", "val_path": "sub", "x_file": "link_to_a"}
    assert opened_files(dirs, lambda: search._estimate_dataset_size_bytes(str(tree), cfg)) == []
    assert opened_files(dirs, lambda: search._estimate_dataset_size_bytes(str(tree), {})) == []
    # the watch sees a file that is opened
    assert opened_files(dirs, lambda: open(tree / "sub" / "b.bin").close()) == ["b.bin"]
