#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# bench/lv2_bench.sh [--cpu K] [--rounds N] [--block FRAMES] [--frames N] [BUILD]
# platetank~'s LV2 plug-ins against two plate reverbs in the same host,
# lv2bench, in one run per round: the Faust Dattorro plate of Faust's
# examples (reverb/dattorro.dsp) built as LV2 with faust2lv2 into
# BUILD/bench-lv2 (a peer for this benchmark only, never shipped or
# installed), and mda Ambience (Debian's mda-lv2). Each round is one
# lv2bench run over a private LV2 folder that holds only the three bundles
# (every plug-in of mda's bundle runs, the others' lines are dropped).
# Prints each plug-in's median time per frame over the rounds, and the
# median over the rounds of platetank's time over each peer's in the same
# run. BUILD defaults to build/default; --cpu pins lv2bench to processor K.
set -euo pipefail
source_dir=$(realpath "$(dirname "$0")/..")
cpu=""
rounds=5
block=512
frames=4410000
while [[ $# -gt 0 ]]; do
  case $1 in
    --cpu) cpu=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --block) block=$2; shift 2 ;;
    --frames) frames=$2; shift 2 ;;
    -*) echo "usage: bench/lv2_bench.sh [--cpu K] [--rounds N] [--block FRAMES] [--frames N] [BUILD]" >&2; exit 2 ;;
    *) break ;;
  esac
done
build=$(realpath "${1:-$source_dir/build/default}")
bundle=$build/lib/lv2/msp-plugins.lv2
faust_dsp=/usr/share/faust/examples/reverb/dattorro.dsp
mda_bundle=/usr/lib/lv2/mda.lv2
for need in lv2bench faust2lv2 "$faust_dsp" "$mda_bundle" "$bundle/manifest.ttl"; do
  if [[ ! -e $need ]] && ! command -v "$need" >/dev/null; then
    echo "bench/lv2_bench.sh: $need is missing (scripts/deps.sh --bench installs the peers; the bundle comes with the build)" >&2
    exit 1
  fi
done

work=$build/bench-lv2
peer=$work/peers/dattorro.lv2
if [[ ! -f $peer/dattorro.so || $faust_dsp -nt $peer/dattorro.so ]]; then
  mkdir -p "$work/peers"
  rm -rf "$peer"
  (cd "$work/peers" && cp "$faust_dsp" dattorro.dsp && faust2lv2 dattorro.dsp >/dev/null 2>&1)
fi
path=$work/path
rm -rf "$path"
mkdir -p "$path"
ln -s "$bundle" "$mda_bundle" "$peer" "$path/"

mono=$(sed -n 's/^<\(.*platetank-mono\)>$/\1/p' "$bundle/manifest.ttl")
stereo=$(sed -n 's/^<\(.*platetank-stereo\)>$/\1/p' "$bundle/manifest.ttl")
faust=https://faustlv2.bitbucket.io/dattorro
ambience=http://drobilla.net/plugins/mda/Ambience
names=("platetank~ mono in" "platetank~ stereo in" "Faust dattorro" "mda Ambience")
uris=("$mono" "$stereo" "$faust" "$ambience")

pin=()
[[ -n $cpu ]] && pin=(taskset -c "$cpu")
results=$work/rounds.txt
: >"$results"
for ((round = 1; round <= rounds; ++round)); do
  LV2_PATH=$path "${pin[@]}" lv2bench -f -b "$block" -n "$frames" 2>/dev/null |
    awk -v round="$round" '!/^#/ { print round, $3 / $2 * 1e9, $4 }' >>"$results"
done

median() { LC_ALL=C sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ns_of() { awk -v uri="$1" '$3 == uri { print $2 }' "$results"; }
# The ratio a / b of each round, a and b from the same lv2bench run.
ratios() {
  awk -v a="$1" -v b="$2" '$3 == a { x[$1] = $2 } $3 == b { y[$1] = $2 } END { for (r in x) if (r in y) print x[r] / y[r] }' "$results"
}

echo "lv2bench -b $block -n $frames, $rounds rounds${cpu:+, on processor $cpu}; medians over the rounds"
printf '%-22s %12s\n' "plug-in" "ns per frame"
for k in "${!uris[@]}"; do
  printf '%-22s %12.2f\n' "${names[$k]}" "$(ns_of "${uris[$k]}" | median)"
done
printf '%-22s %16s %16s\n' "ratio per frame" "to Faust" "to mda Ambience"
for k in 0 1; do
  printf '%-22s %16.3f %16.3f\n' "${names[$k]}" "$(ratios "${uris[$k]}" "$faust" | median)" \
    "$(ratios "${uris[$k]}" "$ambience" | median)"
done
