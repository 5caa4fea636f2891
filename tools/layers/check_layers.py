#!/usr/bin/env python3
"""Fails, naming each include, when a file of app/ includes a header of a layer above its own
(tools/layers/layers.txt), a logic file includes a screen header, or a file lies in no layer."""
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', '..')
root = os.path.abspath(root)
here = os.path.dirname(os.path.abspath(__file__))


def read_rows(name):
    path = os.path.join(here, name)
    if not os.path.exists(path):
        return []
    with open(path, encoding='utf-8') as f:
        return [line.strip() for line in f if line.strip() and not line.lstrip().startswith('#')]


layers = read_rows('layers.txt')
rank = {row: i for i, row in enumerate(layers)}
include = re.compile(r'^\s*#\s*include\s+"app/([^"]+)"')


def is_screen(rel):
    parts = rel.split('/')
    return parts[0] in ('shell', 'pages') or any(p in ('screens', 'widgets') for p in parts[:-1])


def layer_of(rel):
    best = None
    for row in layers:
        if rel.startswith(row + '/') and (best is None or len(row) > len(best)):
            best = row
    return best


problems = []
# The screen rows sit above every logic row, so that the order alone keeps logic off the screens.
first_screen = next((i for i, row in enumerate(layers) if is_screen(row + '/x')), len(layers))
for row in layers[first_screen:]:
    if not is_screen(row + '/x'):
        problems.append(f'tools/layers/layers.txt: logic row {row} is listed among the screens')

unknown = set()
for dirpath, _, files in os.walk(os.path.join(root, 'app')):
    for name in sorted(files):
        if not name.endswith(('.h', '.cpp', '.inc')):
            continue
        path = os.path.join(dirpath, name)
        rel = os.path.relpath(path, os.path.join(root, 'app')).replace(os.sep, '/')
        own = layer_of(rel)
        if own is None or is_screen(rel) != is_screen(own + '/x'):
            unknown.add(os.path.dirname(rel))
            continue
        with open(path, encoding='utf-8', errors='replace') as f:
            for number, line in enumerate(f, 1):
                m = include.match(line)
                if not m:
                    continue
                target = m.group(1)
                dst = layer_of(target)
                if dst is None or is_screen(target) != is_screen(dst + '/x'):
                    unknown.add(os.path.dirname(target))
                    continue
                if is_screen(target) and not is_screen(rel):
                    why = 'a logic file includes a screen header'
                elif rank[dst] <= rank[own]:
                    continue
                else:
                    why = f'{own} is below {dst}'
                problems.append(f'app/{rel}:{number}: includes app/{target} ({why})')

for folder in sorted(unknown):
    problems.append(f'app/{folder}/ is in no layer of tools/layers/layers.txt')
if problems:
    print('\n'.join(problems), file=sys.stderr)
    print(f'check-layers: {len(problems)} problem(s)', file=sys.stderr)
    sys.exit(1)
print(f'check-layers: {len(layers)} layers, no include against their order')
