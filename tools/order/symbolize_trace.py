#!/usr/bin/env python3
"""symbolize_trace.py LIBRARY TRACE OUT

Turns the offsets function_trace.c recorded (one run after another in TRACE) into the
linker's symbol ordering file OUT: the functions in the order they first ran, each under
every name at its address (a constructor's complete and base object names, say)."""

import subprocess
import sys


def names_by_address(library):
    listing = subprocess.run(["nm", "--defined-only", "--no-demangle", library],
                             check=True, capture_output=True, text=True).stdout
    names = {}
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1] in "tTwW":
            names.setdefault(int(fields[0], 16), []).append(fields[2])
    return names


def main():
    library, trace, out = sys.argv[1:4]
    names = names_by_address(library)
    ordered, seen, unknown = [], set(), 0
    with open(trace) as lines:
        for line in lines:
            offset = int(line, 16)
            if offset in seen:
                continue
            seen.add(offset)
            if offset not in names:
                unknown += 1
                continue
            ordered.extend(names[offset])
    with open(out, "w") as order:
        order.write("# The runner library's functions in the order a traced client first ran them:\n"
                    "# tools/order/record_hot_functions.sh writes this file; the release link puts\n"
                    "# them first, together, so the pages a running client touches are few.\n")
        order.writelines(name + "\n" for name in ordered)
    print(f"{len(seen)} functions ran, {len(ordered)} names written, {unknown} offsets without a symbol")


if __name__ == "__main__":
    main()
