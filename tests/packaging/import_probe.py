"""Imports every module of the package, in this interpreter, and prints what happened.

    python import_probe.py SRC [--declared PYPROJECT] [--drop NAME ...] [--only MODULE ...]

SRC is the source folder that holds the `qalixsdk` package.  The package's modules are
the package folders (``__init__.py``) and the extension modules, one per ``.cpp`` file of
a package folder or per module folder (a folder of sources without ``__init__.py``), the GPU
extension sources excepted, which the kit loads on first GPU use.

With ``--declared``, every installed distribution outside the requirements of that
pyproject.toml (the declared ones, with their extras, and whatever they in turn require)
is hidden before anything is imported: importing one of its top-level modules raises
ModuleNotFoundError, as in a fresh environment where ``pip install .`` installed only the
declared requirements.  ``--drop`` leaves a declared requirement out (to check that the
hiding catches an import made by a compiled module).  ``--only`` imports just the named
modules.

Prints one JSON line: {"modules": [...], "failed": {module: [error, its cause, ...]},
"hidden": {top-level name: distribution}}.
"""
import argparse
import importlib
import importlib.metadata as md
import json
import os
import re
import sys

# The GPU extension sources; their builds are loaded on first GPU use, not with the package.
GPU_SOURCES = re.compile(r"/layers/ext/(lif/lif_ext|hw/hw_ext|hw/hw_ext_z8)\.cpp$")


def package_modules(src):
    mods = []
    for root, dirs, files in os.walk(os.path.join(src, "qalixsdk")):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        rel = os.path.relpath(root, src).replace(os.sep, ".")
        if "__init__.py" in files:
            mods.append(rel)
        elif any(f.endswith(".cpp") for f in files):
            # a module folder (no __init__.py): all its sources build the one module `rel`
            mods.append(rel)
            continue
        for f in sorted(files):
            path = os.path.join(root, f).replace(os.sep, "/")
            if f.endswith(".cpp") and not GPU_SOURCES.search(path):
                mods.append(rel + "." + f[: -len(".cpp")])
    return mods


def canonical(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def declared_requirements(pyproject):
    import tomllib

    with open(pyproject, "rb") as fh:
        project = tomllib.load(fh)["project"]
    reqs = list(project.get("dependencies", []))
    for group in project.get("optional-dependencies", {}).values():
        reqs += group
    return reqs


def requirement_closure(reqs):
    """Canonical names of the distributions that installing `reqs` brings in, read from
    the installed distributions' metadata (markers evaluated, extras followed)."""
    from packaging.requirements import Requirement

    seen, todo = {}, [(Requirement(r), None) for r in reqs]
    while todo:
        req, extra = todo.pop()
        env = {"extra": extra or ""}
        if req.marker is not None and not req.marker.evaluate(env):
            continue
        name = canonical(req.name)
        extras = set(req.extras)
        if name in seen and extras <= seen[name]:
            continue
        seen.setdefault(name, set()).update(extras)
        try:
            dist = md.distribution(req.name)
        except md.PackageNotFoundError:
            continue
        for line in dist.requires or []:
            sub = Requirement(line)
            if sub.marker is None:
                todo.append((sub, None))
            else:
                for e in [None] + sorted(extras):
                    if sub.marker.evaluate({"extra": e or ""}):
                        todo.append((sub, e))
                        break
    return set(seen)


class Hide:
    """A finder placed first on sys.meta_path that refuses the hidden top-level names."""

    def __init__(self, hidden):
        self.hidden = hidden

    def find_spec(self, name, path=None, target=None):
        top = name.partition(".")[0]
        if top in self.hidden:
            raise ModuleNotFoundError(
                f"No module named '{name}' (distribution {self.hidden[top]} is not declared)",
                name=name)
        return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("src")
    ap.add_argument("--declared")
    ap.add_argument("--drop", nargs="*", default=[])
    ap.add_argument("--only", nargs="*")
    args = ap.parse_args()
    hidden = {}
    if args.declared:
        from packaging.requirements import Requirement

        drop = {canonical(d) for d in args.drop}
        reqs = [r for r in declared_requirements(args.declared)
                if canonical(Requirement(r).name) not in drop]
        allowed = requirement_closure(reqs) | {"qalixsdk"}
        for top, dists in md.packages_distributions().items():
            names = {canonical(d) for d in dists}
            if top != "qalixsdk" and not names & allowed:
                hidden[top] = ", ".join(sorted(dists))
        for name in list(sys.modules):
            if name.partition(".")[0] in hidden:
                del sys.modules[name]
        sys.meta_path.insert(0, Hide(hidden))
    mods = args.only if args.only else package_modules(args.src)
    failed = {}
    for name in mods:
        try:
            importlib.import_module(name)
        except Exception as e:  # noqa: BLE001 - every failure is reported
            # a compiled module's initialisation wraps its error; the causes say what failed
            chain = []
            while e is not None and len(chain) < 8:
                chain.append(f"{type(e).__name__}: {e}")
                e = e.__cause__ or e.__context__
            failed[name] = chain
    print(json.dumps({"modules": mods, "failed": failed, "hidden": hidden}))


if __name__ == "__main__":
    main()
