#!/usr/bin/env python3
"""Counts the members a class declares, from clang's syntax tree of its header: functions
(each overload and template once; what Q_OBJECT adds left out), fields (and how many are bool),
static data members and nested types, split by access.

  class_members.py HEADER CLASS [--root ROOT] [--build DIR]

HEADER is a path under ROOT (default: this checkout), e.g. app/auth/auth_gate.h. The compile
flags come from DIR/compile_commands.json (default: build/tests of this checkout), so ROOT can
be an older tree unpacked elsewhere."""
import argparse
import collections
import json
import os
import re
import shlex
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
checkout = os.path.abspath(os.path.join(here, '..', '..'))
qt_added = {'metaObject', 'qt_metacast', 'qt_metacall', 'tr', 'staticMetaObject', 'qt_static_metacall'}
functions = ('CXXMethodDecl', 'CXXConstructorDecl', 'CXXDestructorDecl', 'CXXConversionDecl', 'FunctionTemplateDecl')
types = ('CXXRecordDecl', 'EnumDecl', 'TypeAliasDecl', 'TypedefDecl', 'ClassTemplateDecl')


def flags_of(build, root):
    with open(os.path.join(build, 'compile_commands.json'), encoding='utf-8') as f:
        entries = json.load(f)
    entry = next(e for e in entries if '/app/' in e['file'] and 'app_logic.dir' in e.get('command', ''))
    words = shlex.split(entry['command'])
    keep, skip = [], False
    for word in words[1:]:
        if skip:
            skip = False
            continue
        if word in ('-o', '-c'):
            skip = True
            continue
        if word.startswith(('-D', '-I', '-std', '-isystem')) or (keep and keep[-1] == '-isystem'):
            keep.append(word)
    # the checkout's own include root is the one that ends in app/..; generated headers stay
    return [f'-I{root}' if re.match(r'^-I.*/app/\.\.$', w) else w for w in keep], words[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('header')
    parser.add_argument('cls')
    parser.add_argument('--root', default=checkout)
    parser.add_argument('--build', default=os.path.join(checkout, 'build', 'tests'))
    parser.add_argument('--names', action='store_true')
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    flags, compiler = flags_of(args.build, root)
    command = [compiler, '-fsyntax-only', *flags, '-Xclang', '-ast-dump', '-Xclang', f'-ast-dump-filter={args.cls}',
               '-x', 'c++', '-']
    out = subprocess.run(command, input=f'#include "{args.header}"\n', capture_output=True, text=True, cwd=root)
    if out.returncode:
        print(out.stderr, file=sys.stderr)
        return 1
    lines = out.stdout.split('\n')
    head = re.compile(rf'^CXXRecordDecl .* (class|struct) {re.escape(args.cls)} definition')
    start = next((i for i, line in enumerate(lines) if head.match(line)), None)
    if start is None:
        print(f'{args.cls}: no definition in {args.header}', file=sys.stderr)
        return 1
    counts = collections.Counter()
    names = collections.defaultdict(list)
    access = 'private'
    for line in lines[start + 1:]:
        m = re.match(r'^[|`]-(\w+) ', line)
        if not m:
            if not line.startswith(('| ', '  ')):
                break
            continue
        kind = m.group(1)
        if kind == 'AccessSpecDecl':
            access = line.split()[-1]
            continue
        if ' implicit ' in line:
            continue
        if kind in functions:
            name = line.split()[-1] if kind == 'FunctionTemplateDecl' else re.search(r"(\S+) '", line).group(1)
            what = 'functions'
        elif kind == 'FieldDecl':
            name = re.search(r"(\w+) '", line).group(1)
            what = 'fields'
            if re.search(r" 'bool'", line):
                counts[('bool fields', access)] += 1
        elif kind == 'VarDecl':
            name = re.search(r"(\w+) '", line).group(1)
            what = 'static data members'
        elif kind in types:
            name = line.split()[-1]
            if name in ('QPrivateSignal', args.cls) or 'QPrivateSignal' in line:
                continue
            what = 'nested types'
        else:
            continue
        if name in qt_added:
            continue
        counts[(what, access)] += 1
        names[what].append(name)
    total = collections.Counter()
    for (what, _), n in counts.items():
        total[what] += n
    print(f'{args.cls} ({args.header} in {root}): ' + ', '.join(
        f'{total[w]} {w}' for w in ('functions', 'fields', 'bool fields', 'static data members', 'nested types')))
    print('  by access: ' + ', '.join(f'{w} {a} {n}' for (w, a), n in sorted(counts.items())))
    if args.names:
        for what, listed in names.items():
            print(f'  {what}: {" ".join(listed)}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
