#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Prints the class names of classes.txt, one a line, in its order: the
# classes that .ci/run validates and scripts/fuzz.sh fuzzes.
set -euo pipefail
list="$(dirname "$0")/../classes.txt"
awk -F'|' '/^[[:space:]]*(#|$)/ { next } { gsub(/[[:space:]]/, "", $1); print $1 }' "$list"
