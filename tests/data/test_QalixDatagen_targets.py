"""Regression target files: tensors load as saved; files of other kinds, hostile files and
damaged files are refused before any of them runs, with an error naming the file."""
import io
import json
import os
import pickle
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import torch

from saved_files_support import cut, flip_record_byte

LEGACY = {"_use_new_zipfile_serialization": False}
FORMATS = [pytest.param({}, id="zip"), pytest.param(LEGACY, id="legacy")]


class Calls:
    """Pickles as the call `fn(*args)`, made when the file is unpickled."""

    def __init__(self, fn, *args):
        self.fn, self.args = fn, args

    def __reduce__(self):
        return (self.fn, self.args)


def reached_loader(monkeypatch):
    """Replaces the framework's loader by one that records its calls."""
    calls = []
    monkeypatch.setattr(torch, "load", lambda *a, **k: calls.append(a))
    return calls


def test_target_tensor(D, tmp_path):
    folder = tmp_path / "target"
    folder.mkdir()
    torch.save(torch.arange(5), str(folder / "clip.pt"))
    torch.save({"y": torch.zeros(3)}, str(folder / "dict.pt"))
    y = D.load_target_tensor(str(folder), "clip")
    assert y.dtype == torch.int64 and y.tolist() == [0, 1, 2, 3, 4]
    path = os.path.join(str(folder), "dict.pt")
    with pytest.raises(TypeError) as err:
        D.load_target_tensor(str(folder), "dict")
    assert str(err.value) == f"Target file {path} did not contain a torch.Tensor (got <class 'dict'>)"
    with pytest.raises(FileNotFoundError) as err:
        D.load_target_tensor(str(folder), "gone")
    assert str(err.value) == f"Missing target tensor for 'gone': expected {os.path.join(str(folder), 'gone.pt')}"
    with pytest.raises(ValueError) as err:
        D.load_target_tensor(str(tmp_path / "nowhere"), "clip")
    assert str(err.value) == f"target folder not found: {tmp_path / 'nowhere'}"


# Every dtype's storage, views, a tensor that requires grad and a parameter.  The older form
# cannot hold the dtypes that have no typed storage of their own (the framework's loader
# fails on them), so those are saved in the zip form only.
TENSORS = [
    pytest.param(lambda: torch.linspace(-1, 1, 6), True, id="float32"),
    pytest.param(lambda: torch.arange(6, dtype=torch.float64).reshape(2, 3).t(), True, id="float64-transposed"),
    pytest.param(lambda: torch.arange(6, dtype=torch.float16)[1:5:2], True, id="float16-strided-view"),
    pytest.param(lambda: torch.arange(4).to(torch.bfloat16), True, id="bfloat16"),
    pytest.param(lambda: torch.tensor(3.5), True, id="zero-dim"),
    pytest.param(lambda: torch.zeros(0, 3), True, id="empty"),
    pytest.param(lambda: torch.tensor([1, -2, 3], dtype=torch.int8), True, id="int8"),
    pytest.param(lambda: torch.tensor([1, 2, 255], dtype=torch.uint8), True, id="uint8"),
    pytest.param(lambda: torch.tensor([1, -2], dtype=torch.int16), True, id="int16"),
    pytest.param(lambda: torch.tensor([1, -2], dtype=torch.int32), True, id="int32"),
    pytest.param(lambda: torch.tensor([True, False]), True, id="bool"),
    pytest.param(lambda: torch.tensor([1 + 2j, 3j], dtype=torch.complex64), True, id="complex64"),
    pytest.param(lambda: torch.tensor([1 + 2j], dtype=torch.complex128), True, id="complex128"),
    pytest.param(lambda: torch.ones(3, requires_grad=True), True, id="requires-grad"),
    pytest.param(lambda: torch.nn.Parameter(torch.ones(2, 2)), True, id="parameter"),
    pytest.param(lambda: torch.eye(3).to_sparse(), True, id="sparse-coo"),
    pytest.param(lambda: torch.eye(3).to_sparse_csr(), False, id="sparse-csr",
                 marks=pytest.mark.filterwarnings("ignore:Sparse CSR tensor support is in beta")),
    pytest.param(lambda: torch.tensor([1, 60000], dtype=torch.uint16), False, id="uint16"),
    pytest.param(lambda: torch.tensor([7], dtype=torch.uint64), False, id="uint64"),
    pytest.param(lambda: torch.tensor([0.5, -2.0]).to(torch.float8_e4m3fn), False, id="float8"),
    pytest.param(lambda: torch.tensor([1 + 1j], dtype=torch.complex64).to(torch.complex32), False, id="complex32",
                 marks=pytest.mark.filterwarnings("ignore:ComplexHalf support is experimental")),
]
SAVED_TENSORS = [pytest.param(*p.values[:1], fmt, id=f"{p.id}-{name}", marks=p.marks)
                 for p in TENSORS for name, fmt in [("zip", {}), ("legacy", LEGACY)] if p.values[1] or not fmt]


