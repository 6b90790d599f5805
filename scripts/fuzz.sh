#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the fuzz target with clang, everything under AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs it for SECONDS (default 60) on each
# class (by default every class of classes.txt). Each run reads the seeds
# committed under tests/fuzz/corpus/CLASS and writes what it finds to
# build/fuzz/corpus/CLASS, outside the tree, so that fuzzing leaves the
# checkout as it found it. Any crash or sanitizer report ends it with a
# nonzero exit code.
#   scripts/fuzz.sh [SECONDS] [CLASS...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --ci
seconds=${1:-60}
shift || true
classes=("$@")
if [[ ${#classes[@]} -eq 0 ]]; then
  listed=$(scripts/classes.sh)
  mapfile -t classes <<<"$listed"
fi

build=build/fuzz
# The sanitizer runtimes as shared libraries: the plug-ins link with
# --no-undefined and must find them.
runtime_dir=$(clang -print-runtime-dir)
# The host calls every method through a pointer of its own type, as the
# host interface has it (an instance record is passed as void *): clang's
# function-type check would stop at each call, so it is left out.
sanitize="-fsanitize=address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined -shared-libsan"
link="$sanitize -Wl,-rpath,$runtime_dir"
cflags="$sanitize -fsanitize=fuzzer-no-link -fno-omit-frame-pointer"
cmake -S tests/fuzz -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$link" -DCMAKE_SHARED_LINKER_FLAGS="$link" -DCMAKE_MODULE_LINKER_FLAGS="$link" >/dev/null
if ! cmake --build "$build" --target fuzz_plugins -j"$(nproc)" >"$build/build.log" 2>&1; then
  tail -n 60 "$build/build.log"
  exit 1
fi

# libFuzzer puts the C++ library before the sanitizer runtime, which must
# come first.
asan_library=$runtime_dir/libclang_rt.asan-$(uname -m).so
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for class in "${classes[@]}"; do
  seeds=tests/fuzz/corpus/${class%\~}
  corpus=$build/corpus/${class%\~}
  mkdir -p "$corpus"
  [[ -d "$seeds" ]] || seeds=$corpus
  log=$build/fuzz-${class%\~}.log
  echo "fuzz: $class for ${seconds} s"
  if ! LD_PRELOAD=$asan_library MSP_FUZZ_CLASS=$class "$build/bin/fuzz_plugins" -max_total_time="$seconds" -max_len=1024 -timeout=20 \
      -print_final_stats=1 -artifact_prefix="$build/" "$corpus" "$seeds" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz: $class failed; the input that did it is in $build/" >&2
    exit 1
  fi
  grep -E '^Done [0-9]+ runs' "$log" | sed "s/^/fuzz: $class: /"
  # Keep only the inputs that add coverage, so that the grown copy stays small.
  merged=$build/merged-${class%\~}
  rm -rf "$merged" && mkdir -p "$merged"
  LD_PRELOAD=$asan_library MSP_FUZZ_CLASS=$class "$build/bin/fuzz_plugins" -merge=1 -max_len=1024 \
    "$merged" "$corpus" "$seeds" >"$log.merge" 2>&1
  rm -rf "$corpus" && mv "$merged" "$corpus"
done
