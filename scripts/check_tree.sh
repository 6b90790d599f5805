#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# scripts/check_tree.sh [SOURCE_FOLDER]
# Checks what must hold of every source file of the tree: the licence line
# near its top, and the C and C++ sources formatted as .clang-format has it.
# Exits 77 (a skipped test) where clang-format is not installed.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard)
else
  mapfile -t files < <(find . -path ./build -prune -o -type f -print | sed 's|^\./||')
fi

failed=0
licensed=()
formatted=()
for file in "${files[@]}"; do
  [[ -f "$file" ]] || continue
  case "$file" in
    tests/fuzz/corpus/*) continue ;;
    # A template that faust fills in: its markers are not C++.
    bench/faust/architecture.cpp) licensed+=("$file") ;;
    *.cpp | *.h | *.c) licensed+=("$file") formatted+=("$file") ;;
    *.sh | *.cmake | *.dsp | *.map | *.ttl.in | *.h.in | CMakeLists.txt | .ci/run | test | demo/run | *.py) licensed+=("$file") ;;
  esac
done

for file in "${licensed[@]}"; do
  if ! head -n 3 "$file" | grep -q 'SPDX-License-Identifier: GPL-3.0-or-later'; then
    echo "$file: no 'SPDX-License-Identifier: GPL-3.0-or-later' line at its top" >&2
    failed=1
  fi
done

if ! command -v clang-format >/dev/null; then
  echo "clang-format is not installed: the formatting is not checked" >&2
  [[ $failed -eq 0 ]] && exit 77
  exit 1
fi
if ! clang-format --dry-run -Werror "${formatted[@]}"; then
  echo "run: clang-format -i FILE... (the files above)" >&2
  failed=1
fi
exit $failed