@pytest.mark.parametrize("make, fmt", SAVED_TENSORS)
def test_saved_tensors_load_as_saved(D, tmp_path, make, fmt):
    stored = make()
    torch.save(stored, str(tmp_path / "clip.pt"), **fmt)
    y = D.load_target_tensor(str(tmp_path), "clip")
    assert type(y) is type(stored) and y.dtype == stored.dtype and y.shape == stored.shape
    assert y.layout == stored.layout and y.requires_grad == stored.requires_grad
    if stored.layout != torch.strided:
        assert torch.equal(y.to_dense(), stored.to_dense())
        return
    assert y.stride() == stored.stride()

    def raw(t):
        return t.detach().contiguous().reshape(-1).view(torch.uint8)
    assert torch.equal(raw(y), raw(stored))


@pytest.mark.filterwarnings("ignore:Detected pickle protocol 4:UserWarning")
@pytest.mark.parametrize("fmt", FORMATS + [
    pytest.param({**LEGACY, "pickle_protocol": 4}, id="legacy-protocol-4"),
    pytest.param({"pickle_protocol": 4}, id="zip-protocol-4"),
])
@pytest.mark.parametrize("stored, built_from", [
    (np.arange(4.0), "numpy._core.multiarray._reconstruct"),
    (np.float64(2.0), "numpy._core.multiarray.scalar"),
    (Calls(open, "/nonexistent/ran", "w"), "io.open"),
])
def test_target_file_of_another_kind_is_a_type_error(D, tmp_path, monkeypatch, stored, built_from, fmt):
    """The first global the file names that a saved tensor does not need is named; the
    loader is never reached."""
    torch.save(stored, str(tmp_path / "clip.pt"), **fmt)
    path = os.path.join(str(tmp_path), "clip.pt")
    loads = reached_loader(monkeypatch)
    with pytest.raises(TypeError) as err:
        D.load_target_tensor(str(tmp_path), "clip")
    assert str(err.value) == f"Target file {path} did not contain a torch.Tensor (got an object built from {built_from})"
    assert loads == []


def legacy_header():
    """The three pickles that open a file of the older form: magic number, format version,
    system information."""
    return b"".join(pickle.dumps(v, protocol=2) for v in (0x1950a86a20f9469cfc6c, 1001, {}))


def legacy_tensor_with_count(count):
    """A tensor of four floats saved in the older form, its storage's element count replaced."""
    buffer = io.BytesIO()
    torch.save(torch.arange(4.0), buffer, **LEGACY)
    data = buffer.getvalue()
    start = len(legacy_header())
    at = data.index(b"K\x04N", start)  # BININT1 4, then the view's None: the count of the persistent id
    return data[:at] + b"J" + struct.pack("<i", count) + data[at + 2:]


def zip_bytes(obj):
    buffer = io.BytesIO()
    torch.save(obj, buffer)
    return buffer.getvalue()


def saved(path, data):
    with open(path, "wb") as f:
        f.write(data)


def flipped(path, data):
    saved(path, data)
    flip_record_byte(path)


@pytest.mark.parametrize("write, reason", [
    (lambda p: saved(p, b"not a checkpoint"), "a pickle cannot be followed at byte 0 of the file: byte 0x6e is no pickle opcode"),
    (lambda p: saved(p, b""), "the file ends early"),
    (lambda p: saved(p, zip_bytes(torch.arange(4.0))[:300]),
     "the file holds no end record of a zip archive: it is cut short, or no zip archive"),
    (lambda p: flipped(p, zip_bytes(torch.arange(4.0))),
     "the data of the record 'archive/data/0' do not match their CRC-32"),
    (lambda p: saved(p, legacy_header() + b"\x80\x02\x82\x01."), "an extension code names a global"),
    (lambda p: saved(p, legacy_header() + b"\x80\x04N\x8c\x06system\x93."),
     "STACK_GLOBAL takes its module and name from values that are not texts"),
    (lambda p: saved(p, legacy_header() + b"\x80\x02h\x05."), "it fetches memo entry 5, which was never stored"),
    (lambda p: saved(p, legacy_tensor_with_count(2 ** 31 - 1)),
     "a storage of 2147483647 elements of 4 bytes is larger than the file"),
    (lambda p: saved(p, legacy_header() + b"\x80\x02N" + b"2" * (1 << 21) + b"."),
     "it holds more than 1048576 values at once"),
    (lambda p: saved(p, legacy_header() + b"\x80\x02" + b"(" * (1 << 21) + b"N."),
     "it holds more than 1048576 values at once"),
], ids=["no-torch-file", "empty", "zip-cut", "zip-record-changed", "extension-code", "computed-global",
        "unknown-memo", "storage-past-the-end", "too-many-values", "too-many-marks"])
