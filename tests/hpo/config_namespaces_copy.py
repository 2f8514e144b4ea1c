"""Test-only stand-in for qalixsdk.optim.hpo._config_namespaces while that module is built
on another branch: the same two functions with the same argument checks.  conftest.py
installs it only when the package has no such module."""


def _require_exact(value, name, expected):
    if type(value) is expected:
        return
    msg = (f"Argument '{name}' has incorrect type (expected {expected.__name__}, "
           f"got {type(value).__name__})")
    if isinstance(value, expected):
        msg += ". Subclasses of built-in types are refused."
    raise TypeError(msg)


def _prefix_dict(prefix: str, d: dict) -> dict:
    _require_exact(prefix, "prefix", str)
    _require_exact(d, "d", dict)
    return {f"{prefix}.{k if type(k) is str else format(k, '')}": v for k, v in d.items()}


def _extract_namespace(config: dict, prefix: str) -> dict:
    _require_exact(config, "config", dict)
    _require_exact(prefix, "prefix", str)
    marker = prefix + "."
    out = {}
    for key, value in config.items():
        if not key.startswith(marker):
            continue
        parts = key[len(marker):].split(".")
        cur = out
        for part in parts[:-1]:
            if not isinstance(cur.get(part), dict):
                cur[part] = {}
            cur = cur[part]
        cur[parts[-1]] = value
    return out
