#!/usr/bin/env python3
"""Refuses lambdas with by-copy captures made inside a co_await expression.

g++ 12 destroys such a closure temporary twice when the expression resumes: a captured
QString loses a reference and its buffer is freed while still shared. Bind the callable (or
the awaitable it feeds) to a local first, or capture by reference when the frame outlives it.

Usage: check-coroutine-temporaries.py SOURCE_DIR
"""
import pathlib
import re
import sys

FOLDERS = ("app", "devservice", "devcore", "runner", "tests", "bench")


def blank(text):
    """Comments and string literals replaced by spaces, so that offsets stay."""
    text = re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)
    text = re.sub(r"//[^\n]*", lambda m: " " * len(m.group(0)), text)
    text = re.sub(r'R"(\w*)\((.*?)\)\1"', lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)
    text = re.sub(r'"(\\.|[^"\\\n])*"', lambda m: '"' + " " * (len(m.group(0)) - 2) + '"', text)
    return re.sub(r"'(\\.|[^'\\\n])'", "' '", text)


def expression_end(text, start):
    depth = 0
    i = start
    while i < len(text):
        c = text[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                return i
            depth -= 1
        elif c == ";" and depth == 0:
            return i
        i += 1
    return i


def by_copy(captures):
    for capture in (part.strip() for part in captures.split(",")):
        if capture and capture not in ("this", "*this") and not capture.startswith("&"):
            return True
    return False


LAMBDA = re.compile(r"\[([^\[\]]*)\]\s*(?:\([^()]*(?:\([^()]*\)[^()]*)*\))?\s*(?:mutable\s*)?(?:noexcept\s*)?(?:->\s*[\w:<>,\s*&]+?)?\s*\{")


def closing_brace(text, open_index):
    depth = 0
    for i in range(open_index, len(text)):
        if text[i] == "{":
            depth += 1
        elif text[i] == "}":
            depth -= 1
            if depth == 0:
                return i
    return len(text)


def findings(path):
    source = path.read_text(errors="replace")
    text = blank(source)
    for awaited in re.finditer(r"(?<!operator )\bco_await\b", text):
        end = expression_end(text, awaited.end())
        i = awaited.end()
        while i < end:
            found = LAMBDA.search(text, i, end)
            if not found:
                break
            # An index expression (a[b] {) is not a lambda; a lambda follows an operator or bracket.
            before = text[: found.start()].rstrip()
            if before and (before[-1].isalnum() or before[-1] in "_)]"):
                i = found.end()
                continue
            if by_copy(found.group(1)):
                yield source.count("\n", 0, found.start()) + 1, found.group(1).strip()
            # What the lambda's body does is not part of this expression's temporaries.
            i = closing_brace(text, found.end() - 1) + 1


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    failed = False
    for folder in FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".cpp", ".h") or "build" in path.relative_to(root).parts[:1]:
                continue
            for line, captures in findings(path):
                failed = True
                print(f"{path.relative_to(root)}:{line}: lambda capturing [{captures}] by copy inside a co_await expression")
    if failed:
        print("bind the callable or the awaitable to a local before co_await (g++ 12 destroys the closure twice)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
