"""The lazy extension loaders of the three wrapper modules."""
import importlib
import os
import subprocess
import sys
import textwrap
import types

import pytest
import torch

from wrapper_support import WRAPPERS, put_module

WRAPPER_IDS = list(WRAPPERS)


@pytest.fixture(params=WRAPPER_IDS)
def w(request):
    return WRAPPERS[request.param]


def test_import_needs_no_gpu_and_loads_no_extension():
    # A fresh interpreter in which asking for a device is an error: importing the three
    # wrappers must neither query the device nor import any kernel module.
    code = textwrap.dedent("""
        import sys, torch
        def no_query():
            raise AssertionError("device queried at import")
        torch.cuda.is_available = no_query
        from qalixsdk.layers.ext.lif import lif_autograd
        from qalixsdk.layers.ext.hw import z7_autograd, z8_autograd
        loaded = sorted(m for m in sys.modules if "_kernels_" in m)
        print(loaded)
        print(lif_autograd.lif_ext, z7_autograd.hw_ext, z8_autograd.hw_ext)
        for mod in (lif_autograd, z7_autograd, z8_autograd):
            print(sorted(k for k in vars(mod) if not k.startswith("__")))
    """)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True, env=env).stdout.splitlines()
    assert out[0] == "[]"
    assert out[1] == "None None None"
    assert out[2] == str(sorted(["torch", "lif_ext", "_load_lif_ext", "LIFGradFF", "LIFGradRC"]))
    assert out[3] == str(sorted(["torch", "hw_ext", "_load_hw_ext", "AGradFF", "AGradRC",
                                 "AGradFFPL", "AGradRCPL"]))
    assert out[4] == str(sorted(["torch", "hw_ext", "_load_hw_ext", "AGradFF", "AGradRC"]))


def test_module_contents(w):
    assert w.module.torch is torch
    assert getattr(w.module, w.cache) is None
    assert w.module.__doc__ is None


def test_cache_is_consulted_before_the_device(w, monkeypatch):
    def no_query():
        raise AssertionError("device queried")

    monkeypatch.setattr(torch.cuda, "is_available", no_query)
    anything = object()
    monkeypatch.setattr(w.module, w.cache, anything)
    assert w.load() is anything


def test_no_gpu_raises_and_imports_nothing(w, no_gpu, monkeypatch):
    present = types.ModuleType("present")
    put_module(monkeypatch, w, w.cuda, present)
    put_module(monkeypatch, w, w.hip, present)
    for _ in range(2):
        with pytest.raises(RuntimeError) as info:
            w.load()
        assert str(info.value) == w.no_gpu
        assert getattr(w.module, w.cache) is None


@pytest.mark.parametrize("hip, build", [(None, "cuda"), ("6.2.41133", "hip"), ("", "hip")])
def test_build_follows_torch_version_hip(w, gpu, monkeypatch, hip, build):
    builds = {"cuda": types.ModuleType("cuda_build"), "hip": types.ModuleType("hip_build")}
    put_module(monkeypatch, w, w.cuda, builds["cuda"])
    put_module(monkeypatch, w, w.hip, builds["hip"])
    monkeypatch.setattr(torch.version, "hip", hip)
    assert w.load() is builds[build]
    assert getattr(w.module, w.cache) is builds[build]


def missing(monkeypatch, w, build):
    """Makes the build unimportable, whether or not it has been built here."""
    monkeypatch.setitem(sys.modules, f"{w.package}.{build}", None)


def test_hip_torch_does_not_fall_back_to_the_cuda_build(w, gpu, monkeypatch):
    put_module(monkeypatch, w, w.cuda, types.ModuleType("cuda_build"))
    missing(monkeypatch, w, w.hip)
    monkeypatch.setattr(torch.version, "hip", "6.2")
    with pytest.raises(ImportError) as info:
        w.load()
    assert str(info.value) == w.not_built
    assert isinstance(info.value.__cause__, ModuleNotFoundError)
    assert info.value.__cause__.name == f"{w.package}.{w.hip}"
    assert getattr(w.module, w.cache) is None


def test_import_is_relative_to_the_wrapper_package(w, gpu, monkeypatch):
    # A top-level module of the build's name is never picked up.
    monkeypatch.setitem(sys.modules, w.cuda, types.ModuleType("top_level"))
    missing(monkeypatch, w, w.cuda)
    monkeypatch.setattr(torch.version, "hip", None)
    with pytest.raises(ImportError) as info:
        w.load()
    assert info.value.__cause__.name == f"{w.package}.{w.cuda}"


