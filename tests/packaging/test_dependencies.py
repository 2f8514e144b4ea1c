"""pyproject.toml declares every third-party distribution that a module of the package
imports: the whole package imports with every other installed distribution hidden, and
every module name the sources import by name belongs to a declared distribution."""
import ast
import importlib.metadata as md
import json
import os
import re
import subprocess
import sys
import tomllib

import pytest
from packaging.requirements import Requirement

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SRC = os.path.join(ROOT, "src")
PYPROJECT = os.path.join(ROOT, "pyproject.toml")
PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "import_probe.py")

# The ways the sources import a module by name: the helper library's import helpers
# (qalix::import_as, from_import, from_import_as, import_all take the module second,
# import_from first), pybind11's module_::import and the C API.
CPP_IMPORT = re.compile(
    r'\b(?:(?:import_as|from_import|from_import_as|import_all)\(\s*\w+\s*,'
    r'|(?:import_from|module_::import|PyImport_ImportModule(?:Level)?)\()\s*"([\w.]+)"')


def canonical(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def declared():
    with open(PYPROJECT, "rb") as fh:
        project = tomllib.load(fh)["project"]
    reqs = list(project["dependencies"])
    for group in project.get("optional-dependencies", {}).values():
        reqs += group
    return [Requirement(r) for r in reqs]


def probe(*args):
    out = subprocess.run([sys.executable, PROBE, SRC, *args], capture_output=True, text=True,
                         timeout=600, env=dict(os.environ, PYTHONPATH=SRC))
    assert out.returncode == 0, out.stderr[-3000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


def test_package_imports_with_only_the_declared_distributions():
    result = probe("--declared", PYPROJECT)
    assert "qalixsdk.data.QalixDatagen" in result["modules"]
    assert "pytest" in result["hidden"]      # an installed distribution the kit does not declare
    assert result["failed"] == {}


# Leaving one requirement out must break exactly the compiled module that imports it.
@pytest.mark.parametrize("drop, module, name", [
    ("librosa", "qalixsdk.data.QalixDatagen", "librosa"),
    ("tqdm", "qalixsdk.data.QalixDatagen", "tqdm"),
    ("matplotlib", "qalixsdk.utils.plots", "matplotlib"),
    ("ray", "qalixsdk.optim.hpo.HyperSearch", "ray"),
])
def test_an_undeclared_import_of_a_compiled_module_is_caught(drop, module, name):
    result = probe("--declared", PYPROJECT, "--drop", drop, "--only", module)
    assert list(result["failed"]) == [module]
    assert result["failed"][module][-1] == (
        f"ModuleNotFoundError: No module named '{name}' (distribution {drop} is not declared)")


def source_imports():
    """{top-level module name: [files]} of every module the package's sources and the
    helper library import by name."""
    found = {}
    dirs = [os.path.join(SRC, "qalixsdk"), os.path.join(SRC, "native"),
            os.path.join(ROOT, "include")]
    for d in dirs:
        for root, _, files in os.walk(d):
            for f in files:
                path = os.path.join(root, f)
                names = []
                if f.endswith((".cpp", ".h", ".cu")):
                    with open(path, encoding="utf-8") as fh:
                        names = CPP_IMPORT.findall(fh.read())
                elif f.endswith(".py"):
                    with open(path, encoding="utf-8") as fh:
                        tree = ast.parse(fh.read())
                    for node in ast.walk(tree):
                        if isinstance(node, ast.Import):
                            names += [a.name for a in node.names]
                        elif isinstance(node, ast.ImportFrom) and node.level == 0:
                            names.append(node.module)
                for n in names:
                    found.setdefault(n.partition(".")[0], []).append(os.path.relpath(path, ROOT))
    return found


def test_every_module_the_sources_import_belongs_to_a_declared_distribution():
    found = source_imports()
    # the scan sees the imports made when a module is imported and those made later
    # (psutil, ray.tune.search.sample inside functions)
    assert {"torch", "numpy", "librosa", "soundfile", "matplotlib", "psutil", "ray"} <= set(found)
    names = {canonical(r.name) for r in declared()}
    providers = md.packages_distributions()
    missing = {}
    for top, files in sorted(found.items()):
        if top in sys.stdlib_module_names or top in sys.builtin_module_names or top == "qalixsdk":
            continue
        dists = {canonical(d) for d in providers.get(top, [])}
        if not dists & names:
            missing[top] = (sorted(dists), sorted(set(files)))
    assert missing == {}


def test_declared_versions_are_the_tested_pins():
    with open(os.path.join(ROOT, "requirements.txt"), encoding="utf-8") as fh:
        pins = {canonical(r.name): r for r in
                (Requirement(line) for line in fh.read().splitlines()
                 if line.strip() and not line.startswith("#"))}
    pins["torch"] = Requirement("torch==2.13.0")    # installed first, before requirements.txt
    for req in declared():
        pin = pins.get(canonical(req.name))
        assert pin is not None, f"{req.name} is not pinned in requirements.txt"
        assert (str(req.specifier), req.extras) == (str(pin.specifier), pin.extras), req.name
        assert req.specifier.contains(md.version(req.name)), (req.name, md.version(req.name))
