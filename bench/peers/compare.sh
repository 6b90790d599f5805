#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# bench/peers/compare.sh [--cpu-seconds S] [--no-cpu] [--plugins FILE] [BUILD]
# platetank's LV2 plug-ins side by side with other reverbs, all measured the
# same way at 48 kHz (docs/lv2.md, "Side by side"): prints markdown tables
# of the decay time per octave band and broadband, the first arrival, the
# wet level over the dry on pink noise, the outputs' L/R correlation and
# mono sum on it, the peak of a snare burst that peaks at -6 dBFS, the CPU
# of jalv running each plug-in under a dummy JACK server, and the time of
# the plug-in's run offline, per frame.
#
# FILE has one plug-in a line, "LABEL|URI|SETTINGS", SETTINGS being
# SYMBOL=VALUE pairs; "preset=URI" among them stands for the preset's values
# (the pairs after it override them); "@mono" and "@stereo" in a URI stand
# for the build's two platetank URIs. Without --plugins the list below.
# Renders go through bench/peers/lv2_render (lv2apply with the options and
# worker features that Dragonfly and ZamVerb need), built into
# BUILD/bench-peers; the measures are bench/peers/analyse.py's, run by
# Debian's python3 with python3-numpy. Needs liblilv-dev, libsndfile1-dev,
# jalv, jackd2, sox and mda-lv2 (its TestTone feeds pink noise to jalv), and the
# peers: dragonfly-reverb-lv2, calf-plugins, zam-plugins.
set -euo pipefail
source_dir=$(realpath "$(dirname "$0")/../..")
cpu_seconds=20
plugins_file=""
while [[ $# -gt 0 ]]; do
  case $1 in
    --cpu-seconds) cpu_seconds=$2; shift 2 ;;
    --no-cpu) cpu_seconds=0; shift ;;
    --plugins) plugins_file=$2; shift 2 ;;
    -*) echo "usage: bench/peers/compare.sh [--cpu-seconds S] [--no-cpu] [--plugins FILE] [BUILD]" >&2; exit 2 ;;
    *) break ;;
  esac
done
build=$(realpath "${1:-$source_dir/build/default}")
python=/usr/bin/python3
analyse=$source_dir/bench/peers/analyse.py
[[ -d $build/lib/lv2 ]] || { echo "compare.sh: $build/lib/lv2: no LV2 bundle; build first" >&2; exit 1; }
"$python" -c 'import numpy' 2>/dev/null || { echo "compare.sh: $python has no numpy (apt-get install python3-numpy)" >&2; exit 1; }

tools=$build/bench-peers
mkdir -p "$tools"
render=$tools/lv2_render
if [[ ! -x $render || $source_dir/bench/peers/lv2_render.cpp -nt $render ]]; then
  # shellcheck disable=SC2046
  g++ -std=c++17 -O2 -Wall -Wextra -Werror $(pkg-config --cflags lilv-0 sndfile) \
    "$source_dir/bench/peers/lv2_render.cpp" -o "$render" $(pkg-config --libs lilv-0 sndfile)
fi

export LV2_PATH="$build/lib/lv2:/usr/local/lib/lv2:/usr/lib/lv2"
mono_uri=$(LV2_PATH=$build/lib/lv2 lv2ls | grep -- '-mono$')
stereo_uri=$(LV2_PATH=$build/lib/lv2 lv2ls | grep -- '-stereo$')

# Each at about 2 s and fully wet, as far as it goes: Calf's decay_time
# 0.68 measures 2.0 s (its 2 measures 6.8 s); ZamVerb has rooms, not
# times, room 4 the longest (1.5 s); mda Ambience's size 1 is its longest.
default_plugins="platetank mono, defaults|@mono|decay=2000
platetank stereo, defaults|@stereo|decay=2000
platetank mono, As designed|@mono|preset=@mono:preset:as-designed decay=2000
platetank stereo, As designed|@stereo|preset=@stereo:preset:as-designed decay=2000
Dragonfly Plate|urn:dragonfly:plate|decay=2 dry_level=0 early_level=100
Calf Reverb|http://calf.sourceforge.net/plugins/Reverb|decay_time=0.68 amount=1 dry=0
ZamVerb|urn:zamaudio:ZamVerb|room=4 wetdry=100
mda Ambience|http://drobilla.net/plugins/mda/Ambience|size=1 mix=1"
plugins=${plugins_file:+$(cat "$plugins_file")}
plugins=${plugins:-$default_plugins}

work=$(mktemp -d)
server=msp-peers-$$
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  exec 3>&- || true
  rm -rf "$work"
}
trap cleanup EXIT
"$python" "$analyse" signals "$work"
# The drum hit of docs/lv2.md's presets, the same each run (-R).
sox -R -n -r 48000 -b 32 -e floating-point "$work/snare.wav" synth 0.2 whitenoise fade l 0 0.2 0.19 gain -n -6 pad 0.1 6

