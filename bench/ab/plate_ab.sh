#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# bench/ab/plate_ab.sh [--cpu K] [--turns N] BASE_REVISION
# The plate tank of git revision BASE_REVISION against the working tree's,
# both in one process taking turns (bench/ab/plate_ab.cpp): a change to the
# tank measured to a percent or so on a machine shared with other work,
# where two separate benchmark runs drift apart by more than that.
#
# The revision's tree is built (its tank library only) in build/ab/base,
# the working tree's in build/default. objcopy gives every symbol of the
# two libraries a prefix of its own, B_ and N_, so that both link into one
# program. Where a function lies in the program moves its time by a percent
# either way, so the program is linked twice, base first and new first, and
# the ratio printed is the geometric mean of the two programs' medians.
# Vector lengths 64, 512 and 4096; --cpu pins to processor K (default 0).
set -euo pipefail
source_dir=$(realpath "$(dirname "$0")/../..")
cpu=0
turns=300
while [[ $# -gt 0 ]]; do
  case $1 in
    --cpu) cpu=$2; shift 2 ;;
    --turns) turns=$2; shift 2 ;;
    -*) echo "usage: bench/ab/plate_ab.sh [--cpu K] [--turns N] BASE_REVISION" >&2; exit 2 ;;
    *) break ;;
  esac
done
if [[ $# -ne 1 ]]; then
  echo "usage: bench/ab/plate_ab.sh [--cpu K] [--turns N] BASE_REVISION" >&2
  exit 2
fi
revision=$(git -C "$source_dir" rev-parse --verify --quiet "$1^{commit}") || {
  echo "plate_ab: $1: not a revision of $source_dir" >&2
  exit 2
}

work=$source_dir/build/ab
rm -rf "$work/base/src"
mkdir -p "$work/base/src"
git -C "$source_dir" archive "$revision" | tar -x -C "$work/base/src"
cmake -S "$work/base/src" -B "$work/base/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$work/base/build" --target msp_reverb -j"$(nproc)" >/dev/null
cmake --preset default -S "$source_dir" >/dev/null
cmake --build "$source_dir/build/default" --target msp_reverb -j"$(nproc)" >/dev/null

prefixed() {  # ARCHIVE PREFIX OUTPUT
  nm --defined-only "$1" | awk -v p="$2" 'NF == 3 { print $3 " " p "_" $3 }' | sort -u >"$3.symbols"
  objcopy --redefine-syms="$3.symbols" "$1" "$3"
}
prefixed "$work/base/build/lib/libmsp_reverb.a" B "$work/base.a"
prefixed "$source_dir/build/default/lib/libmsp_reverb.a" N "$work/new.a"
compile=(g++ -std=c++17 -O2 -ffp-contract=off -Wall -Wextra -Werror -I"$source_dir" "$source_dir/bench/ab/plate_ab.cpp")
"${compile[@]}" "$work/base.a" "$work/new.a" -lm -o "$work/plate_ab_base_first"
"${compile[@]}" "$work/new.a" "$work/base.a" -lm -o "$work/plate_ab_new_first"

echo "base $(git -C "$source_dir" rev-parse --short "$revision"), new: the working tree; processor $cpu, $turns turns"
for n in 64 512 4096; do
  ratios=()
  for program in plate_ab_base_first plate_ab_new_first; do
    line=$(taskset -c "$cpu" "$work/$program" "$n" "$turns")
    echo "  $program: $line"
    ratios+=("$(sed -n 's/.*new\/base \([0-9.]*\);.*/\1/p' <<<"$line")")
  done
  awk -v n="$n" -v a="${ratios[0]}" -v b="${ratios[1]}" \
    'BEGIN { printf "n=%d: new/base %.4f\n", n, sqrt(a * b) }'
done
