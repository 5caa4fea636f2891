#!/usr/bin/env python3
"""CPU seconds per object, for weighing the levers of the build's cost.

Compiles a sample of the build's objects again, without ccache and with the output thrown
away, once per variant, and prints the user+system CPU seconds of each compile (not wall
time: on a shared machine wall time measures the neighbours). Variants:

  as-is     the command of compile_commands.json
  g0        -g1/-g/-g2/-g3 replaced by -g0
  no-pch    the precompiled header's -include dropped (what a file costs without it)
  unity:N   the sample's files of one target in batches of N, each batch one translation unit
            of #include lines, compiled with the first file's command

    tools/ci/object_cost.py build/tests --match 'app/(connection|core)/' --count 12 as-is g0 unity:4
"""

import argparse
import json
import os
import re
import resource
import shlex
import subprocess
import sys
import tempfile


def cpu_seconds(argv, cwd):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    result = subprocess.run(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    seconds = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return seconds, result.returncode, result.stderr


def plain_command(entry, out_dir):
    argv = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    while argv and os.path.basename(argv[0]) == "ccache":
        argv = argv[1:]
    cleaned = []
    skip = False
    for i, arg in enumerate(argv):
        if skip:
            skip = False
            continue
        if arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            if arg == "-o":
                cleaned += ["-o", os.path.join(out_dir, "object.o")]
            continue
        if arg in ("-MD", "-MMD"):
            continue
        cleaned.append(arg)
    return cleaned


def variant_command(argv, variant):
    if variant == "as-is":
        return argv
    if variant == "g0":
        return [("-g0" if re.fullmatch(r"-g[0-3]?", a) else a) for a in argv]
    if variant == "no-pch":
        out = []
        skip = False
        for i, a in enumerate(argv):
            if skip:
                skip = False
                continue
            if a == "-include" and i + 1 < len(argv) and "cmake_pch" in argv[i + 1]:
                skip = True
                continue
            if a in ("-Winvalid-pch",):
                continue
            out.append(a)
        return out
    raise SystemExit(f"unknown variant {variant}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir")
    parser.add_argument("variants", nargs="+")
    parser.add_argument("--match", default=".", help="regular expression on the source path")
    parser.add_argument("--count", type=int, default=10, help="how many matching files, spread evenly")
    args = parser.parse_args()

    entries = json.load(open(os.path.join(args.build_dir, "compile_commands.json")))
    entries = [e for e in entries if re.search(args.match, e["file"]) and e["file"].endswith(".cpp") and "_autogen" not in e["file"]]
    entries.sort(key=lambda e: e["file"])
    if not entries:
        raise SystemExit("no file matches")
    step = max(1, len(entries) // args.count)
    sample = entries[::step][: args.count]

    with tempfile.TemporaryDirectory() as out_dir:
        env_note = "CCACHE_DISABLE=1"
        os.environ["CCACHE_DISABLE"] = "1"
        print(f"# {len(sample)} files of {len(entries)} matching, {env_note}; CPU s (user+sys)")
        for variant in args.variants:
            total = 0.0
            if variant.startswith("unity:"):
                batch = int(variant.split(":", 1)[1])
                failures = 0
                for i in range(0, len(sample), batch):
                    group = sample[i : i + batch]
                    unit = os.path.join(out_dir, f"unity_{i}.cpp")
                    with open(unit, "w") as f:
                        for e in group:
                            f.write(f'#include "{e["file"]}"\n')
                    argv = plain_command(group[0], out_dir)
                    argv[argv.index(group[0]["file"]) if group[0]["file"] in argv else -1] = unit
                    seconds, rc, err = cpu_seconds(argv, group[0]["directory"])
                    total += seconds
                    if rc != 0:
                        failures += 1
                        first = next((l for l in err.splitlines() if "error" in l), err[:200])
                        print(f"  {variant} batch {i // batch} failed: {first}", file=sys.stderr)
                print(f"{variant:10} total {total:8.1f}  per file {total / len(sample):6.2f}  failed batches {failures}")
                continue
            for e in sample:
                argv = variant_command(plain_command(e, out_dir), variant)
                seconds, rc, err = cpu_seconds(argv, e["directory"])
                total += seconds
                status = "" if rc == 0 else "  FAILED"
                print(f"  {variant:10} {seconds:6.2f}  {os.path.relpath(e['file'])}{status}")
            print(f"{variant:10} total {total:8.1f}  per file {total / len(sample):6.2f}")


if __name__ == "__main__":
    main()
