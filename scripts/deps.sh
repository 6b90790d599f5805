#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# scripts/deps.sh [--ci | --bench]
# Installs the Debian packages the build, the demo and the tests need, when
# missing; with --ci also those of CI's extra checks only (the fuzz target's
# clang and its sanitizer runtimes, valgrind, the tree check's clang-format,
# the package test's lintian) and faust, whose Dattorro plate msp_bench times platetank~ against
# (without it the benchmark builds and runs without that peer); with --bench also the LV2 peers of
# bench/lv2_bench.sh (Faust and the Boost header its LV2 architecture
# includes, to build its plate, and mda-lv2), which CI does not run. As
# root it installs them with apt-get; otherwise it names the command.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libgtest-dev libbenchmark-dev libcli11-dev
  libsndfile1-dev libfftw3-dev libcairo2-dev fonts-dejavu-core libsleef-dev
  puredata-core puredata-dev
  help2man zip unzip file
  lv2-dev lilv-utils sordi jalv jackd2
  poppler-utils librsvg2-bin libxml2-utils
  sox libsox-fmt-mp3
  python3-dev python3-pybind11 python3-numpy python3-pytest python3-soundfile python3-distributed
)
ci_packages=(clang clang-format libclang-rt-14-dev valgrind faust lintian)
bench_packages=(faust libboost-dev mda-lv2)

case "${1:-}" in
  "") ;;
  --ci) packages+=("${ci_packages[@]}") ;;
  --bench) packages+=("${bench_packages[@]}") ;;
  *)
    echo "usage: scripts/deps.sh [--ci | --bench]" >&2
    exit 2
    ;;
esac

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -eq 0 ]]; then
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >&2
  apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
else
  echo "missing packages; install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
