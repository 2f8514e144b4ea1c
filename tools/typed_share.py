"""Share of a module's code lines that are domain code in typed C++.

A code line is a line of a .cpp/.h source that is not blank, not only a comment, not a
preprocessor line, not only punctuation (braces, parentheses, semicolons) and not a
`namespace`/`using` line.  A code line is *Python-facing* when it spells the bridge:
pybind11 (`py::`), Python's C API (`Py`), attribute access on Python objects (`.attr(`,
`getattr`, `setattr`), the helper library's Python bridges (`global(`, `get_attr`,
`find_attr`, `tensor_attr`, `truth(`, `num::`, `raise`, `unpack`, `as_double`,
`from_import`, `Name`, `Class`, `.def(` ...), or when it is only a string literal (a
docstring, a message or a signature continuing a registration).  Every other code line is
domain code in typed C++ (at::Tensor operators, plain numbers, structs).
share = typed / (typed + Python-facing).

    python tools/typed_share.py FILE_OR_DIR...   (a module folder counts all its files)
"""
import re
import sys
from pathlib import Path

BRIDGE = re.compile(
    r"py::|\bPy[A-Za-z_]+|\.attr\(|getattr|setattr|\bglobal\(|get_attr|find_attr|tensor_attr|"
    r"has_attr|\btruth\(|num::|\braise\w*\(|\bunpack\(|as_double|as_tensor|from_import|import_\w+\(|"
    r"\bName\b|\bClass\b|\.def\w*\(|QALIX_MODULE|\bchecked\(|call_super|\bdef\(|qalix::str\(|"
    r"qalix::repr|\brepr\(|is_instance|with_finally|with_block|with_undo|require_\w+\(|"
    r"\bobj\(|\battr\(|THPVariable|\bhandle\b|\.cast<|\bstore\(|\bwarn\w*\(|print\w*\(|"
    r"\bself\b|\bctx\b|\bm\.|\(m,|\bNames\b|^\{\"|^&\w+[),]|^\w+$|\.function\(|\bdoc\(\)")
STRING_ONLY = re.compile(r'^\s*(?:[uUR]?"(?:[^"\\]|\\.)*"\s*)+[,);]*\s*$')
PUNCT_ONLY = re.compile(r"^[\s{}();,\]\[]*$")


def classify(path):
    typed = python = 0
    in_block = False
    for raw in Path(path).read_text().splitlines():
        line = raw
        if in_block:
            if "*/" not in line:
                continue
            line = line.split("*/", 1)[1]
            in_block = False
        line = re.sub(r"/\*.*?\*/", "", line)
        if "/*" in line:
            line, in_block = line.split("/*", 1)[0], True
        code = re.sub(r"//.*$", "", line) if '"' not in line else line
        if '"' in line and re.match(r"^\s*//", line):
            continue
        s = code.strip()
        if not s or s.startswith("//") or s.startswith("#") or PUNCT_ONLY.match(s):
            continue
        if re.match(r"^(namespace\b|using\b|\}\s*//|template\s*<|public:|private:|protected:|try\s*\{|\}?\s*else\s*\{?$|\}\s*catch)", s):
            continue
        if BRIDGE.search(s) or STRING_ONLY.match(s):
            python += 1
        else:
            typed += 1
    return typed, python


def main(args):
    total_t = total_p = 0
    for a in args:
        p = Path(a)
        files = sorted(f for f in (p.rglob("*") if p.is_dir() else [p]) if f.suffix in (".cpp", ".h"))
        for f in files:
            t, q = classify(f)
            total_t += t
            total_p += q
    n = total_t + total_p
    print(f"{' '.join(args)}: typed {total_t}, Python-facing {total_p}, share {100 * total_t / max(n, 1):.0f} %")


if __name__ == "__main__":
    main(sys.argv[1:])
