#!/usr/bin/env python3
"""Compares the compiler time two configured build folders spend on the same sources.

Picks every STEP-th C++ source of the tree (the same files for both, in path order), runs
each compile command of both folders one at a time without ccache, alternating which goes
first, and prints the CPU time (user + system) and wall time each compiler spent. Both
folders must have been built once (precompiled headers, moc output).

Usage: tools/ci/compiler_cost.py BUILD_A BUILD_B [STEP]
"""
import json
import os
import pathlib
import shlex
import subprocess
import sys
import tempfile
import time


def commands(build):
    entries = json.loads((pathlib.Path(build) / "compile_commands.json").read_text())
    return {e["file"]: e for e in entries}


def runnable(entry, out_dir, index):
    args = shlex.split(entry["command"])
    if os.path.basename(args[0]) == "ccache":
        args = args[1:]
    for flag, suffix in (("-o", ".o"), ("-MF", ".d")):
        if flag in args:
            args[args.index(flag) + 1] = str(out_dir / f"{index}{suffix}")
    return args, entry["directory"]


def measure(args, cwd):
    start = time.monotonic()
    process = subprocess.Popen(args, cwd=cwd, env=dict(os.environ, CCACHE_DISABLE="1"))
    _, status, usage = os.wait4(process.pid, 0)
    if status != 0:
        sys.exit(f"failed: {' '.join(args)}")
    return usage.ru_utime + usage.ru_stime, time.monotonic() - start


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    builds = sys.argv[1:3]
    step = int(sys.argv[3]) if len(sys.argv) > 3 else 54
    tables = [commands(b) for b in builds]
    # Generated files differ in name between folders; compare the tree's own sources.
    shared = sorted(f for f in tables[0] if f in tables[1] and "/build/" not in f)
    picked = shared[::step]
    totals = [[0.0, 0.0], [0.0, 0.0]]
    with tempfile.TemporaryDirectory() as tmp:
        outs = [pathlib.Path(tmp) / str(i) for i in range(2)]
        for out in outs:
            out.mkdir()
        for n, source in enumerate(picked):
            order = (0, 1) if n % 2 == 0 else (1, 0)
            row = {}
            for i in order:
                cpu, wall = measure(*runnable(tables[i][source], outs[i], n))
                totals[i][0] += cpu
                totals[i][1] += wall
                row[i] = cpu
            print(f"{row[0]:7.2f} {row[1]:7.2f}  {source}", flush=True)
    print(f"{len(picked)} files")
    for build, (cpu, wall) in zip(builds, totals):
        print(f"{build}: {cpu:.1f} s CPU, {wall:.1f} s wall")


if __name__ == "__main__":
    main()
