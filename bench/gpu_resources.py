"""Resource report of the GPU kernels: nvcc's per-kernel registers, spills, stack and static
shared memory for the CUDA builds (compute capability 8.6), with the dynamic shared memory
the bindings request.  Exits non-zero when a kernel spills."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXT = os.path.join(ROOT, "src", "qalixsdk", "layers", "ext")
SOURCES = [os.path.join(EXT, "lif", "lif_ext.cu"), os.path.join(EXT, "hw", "hw_ext.cu"),
           os.path.join(EXT, "hw", "hw_ext_z8.cu")]
ARCH = os.environ.get("QALIX_GPU_CUDA_ARCH", "86")

# Dynamic shared memory requested by the bindings at the largest N they accept.
DYNAMIC_SHARED = {
    "forward_lif_rc90_f32": "N*(N+1)*4 = 32760 B at N=90",
    "backward_lif_rc90_f32": "N*(N+2)*4 = 33120 B at N=90",
}


def demangle(names):
    tool = shutil.which("c++filt")
    if not tool:
        return names
    out = subprocess.run([tool], input="\n".join(names), capture_output=True, text=True).stdout
    return [line.split("(")[0] for line in out.splitlines()]


def report(nvcc, source):
    with tempfile.TemporaryDirectory() as tmp:
        cmd = [nvcc, "-c", source, "-o", os.path.join(tmp, "k.o"), "-std=c++17", "-O3",
               f"--generate-code=arch=compute_{ARCH},code=sm_{ARCH}", "--resource-usage",
               "-DQALIX_GPU_BACKEND_CUDA=1", f"-I{os.path.join(ROOT, 'include')}",
               f"-I{os.path.dirname(source)}"]
        run = subprocess.run(cmd, capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"nvcc failed on {source}:\n{run.stderr}")
    rows, current = [], None
    for line in (run.stdout + run.stderr).splitlines():
        m = re.search(r"Function properties for (\S+)", line)
        if m:
            current = {"kernel": m.group(1)}
            rows.append(current)
            continue
        if current is None:
            continue
        m = re.search(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads", line)
        if m:
            current.update(stack=int(m.group(1)), spill_st=int(m.group(2)), spill_ld=int(m.group(3)))
        m = re.search(r"Used (\d+) registers", line)
        if m:
            current["regs"] = int(m.group(1))
            s = re.search(r"(\d+) bytes smem", line)
            current["smem"] = int(s.group(1)) if s else 0
    for row, name in zip(rows, demangle([r["kernel"] for r in rows])):
        row["kernel"] = name
    return rows


def main():
    nvcc = shutil.which("nvcc")
    if not nvcc:
        print("nvcc not found: no CUDA resource report")
        return 0
    spilled = []
    print(f"CUDA kernels, sm_{ARCH} (nvcc --resource-usage); dynamic shared memory is requested"
          " at launch by the binding and listed where known")
    header = f"{'kernel':34} {'regs':>5} {'spill st':>9} {'spill ld':>9} {'stack':>6} {'smem':>6}  dynamic shared"
    for source in SOURCES:
        if not os.path.exists(source):
            continue
        print(f"\n{os.path.relpath(source, ROOT)}\n{header}")
        for r in sorted(report(nvcc, source), key=lambda r: r["kernel"]):
            print(f"{r['kernel']:34} {r.get('regs', 0):5d} {r.get('spill_st', 0):9d} "
                  f"{r.get('spill_ld', 0):9d} {r.get('stack', 0):6d} {r.get('smem', 0):6d}  "
                  f"{DYNAMIC_SHARED.get(r['kernel'], '-')}")
            if r.get("spill_st", 0) or r.get("spill_ld", 0):
                spilled.append(r["kernel"])
    if spilled:
        print(f"\nkernels that spill: {', '.join(spilled)}")
        return 1
    print("\nno kernel spills")
    return 0


if __name__ == "__main__":
    sys.exit(main())
