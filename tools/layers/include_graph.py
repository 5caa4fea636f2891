#!/usr/bin/env python3
"""Counts the includes between the folders of app/: how many cross a folder, how many point up
the layer order (tools/layers/layers.txt), and how large the largest include cycle between
folders is. Three grains: the top folders under app/; the same with each folder's screens apart
from its logic (auth and auth[screens]); and the rows of the layer table.

  include_graph.py [ROOT] [--order FILE] [--renames FILE] [--edges]

ROOT is a checkout (default: this one). For an older tree whose folders the table no longer
names, --renames takes `git diff -M --name-status OLD NEW -- app`: a file whose folder is a row
keeps its place, one in a folder the table does not name is placed where it lives now.
--edges prints the folder-to-folder edge table with the include counts."""
import argparse
import collections
import os
import re
import sys

here = os.path.dirname(os.path.abspath(__file__))
include = re.compile(r'^\s*#\s*include\s+"app/([^"]+)"')


def read_rows(path):
    with open(path, encoding='utf-8') as f:
        return [line.strip() for line in f if line.strip() and not line.lstrip().startswith('#')]


def read_renames(path):
    moved = {}
    if not path:
        return moved
    with open(path, encoding='utf-8') as f:
        for line in f:
            fields = line.rstrip('\n').split('\t')
            if fields[0].startswith('R') and len(fields) == 3:
                old, new = (p[len('app/'):] if p.startswith('app/') else p for p in fields[1:])
                moved[old] = new
    return moved


def is_screen(rel):
    parts = rel.split('/')
    return parts[0] in ('shell', 'pages') or any(p in ('screens', 'widgets', 'views') for p in parts[:-1])


def scan(root):
    """(file, target) for every include of an app/ header by a file of app/."""
    app = os.path.join(root, 'app')
    edges = []
    for dirpath, _, files in os.walk(app):
        for name in sorted(files):
            if not name.endswith(('.h', '.cpp', '.inc')):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, app).replace(os.sep, '/')
            with open(path, encoding='utf-8', errors='replace') as f:
                for line in f:
                    m = include.match(line)
                    if m:
                        edges.append((rel, m.group(1)))
    return edges


def components(nodes, edges):
    """Strongly connected components (Tarjan, iterative)."""
    succ = collections.defaultdict(set)
    for a, b in edges:
        succ[a].add(b)
    index, low, on, stack, out = {}, {}, set(), [], []
    counter = [0]
    for start in sorted(nodes):
        if start in index:
            continue
        work = [(start, iter(sorted(succ[start])))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on.add(start)
        while work:
            v, it = work[-1]
            advanced = False
            for w in it:
                if w not in index:
                    index[w] = low[w] = counter[0]
                    counter[0] += 1
                    stack.append(w)
                    on.add(w)
                    work.append((w, iter(sorted(succ[w]))))
                    advanced = True
                    break
                if w in on:
                    low[v] = min(low[v], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[v])
            if low[v] == index[v]:
                comp = []
                while True:
                    w = stack.pop()
                    on.discard(w)
                    comp.append(w)
                    if w == v:
                        break
                out.append(sorted(comp))
    return out


def fewest_upward(comp, weight, limit=22):
    """The fewest includes that point up under the best order of one component: exact over
    the subsets (a folder at a time on top of the ones below it) for up to limit folders,
    else None."""
    n = len(comp)
    if n > limit:
        return None
    pos = {v: i for i, v in enumerate(comp)}
    w = [[0] * n for _ in range(n)]
    for (a, b), c in weight.items():
        if a in pos and b in pos and a != b:
            w[pos[a]][pos[b]] += c
    # cost[i] split by bytes of the mask below i: the includes from the folders below into i
    chunks = (n + 7) // 8
    tables = []
    for i in range(n):
        per = []
        for k in range(chunks):
            t = [0] * 256
            for m in range(256):
                t[m] = sum(w[8 * k + j][i] for j in range(8) if m >> j & 1 and 8 * k + j < n)
            per.append(t)
        tables.append(per)
    best = [0] * (1 << n)
    for mask in range(1, 1 << n):
        value = None
        m = mask
        while m:
            bit = m & -m
            m ^= bit
            below = mask ^ bit
            cost = best[below]
            for k, t in enumerate(tables[bit.bit_length() - 1]):
                cost += t[below >> (8 * k) & 255]
            if value is None or cost < value:
                value = cost
        best[mask] = value
    return best[-1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('root', nargs='?', default=os.path.join(here, '..', '..'))
    parser.add_argument('--order', default=os.path.join(here, 'layers.txt'))
    parser.add_argument('--renames')
    parser.add_argument('--edges', action='store_true')
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    rows = read_rows(args.order)
    rank = {row: i for i, row in enumerate(rows)}
    moved = read_renames(args.renames)

    def row_of(rel):
        best = None
        for row in rows:
            if rel.startswith(row + '/') and (best is None or len(row) > len(best)):
                best = row
        return best

    def place(rel):
        """The row today's table gives the file: by its own path where a row names its folder
        (its includes then count as they would if it had stayed), else by where it moved."""
        row = row_of(rel)
        if row is not None and os.path.dirname(rel) == row:
            return row
        if rel in moved:
            return row_of(moved[rel])
        return row

    includes = scan(root)
    top = collections.Counter()
    split = collections.Counter()
    by_row = collections.Counter()
    upward = 0
    unplaced = set()
    for src, dst in includes:
        a, b = src.split('/')[0], dst.split('/')[0]
        if a != b:
            top[(a, b)] += 1
        a += '[screens]' if is_screen(src) and a not in ('shell', 'pages') else ''
        b += '[screens]' if is_screen(dst) and b not in ('shell', 'pages') else ''
        if a != b:
            split[(a, b)] += 1
        ra, rb = place(src), place(dst)
        for rel, r in ((src, ra), (dst, rb)):
            if r is None:
                unplaced.add(rel.split('/')[0])
        if ra is None or rb is None:
            continue
        if ra != rb:
            by_row[(ra, rb)] += 1
            if rank[rb] > rank[ra]:
                upward += 1

    print(f'tree: {root}')
    print(f'includes of app/ headers: {len(includes)}')
    for name, weight in (('top folders', top), ('logic and screens apart', split), ('layer rows', by_row)):
        nodes = {v for e in weight for v in e}
        comps = [c for c in components(nodes, weight.keys()) if len(c) > 1]
        largest = max(comps, key=len) if comps else []
        least = sum(fewest_upward(c, weight) or 0 for c in comps)
        exact = all(len(c) <= 22 for c in comps)
        print(f'{name}: {len(nodes)} folders, {sum(weight.values())} cross-folder includes, '
              f'{len(weight)} edges')
        print(f'  largest cycle: {len(largest)} folders' + (f' ({", ".join(largest)})' if largest else ''))
        print(f'  other cycles: {[len(c) for c in comps if c is not largest]}')
        print(f'  fewest upward under any order: {least}' + ('' if exact else ' (cycles over 22 folders left out)'))
    print(f'upward against the order of {os.path.relpath(args.order, root)}: {upward}')
    if unplaced:
        print(f'in no row of the order (left out of the row figures): {", ".join(sorted(unplaced))}')
    if args.edges:
        for (a, b), c in sorted(by_row.items()):
            mark = '  UP' if rank[b] > rank[a] else ''
            print(f'{c:5d}  {a} -> {b}{mark}')


if __name__ == '__main__':
    sys.exit(main())
