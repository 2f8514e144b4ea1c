"""Runs the ```python blocks of a README in order, in one namespace, in the current folder,
as a fresh interpreter sees them, and prints a JSON summary of what they left behind.

    python readme_runner.py README [SRC]

With SRC, a local Ray runtime of two CPUs is started first, whose workers import the kit
from SRC (a user's installed kit needs no such step: the search starts one itself).
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_readme import readme_blocks  # noqa: E402


def main():
    readme = sys.argv[1]
    import torch

    # one intra-op thread: on a shared machine, thread pools of the machine's width stall
    # the many small tensor operations of step-by-step networks
    torch.set_num_threads(1)
    if len(sys.argv) > 2:
        import ray

        ray.init(num_cpus=2, include_dashboard=False, object_store_memory=80 * 1024 * 1024,
                 log_to_driver=False, runtime_env={"env_vars": {"PYTHONPATH": sys.argv[2]}})
    namespace = {"__name__": "readme"}
    for language, first_line, code in readme_blocks(readme):
        if language == "python":
            # padded so that the code object's line numbers are the README's
            exec(compile("\n" * (first_line - 1) + code, readme, "exec"), namespace)
    results = namespace["results"]
    print(json.dumps({"deployable": namespace["deployable"], "watts": namespace["watts"],
                      "trials": len(results), "errors": [repr(e) for e in results.errors]}))


if __name__ == "__main__":
    main()