# SETTINGS with presets expanded: SYMBOL=VALUE pairs, the later winning.
expand() {
  local pair
  for pair in $1; do
    if [[ $pair == preset=* ]]; then "$render" --preset "${pair#preset=}" "$2"; else echo "$pair"; fi
  done | awk -F= '{ value[$1] = $2; if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 } }
    END { for (i = 1; i <= n; ++i) printf "%s=%s ", order[i], value[order[i]] }'
}

# jalv's share of one core over cpu_seconds, its inputs fed pink noise.
if ((cpu_seconds > 0)); then
  jackd --no-realtime -n "$server" -d dummy -r 48000 -p 256 >"$work/jackd.log" 2>&1 &
  pids+=($!)
  JACK_DEFAULT_SERVER=$server jack_wait -s "$server" -w -t 10 >/dev/null 2>&1
  export JACK_DEFAULT_SERVER=$server
  # jalv reads commands from its standard input and stops at its end: a
  # pipe held open here, on which nothing comes.
  mkfifo "$work/commands"
  jalv -x -n peers-noise -c mode=0.42 http://drobilla.net/plugins/mda/TestTone <"$work/commands" >"$work/noise.log" 2>&1 &
  pids+=($!)
  exec 3>"$work/commands"
  sleep 2
fi
cpu_percent() {
  local uri=$1 settings=$2 pair args=() pid ports input k=0 before after
  for pair in $settings; do args+=(-c "$pair"); done
  jalv -x -n peers-measured "${args[@]}" "$uri" <"$work/commands" >"$work/jalv.log" 2>&1 &
  pid=$!
  for _ in $(seq 50); do jack_lsp 2>/dev/null | grep -q '^peers-measured:' && break; sleep 0.2; done
  mapfile -t ports < <(jack_lsp -p -t 2>/dev/null | awk '!/^\t/ { name = $0; input = 0; next }
    /properties: input,/ { input = 1; next } /audio/ && input && name ~ /^peers-measured:/ { print name }')
  for input in "${ports[@]}"; do
    jack_connect "peers-noise:$([[ $k == 0 ]] && echo left_out || echo right_out)" "$input" || true
    k=$((k + 1))
  done
  sleep 2
  before=$(cpu_nanoseconds "$pid")
  sleep "$cpu_seconds"
  after=$(cpu_nanoseconds "$pid")
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  awk -v t="$((after - before))" -v s="$cpu_seconds" 'BEGIN { printf "%.2f", t / 1e9 / s * 100 }'
}
# The time on a processor of all of a process's threads, in ns: finer than
# /proc/PID/stat's ticks of 10 ms, which for 0.3 % of a core over 20 s are
# six.
cpu_nanoseconds() {
  cat /proc/"$1"/task/*/schedstat | awk '{ total += $1 } END { printf "%d", total }'
}

rows=$work/rows
: >"$rows"
while IFS='|' read -r label uri settings; do
  [[ -n $label ]] || continue
  uri=${uri//@mono/$mono_uri}
  uri=${uri//@stereo/$stereo_uri}
  settings=${settings//@mono/$mono_uri}
  settings=$(expand "${settings//@stereo/$stereo_uri}" "$uri")
  settings=${settings% }
  controls=()
  for pair in $settings; do controls+=(-c "${pair%%=*}" "${pair#*=}"); done
  folder=$work/$(echo "$label" | tr -c 'A-Za-z0-9\n' _)
  mkdir -p "$folder"
  for input in impulse pink snare; do
    cp "$work/$input.wav" "$folder/$input.wav"
    "$render" -i "$folder/$input.wav" -o "$folder/$input.out.wav" "${controls[@]}" "$uri"
  done
  # The plug-in's own time offline: the least of three runs over the pink
  # noise (the least disturbed by whatever else the machine does).
  run_ns=$(for _ in 1 2 3; do
    "$render" --time -i "$folder/pink.wav" -o "$folder/timed.wav" "${controls[@]}" "$uri" | sed -n 's/^run: \([0-9.]*\) ns per frame$/\1/p'
  done | sort -g | head -n 1)
  measured="$("$python" "$analyse" row "$folder") run_ns=$run_ns"
  cpu="-"
  ((cpu_seconds > 0)) && cpu=$(cpu_percent "$uri" "$settings")
  printf '%s\t%s\t%s\t%s\n' "$label" "\`$uri\` $settings" "$measured" "$cpu" >>"$rows"
  echo "compare.sh: $label measured" >&2
done <<<"$plugins"
"$python" "$analyse" table "$rows"
if ((cpu_seconds > 0)); then
  echo
  echo "For scale: jalv running mda Stereo, a plug-in that does next to nothing, $(cpu_percent http://drobilla.net/plugins/mda/Stereo "") % of a core."
fi
