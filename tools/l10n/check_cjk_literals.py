#!/usr/bin/env python3
"""Fails, naming file and line, on a string or character literal with a CJK character in a
source file of app/ outside app/shell/l10n/: every text the user reads comes from the
localization table (app/shell/l10n/texts.json).

A literal that a peer or a stored file relies on (the service's wording that an answer is
matched against, a stored format) stays as it is; it is let through only when its line, or
the comment line right above it, says why after "cjk-ok:".

Usage: check_cjk_literals.py [ROOT]
"""
import os
import re
import sys

root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', '..'))

CJK = re.compile('[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff]')
EXEMPT = re.compile(r'cjk-ok:\s*\S')
TABLE_FOLDER = 'app/shell/l10n/'


def literals(text):
    """(line number, literal text) of each string or character literal; comments are skipped."""
    i, line, n = 0, 1, len(text)
    while i < n:
        c = text[i]
        if c == '\n':
            line += 1
            i += 1
        elif text.startswith('//', i):
            while i < n and text[i] != '\n':
                i += 1
        elif text.startswith('/*', i):
            end = text.find('*/', i + 2)
            end = n if end < 0 else end + 2
            line += text.count('\n', i, end)
            i = end
        elif c == 'R' and text.startswith('"', i + 1) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')
                                                         or text[i - 1] in 'uUL8'):
            open_paren = text.find('(', i + 2)
            delimiter = text[i + 2:open_paren]
            end = text.find(')' + delimiter + '"', open_paren)
            end = n if end < 0 else end + len(delimiter) + 2
            yield line, text[i:end]
            line += text.count('\n', i, end)
            i = end
        elif c in '"\'':
            if c == "'" and i > 0 and text[i - 1].isalnum():
                i += 1  # a digit separator (1'000)
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            yield line, text[i:j + 1]
            i = j + 1
        else:
            i += 1


def main():
    problems = []
    for dirpath, _, files in os.walk(os.path.join(root, 'app')):
        for name in sorted(files):
            if not name.endswith(('.h', '.cpp', '.inc')):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root).replace(os.sep, '/')
            if rel.startswith(TABLE_FOLDER):
                continue
            with open(path, encoding='utf-8', errors='replace') as f:
                text = f.read()
            lines = text.split('\n')
            for number, literal in literals(text):
                if not CJK.search(literal):
                    continue
                own = lines[number - 1]
                above = lines[number - 2].strip() if number >= 2 else ''
                if EXEMPT.search(own) or (above.startswith('//') and EXEMPT.search(above)):
                    continue
                problems.append('%s:%d: a CJK literal outside the text table: %s' % (rel, number, literal[:60]))
    for p in problems:
        print(p)
    if problems:
        print('%d problem(s); put the text in app/shell/l10n/texts.json' % len(problems))
        return 1
    print('no CJK literal outside %s' % TABLE_FOLDER)
    return 0


if __name__ == '__main__':
    sys.exit(main())
