#!/usr/bin/env bash
# Checks that every tracked C++ source is formatted as .clang-format says;
# lists the files that are not and exits non-zero. Fix with
#   clang-format -i FILE...
set -euo pipefail
cd "$(dirname "$0")/.."

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h')
else
  mapfile -d '' files < <(find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' \) -print0)
fi

if clang-format --dry-run -Werror "${files[@]}" 2>/dev/null; then
  echo "format: ${#files[@]} files ok"
  exit 0
fi
# Which files differ, one line each.
for file in "${files[@]}"; do
  clang-format --dry-run -Werror "$file" >/dev/null 2>&1 || echo "needs formatting: $file" >&2
done
exit 1