def test_a_target_file_that_cannot_be_followed_is_named(D, tmp_path, monkeypatch, write, reason):
    path = os.path.join(str(tmp_path), "clip.pt")
    write(path)
    loads = reached_loader(monkeypatch)
    with pytest.raises(pickle.UnpicklingError) as err:
        D.load_target_tensor(str(tmp_path), "clip")
    assert str(err.value).startswith(f"Target file {path} cannot be read: ")
    assert reason in str(err.value)
    assert loads == []


# Runs load_target_tensor on each stem given in a process whose address space is capped a
# little above what it holds once the kit is imported: a file that made the loader build
# gigabytes would fail there with MemoryError.  Prints, per stem, the error and whether the
# framework's loader was reached, as JSON.
CHILD = textwrap.dedent("""
    import json, resource, sys
    import torch
    from qalixsdk.data import QalixDatagen as D
    reached = []
    real_load = torch.load
    torch.load = lambda *a, **k: (reached.append(1), real_load(*a, **k))[1]
    with open("/proc/self/status") as f:
        held = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    cap = held + (1 << 30)
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    out = {}
    for stem in sys.argv[2:]:
        reached.clear()
        try:
            D.load_target_tensor(sys.argv[1], stem)
            result = {"error": None}
        except BaseException as e:
            result = {"error": type(e).__name__, "message": str(e)}
        result["loader_reached"] = bool(reached)
        out[stem] = result
    print(json.dumps(out))
""")

HOSTILE = {
    "bytearray-3GiB": (lambda marker: Calls(bytearray, 3 << 30), "__builtin__.bytearray"),
    "bytearray-1TiB": (lambda marker: Calls(bytearray, 1 << 40), "__builtin__.bytearray"),
    "storage-12GiB": (lambda marker: Calls(torch.FloatStorage, 3 << 30), "torch.FloatStorage"),
    "os.system": (lambda marker: Calls(os.system, f"touch {marker}"), f"{os.system.__module__}.system"),
}


@pytest.fixture(scope="module")
def capped_loads(tmp_path_factory):
    """Every hostile payload saved in both forms, and a plain tensor, loaded in one capped
    child process.  Returns the folder, the marker the os.system payload would create and
    the child's results by stem."""
    root = tmp_path_factory.mktemp("hostile")
    marker = root / "ran"
    folder = root / "target"
    folder.mkdir()
    stems = []
    for form, fmt in [("zip", {}), ("legacy", LEGACY)]:
        torch.save(torch.arange(4.0), str(folder / f"plain-{form}.pt"), **fmt)
        stems.append(f"plain-{form}")
        for name, (payload, _) in HOSTILE.items():
            torch.save(payload(marker), str(folder / f"{name}-{form}.pt"), **fmt)
            assert os.path.getsize(folder / f"{name}-{form}.pt") < 4096
            stems.append(f"{name}-{form}")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", CHILD, str(folder), *stems], capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr
    return folder, marker, json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("form", ["zip", "legacy"])
def test_a_plain_tensor_loads_under_the_cap(capped_loads, form):
    _, _, results = capped_loads
    assert results[f"plain-{form}"] == {"error": None, "loader_reached": True}


@pytest.mark.parametrize("form", ["zip", "legacy"])
@pytest.mark.parametrize("name", list(HOSTILE))
def test_hostile_target_files_are_refused_before_they_run(capped_loads, name, form):
    folder, marker, results = capped_loads
    path = os.path.join(str(folder), f"{name}-{form}.pt")
    named = HOSTILE[name][1]
    assert results[f"{name}-{form}"] == {
        "error": "TypeError", "loader_reached": False,
        "message": f"Target file {path} did not contain a torch.Tensor (got an object built from {named})"}
    assert not marker.exists()