@pytest.fixture
def build_dir(w, tmp_path, monkeypatch):
    """A folder on the wrapper package's search path, for extension stand-ins."""
    pkg = importlib.import_module(w.package)
    # first on the path, ahead of any build made in the source tree
    monkeypatch.setattr(pkg, "__path__", [str(tmp_path), *pkg.__path__])
    monkeypatch.delitem(sys.modules, f"{w.package}.{w.cuda}", raising=False)
    monkeypatch.setattr(torch.version, "hip", None)

    def write(body):
        (tmp_path / f"{w.cuda}.py").write_text(body)
        importlib.invalidate_caches()
        sys.modules.pop(f"{w.package}.{w.cuda}", None)

    yield write
    sys.modules.pop(f"{w.package}.{w.cuda}", None)


def test_failed_import_chains_its_cause_and_is_not_cached(w, monkeypatch, build_dir):
    build_dir("raise OSError('undefined symbol: launch_kernel')\n")
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    with pytest.raises(ImportError) as info:
        w.load()
    err = info.value
    assert str(err) == w.not_built
    assert type(err.__cause__) is OSError
    assert str(err.__cause__) == "undefined symbol: launch_kernel"
    assert err.__suppress_context__
    assert getattr(w.module, w.cache) is None

    # The next call runs the whole loader again, device check first ...
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    with pytest.raises(RuntimeError, match="is_available"):
        w.load()
    # ... and once the build is fixed, it loads.
    build_dir("OK = True\n")
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    mod = w.load()
    assert mod.OK and mod.__name__ == f"{w.package}.{w.cuda}"
    assert getattr(w.module, w.cache) is mod


def test_missing_build_is_an_import_error_caused_by_the_import_system(w, gpu, monkeypatch,
                                                                      tmp_path):
    pkg = importlib.import_module(w.package)
    monkeypatch.setattr(pkg, "__path__", [str(tmp_path)])  # a package folder without builds
    monkeypatch.delitem(sys.modules, f"{w.package}.{w.cuda}", raising=False)
    monkeypatch.setattr(torch.version, "hip", None)
    with pytest.raises(ImportError) as info:
        w.load()
    assert str(info.value) == w.not_built
    assert type(info.value.__cause__) is ModuleNotFoundError
    assert str(info.value.__cause__) == f"No module named '{w.package}.{w.cuda}'"
    assert info.value.__context__ is info.value.__cause__ and info.value.__suppress_context__


def test_base_exceptions_pass_unchanged(w, gpu, build_dir):
    build_dir("raise KeyboardInterrupt\n")
    with pytest.raises(KeyboardInterrupt):
        w.load()
    assert getattr(w.module, w.cache) is None


def test_unreadable_torch_version_is_an_import_error(w, gpu, monkeypatch):
    monkeypatch.setattr(torch, "version", types.SimpleNamespace())
    with pytest.raises(ImportError) as info:
        w.load()
    assert str(info.value) == w.not_built
    assert isinstance(info.value.__cause__, AttributeError)


def test_device_query_errors_pass_unchanged(w, monkeypatch):
    def broken():
        raise ValueError("driver exploded")

    monkeypatch.setattr(torch.cuda, "is_available", broken)
    with pytest.raises(ValueError, match="driver exploded"):
        w.load()
    assert getattr(w.module, w.cache) is None


def test_loaded_module_is_kept(w, gpu, monkeypatch):
    build = types.ModuleType("cuda_build")
    put_module(monkeypatch, w, w.cuda, build)
    monkeypatch.setattr(torch.version, "hip", None)
    assert w.load() is build
    monkeypatch.setitem(sys.modules, f"{w.package}.{w.cuda}", types.ModuleType("other"))
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    assert w.load() is build and w.load() is build


def test_z7_and_z8_load_independently(gpu, monkeypatch):
    z7, z8 = WRAPPERS["z7"], WRAPPERS["z8"]
    monkeypatch.setattr(torch.version, "hip", None)
    build = types.ModuleType("z7_build")
    put_module(monkeypatch, z7, z7.cuda, build)
    assert z7.load() is build
    assert z8.module.hw_ext is None


CALL_ARGS = {
    "lif": ("LIFGradFF", ("not a tensor", None, None, 0, 1.0, False, 256)),
    "z7": ("AGradRC", ("not a tensor", None, 2, 1.0, False, 256, None)),
    "z8": ("AGradFF", ("not a tensor", None, None, 2, 1.0, False, 256)),
}


@pytest.mark.parametrize("key", WRAPPER_IDS)
def test_forward_without_gpu_raises_before_looking_at_tensors(key, no_gpu):
    w = WRAPPERS[key]
    name, args = CALL_ARGS[key]
    with pytest.raises(RuntimeError) as info:
        getattr(w.module, name).apply(*args)
    assert str(info.value) == w.no_gpu


@pytest.mark.parametrize("key", WRAPPER_IDS)
def test_functions_use_the_loader_bound_in_their_module(key, monkeypatch, no_gpu):
    w = WRAPPERS[key]
    name, args = CALL_ARGS[key]

    class Sentinel(Exception):
        pass

    def patched():
        raise Sentinel

    monkeypatch.setattr(w.module, w.loader, patched)
    with pytest.raises(Sentinel):
        getattr(w.module, name).apply(*args)
