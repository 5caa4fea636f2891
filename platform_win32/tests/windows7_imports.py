#!/usr/bin/env python3
"""Fails, naming each one, when an executable imports a function that Windows 7 lacks.

A function imported by name must exist when the loader maps the program: one that Windows 7
does not have keeps the program from starting there at all, with no chance of a fallback.
The functions and libraries that Windows 7 lacks are kept in windows7_missing.txt beside
this script ("<library> <function>", or "<library> *" for a library Windows 7 does not have).

  windows7_imports.py OBJDUMP MISSING_LIST [--expect FUNCTION] FILE...

With --expect the run passes only when FUNCTION is among the imports found (the probe that
shows the check sees an added import)."""
import subprocess
import sys


def read_missing(path):
    missing = {}
    with open(path, encoding='utf-8') as f:
        for line in f:
            line = line.split('#', 1)[0].split()
            if len(line) != 2:
                continue
            missing.setdefault(line[0].lower(), set()).add(line[1])
    return missing


def imports_of(objdump, path):
    """(library, function) for each import by name, from `objdump -p`."""
    out = subprocess.run([objdump, '-p', path], check=True, capture_output=True, text=True).stdout
    found = []
    library = None
    in_table = False
    for line in out.splitlines():
        stripped = line.strip()
        if stripped.startswith('DLL Name:'):
            library = stripped.split(':', 1)[1].strip().lower()
            in_table = False
        elif stripped.startswith('vma:') and 'Hint/Ord' in stripped:
            in_table = library is not None
        elif in_table:
            parts = stripped.split()
            # "<vma> <hint> <name>"; an import by ordinal carries no name.
            if len(parts) >= 3 and parts[1].isdigit():
                found.append((library, parts[2]))
            elif not stripped:
                in_table = False
    return found


def main(argv):
    args = argv[1:]
    expect = None
    if '--expect' in args:
        at = args.index('--expect')
        expect = args[at + 1]
        del args[at:at + 2]
    if len(args) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    objdump, missing_path, files = args[0], args[1], args[2:]
    missing = read_missing(missing_path)
    offences = []
    for path in files:
        found = imports_of(objdump, path)
        if not found:
            # An empty list would pass every check: the output was not understood.
            print(f'{path}: no imports read from objdump -p', file=sys.stderr)
            return 1
        for library, function in found:
            names = missing.get(library, set())
            if '*' in names or function in names:
                offences.append((path, library, function))
    if expect is not None:
        if any(function == expect for _, _, function in offences):
            print(f'the check sees the import of {expect}')
            return 0
        print(f'expected an import of {expect} that Windows 7 lacks; found none', file=sys.stderr)
        return 1
    for path, library, function in offences:
        print(f'{path}: imports {library}!{function}, which Windows 7 lacks: look it up at run time')
    if offences:
        return 1
    print(f'{len(files)} files import nothing that Windows 7 lacks')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
