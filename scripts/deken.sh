#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# scripts/deken.sh [BUILD_FOLDER] [OUT_FOLDER]
# Makes the package file Pd's package manager (deken) installs: the Pd
# library folder as the build installs it (stripped), zipped as
# NAME[vVERSION](OS-ARCH-32).dek, with its .sha256 beside it.
# Defaults: build/default, BUILD_FOLDER/packages.
set -euo pipefail
build=$(realpath "${1:-build/default}")
out=${2:-$build/packages}
name_file=$build/pd/deken-name.txt
if [[ ! -f $name_file ]]; then
  echo "deken.sh: $name_file missing: build the Pd externals first (they need puredata-dev)" >&2
  exit 1
fi
package=$(<"$name_file")
library=${package%%\[*}
mkdir -p "$out"
out=$(realpath "$out")
staging=$(mktemp -d)
trap 'rm -rf "$staging"' EXIT
cmake --install "$build" --component pd --prefix "$staging" --strip >/dev/null
dek=$out/$package.dek
rm -f "$dek" "$dek.sha256"
(cd "$staging/lib/pd/extra" && zip -q -r -X "$dek" "$library")
(cd "$out" && sha256sum "$package.dek" >"$package.dek.sha256")
echo "$dek"
