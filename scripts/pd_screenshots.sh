#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# scripts/pd_screenshots.sh [BUILD_FOLDER] [OUT_FOLDER]
# The pictures of the Pd spectral examples in docs/spectral.md: each patch of
# pd/examples opened in Pd's own GUI on a virtual display, its window saved
# without the menu bar, in four grays, as OUT_FOLDER/pd-example-NAME.png
# (an abstraction's "~" becomes "-inside"). Defaults: build/default,
# docs/pictures. Needs puredata-gui, xvfb, xauth, x11-utils and imagemagick.
set -euo pipefail
source=$(realpath "$(dirname "$0")/..")
build=$(realpath "${1:-$source/build/default}")
out=$(realpath "${2:-$source/docs/pictures}")

if [[ ${MSP_SCREENSHOT_DISPLAY:-} != yes ]]; then
  for tool in xvfb-run xwininfo import convert pd; do
    command -v "$tool" >/dev/null || {
      echo "pd_screenshots.sh: $tool is not installed" >&2
      exit 1
    }
  done
  MSP_SCREENSHOT_DISPLAY=yes exec xvfb-run -a -s "-screen 0 1400x1000x24" "$0" "$build" "$out"
fi

# Pd's window for a patch is titled "NAME.pd  - FOLDER"; the menu bar above
# the canvas is 32 pixels high at Pd 0.53's default font.
menu_bar=32
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for patch in "$source"/pd/examples/*.pd; do
  name=$(basename "$patch" .pd)
  pd -noprefs -nosound -nomidi -path "$build/pd" -path "$source/pd/examples" -open "$patch" 2>/dev/null &
  pid=$!
  window=""
  for _ in $(seq 50); do
    window=$(xwininfo -root -tree | awk -v title="\"$name.pd " '!found && index($0, title) { print $1; found = 1 }')
    [[ -n $window ]] && break
    sleep 0.2
  done
  [[ -n $window ]] || {
    kill "$pid"
    echo "pd_screenshots.sh: no window for $name.pd" >&2
    exit 1
  }
  # Time for the GUI to draw the boxes and the cords.
  sleep 1
  import -window "$window" "$scratch/shot.png"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  picture=$out/pd-example-${name/\~/-inside}.png
  convert "$scratch/shot.png" -crop "+0+$menu_bar" +repage -colorspace Gray -depth 2 -strip "$picture"
  echo "$picture"
done
