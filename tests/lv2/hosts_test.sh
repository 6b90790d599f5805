#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# tests/lv2/hosts_test.sh LV2_DIR MONO_URI STEREO_URI DEFAULT_DECAY_MS
# The bundle in LV2_DIR as LV2 hosts written elsewhere see it: sord_validate
# against the installed LV2 schemas (no error, no warning), lv2ls and
# lv2info (both plug-ins, every port with its range, the latency port, the
# maker, the presets), lv2bench, and jalv running each plug-in for three
# seconds under a JACK server of the dummy driver that the test starts (and
# stops), with a decay out of range sent on its console on the way (held
# to the range and logged). DEFAULT_DECAY_MS is the class's default decay
# time, the decay control's default. Exit code 77 (skipped) where a tool is
# missing.
set -euo pipefail
lv2_dir=$(realpath "$1")
mono=$2
stereo=$3
default_decay=$4
bundle=$lv2_dir/msp-plugins.lv2
export LV2_PATH=$lv2_dir
scratch=$(mktemp -d)
jackd_pid=""
cleanup() {
  if [[ -n $jackd_pid ]]; then kill "$jackd_pid" 2>/dev/null || true; wait "$jackd_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

for tool in sord_validate lv2ls lv2info lv2bench jalv jackd jack_wait jack_lsp; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed" >&2
    exit 77
  fi
done

# The schemas: the Turtle files of Debian's lv2-dev, or every bundle of the
# system's LV2 folder but ours.
mapfile -t schemas < <(dpkg -L lv2-dev 2>/dev/null | grep '\.ttl$' || true)
if [[ ${#schemas[@]} -eq 0 ]]; then mapfile -t schemas < <(find /usr/lib/lv2 -name '*.ttl'); fi
report=$(sord_validate "${schemas[@]}" "$bundle"/*.ttl 2>&1) || fail "sord_validate exited with an error:"$'\n'"$report"
problems=$(grep -iE 'error|warn' <<<"$report" | grep -vE '^Found 0 errors among [0-9]+ files' || true)
[[ -z $problems ]] || fail "sord_validate:"$'\n'"$problems"
grep -qE '^Found 0 errors among [0-9]+ files' <<<"$report" || fail "sord_validate says:"$'\n'"$report"

listed=$(lv2ls)
for uri in "$mono" "$stereo"; do
  grep -qxF "$uri" <<<"$listed" || fail "lv2ls does not list $uri:"$'\n'"$listed"
done

# lv2info: the symbols of the ports in order, the controls' ranges, the
# latency port, the maker and the presets.
range() { printf 'Minimum: %s.000000 Maximum: %s.000000 ' "$1" "$2"; [[ $# -lt 3 ]] || printf 'Default: %s.000000 ' "$3"; }
controls="$(range 350 60000 "$default_decay")$(range 0 100 100)$(range -60 12 0)$(range 0 500 0)$(range 0 1 0)"
controls+="$(range 0 300 180)$(range 0 1 1)$(range 20 1000 20)$(range 1000 20000 20000)$(range 0 1 1)"
latency=$(range 0 4217)
check_info() {
  local uri=$1 wanted=$2 wanted_ranges=$3 info symbols
  info=$(timeout 30 lv2info "$uri" 2>&1) || { fail "lv2info $uri failed"; return; }
  symbols=$(sed -n 's/^[[:space:]]*Symbol:[[:space:]]*//p' <<<"$info" | tr '\n' ' ')
  [[ $symbols == "$wanted" ]] || fail "lv2info $uri gives the ports '$symbols', not '$wanted'"
  local last=$(($(wc -w <<<"$wanted") - 1))
  grep -q "Has latency:[[:space:]]*yes, reported by port $last\$" <<<"$info" || fail "lv2info $uri: no latency port $last"
  grep -q 'lv2core#hardRTCapable' <<<"$info" || fail "lv2info $uri: not hardRTCapable"
  grep -qE '^[[:space:]]*Author:[[:space:]]*msp-plugins$' <<<"$info" || fail "lv2info $uri: the maker is not msp-plugins"
  local ranges presets
  ranges=$(grep -E '^[[:space:]]*(Minimum|Maximum|Default):' <<<"$info" | awk '{ printf "%s %s ", $1, $2 }')
  [[ $ranges == "$wanted_ranges" ]] || fail "lv2info $uri: the controls' ranges are '$ranges', not '$wanted_ranges'"
  grep -q 'port-props#logarithmic' <<<"$info" || fail "lv2info $uri: the decay has no logarithmic scale"
  presets=$(sed -n '/^[[:space:]]*Presets:/,/^[[:space:]]*$/p' <<<"$info" | sed -n 's/^[[:space:]]\{2,\}\([A-Z].*\)$/\1/p' | sort | tr '\n' '|')
  [[ $presets == "As designed|Drum plate|Long ambience|Vocal plate|" ]] || fail "lv2info $uri: the presets are '$presets'"
}
check_info "$mono" "in out_left out_right decay mix gain predelay before_arrival width mono_safe low_cut high_cut auto_level latency " \
  "$controls$latency"
check_info "$stereo" "in_left in_right out_left out_right decay mix gain predelay before_arrival width mono_safe low_cut high_cut auto_level true_stereo latency " \
  "$controls$(range 0 1 1)$latency"

for uri in "$mono" "$stereo"; do
  got=$(timeout 60 lv2bench -n 44100 "$uri" 2>&1) || fail "lv2bench $uri failed:"$'\n'"$got"
  grep -qE "^[0-9.e+-]+ $uri\$" <<<"$got" || fail "lv2bench $uri printed:"$'\n'"$got"
done

# A JACK server of our own (its own name) on the dummy driver: no audio
# hardware, no real-time scheduling, so it runs as any user and in CI.
server=msp-lv2-test-$$
timeout 60 jackd --no-realtime -n "$server" -d dummy -r 48000 -p 256 >"$scratch/jackd.log" 2>&1 &
jackd_pid=$!
JACK_DEFAULT_SERVER=$server timeout 15 jack_wait -s "$server" -w -t 10 >/dev/null 2>&1 ||
  { fail "jackd with the dummy driver did not start:"$'\n'"$(cat "$scratch/jackd.log")"; exit 1; }
for uri in "$mono" "$stereo"; do
  log=$scratch/jalv.log
  # jalv's console on stdin: its list of presets, a decay time of 0, which
  # the plug-in holds at 350 ms (reported when jalv deactivates it), then
  # one of 2500 ms; stdin held open until the time is up and jalv is
  # interrupted as a user stops it.
  { sleep 1; echo "presets"; echo "decay = 0"; sleep 0.5; echo "decay = 2500"; sleep 2; } |
    JACK_DEFAULT_SERVER=$server timeout -s INT 3 jalv -n msp-lv2-jalv "$uri" >"$log" 2>&1 &
  jalv_pid=$!
  sleep 2
  ports=$(JACK_DEFAULT_SERVER=$server timeout 10 jack_lsp -s "$server" 2>/dev/null || true)
  grep -q '^msp-lv2-jalv:out_left$' <<<"$ports" || fail "jalv $uri shows no JACK port out_left:"$'\n'"$ports"$'\n'"$(cat "$log")"
  status=0
  wait "$jalv_pid" || status=$?
  # jalv ran until the timeout's SIGINT (124), or ended by it (0).
  [[ $status -eq 124 || $status -eq 0 ]] || fail "jalv $uri ended with status $status:"$'\n'"$(cat "$log")"
  grep -qxF "warning: platetank~: decay control 0 outside 350 to 60000 ms; held at 350 ms" "$log" ||
    fail "jalv $uri logged no hold of the decay 0:"$'\n'"$(cat "$log")"
  for preset in "as-designed (As designed)" "vocal-plate (Vocal plate)" "drum-plate (Drum plate)" "long-ambience (Long ambience)"; do
    grep -qF "$uri:preset:$preset" "$log" || fail "jalv $uri lists no preset $preset:"$'\n'"$(cat "$log")"
  done
  bad=$(grep -iE 'error|fail|segmentation|abort|assert' "$log" || true)
  [[ -z $bad ]] || fail "jalv $uri:"$'\n'"$bad"
done

if ((failures > 0)); then
  echo "hosts_test: $failures failed" >&2
  exit 1
fi
echo "hosts_test: passed"
