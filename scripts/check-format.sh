#!/usr/bin/env bash
# Fails, naming each file, when a C++ file of the tree is not as the root .clang-format
# lays it out. Checks the files git knows of plus new ones it does not ignore.
set -euo pipefail
cd "$(dirname "$0")/.."
formatter="${CLANG_FORMAT:-clang-format}"
command -v "$formatter" >/dev/null || { echo "check-format: $formatter not found (scripts/debian-packages.txt lists it)" >&2; exit 1; }

files=()
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  while IFS= read -r -d '' file; do
    [ -f "$file" ] && files+=("$file")
  done < <(git ls-files -z --cached --others --exclude-standard -- '*.cpp' '*.h')
else
  while IFS= read -r -d '' file; do files+=("$file"); done \
    < <(find app runner tests devcore devservice bench tools \( -name '*.cpp' -o -name '*.h' \) -print0)
fi
[ ${#files[@]} -gt 0 ] || { echo "check-format: no C++ files found" >&2; exit 1; }

# One run over every file; clang-format names each offending file in its warnings.
report=$("$formatter" --dry-run -Werror "${files[@]}" 2>&1) && status=0 || status=$?
if [ "$status" -ne 0 ]; then
  echo "Not formatted (run clang-format -i on them):" >&2
  printf '%s\n' "$report" | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*clang-format-violations.*/  \1/p' | sort -u >&2
  printf '%s\n' "$report" | grep -v 'clang-format-violations' | grep -E '^[^ ].*error' >&2 || true
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
