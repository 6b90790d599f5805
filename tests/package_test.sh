#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# tests/package_test.sh install|deb|dek BUILD_FOLDER VERSION
# What a user gets from the build, tried as a user would:
#   install  cmake --install into a prefix: the exact tree, RUNPATHs relative
#            to the binaries, every binary hardened (RELRO, BIND_NOW; msphost
#            with stack canaries and checked calls) and holding none of the
#            build's folders, and the tree copied elsewhere (the original
#            removed) running msphost from another working folder without
#            MSPHOST_PATH, drawing a picture, its LV2 bundle in lv2ls and
#            lv2apply, and Debian's python3 importing its msp_plugins and
#            rendering with it; msphost needing no cairo, and without its
#            picture library rendering and failing a picture in one line;
#   deb      cpack -G DEB: the package's metadata and contents (no build
#            folder in its binaries), lintian (where installed) finding no
#            error and no warning, and the package unpacked into a fresh
#            folder running msphost, its LV2 bundle and its msp_plugins;
#   dek      scripts/deken.sh: the archive's name, checksum and listing, and
#            Pd with only the unpacked library on its path opening every help
#            patch and every example patch, running it without an error
#            line, and finding the objects through [declare -path NAME].
# Exit code 77 (skipped) where a tool the mode needs is missing.
set -euo pipefail
mode=$1
build=$(realpath "$2")
version=$3
source=$(realpath "$(dirname "$0")/..")
name=msp-plugins
python_dir=lib/python3/dist-packages/msp_plugins
python_module=$(cd "$build" && compgen -G "$python_dir/_msp_plugins*.so" || true)
mapfile -t classes < <("$source/scripts/classes.sh")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

skip_without() {
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      echo "skipped: $tool is not installed" >&2
      exit 77
    fi
  done
}

# The files an install holds, relative to its prefix, sorted.
expected_tree() {
  {
    echo bin/msphost
    echo "lib/$name/private/libmsp_runtime.so"
    echo "lib/$name/private/libmsphost_pictures.so"
    for class in "${classes[@]}"; do echo "lib/$name/$class.so"; done
    if [[ -f $build/pd/deken-name.txt ]]; then
      for class in "${classes[@]}"; do
        echo "lib/pd/extra/$name/$class.pd_linux"
        echo "lib/pd/extra/$name/$class-help.pd"
      done
      echo "lib/pd/extra/$name/$name-meta.pd"
      for example in "$source"/pd/examples/*.pd; do echo "lib/pd/extra/$name/examples/${example##*/}"; done
      echo "lib/pd/extra/$name/README.md"
      echo "lib/pd/extra/$name/LICENSE"
    fi
    if [[ -d $build/lib/lv2/$name.lv2 ]]; then
      for file in manifest.ttl platetank.ttl platetank.so presets.ttl; do echo "lib/lv2/$name.lv2/$file"; done
    fi
    if [[ -n $python_module ]]; then
      echo "$python_module"
      echo "$python_dir/__init__.py"
      echo "$python_dir/batch.py"
    fi
    if [[ -f $build/man/msphost.1.gz ]]; then echo share/man/man1/msphost.1.gz; fi
    for file in README.md CONTRIBUTING.md CHANGELOG.md LICENSE copyright changelog.gz; do echo "share/doc/$name/$file"; done
    (cd "$source" && find docs -type f) | sed "s|^|share/doc/$name/|"
  } | LC_ALL=C sort
}

# msphost of a prefix, run from a folder of its own without MSPHOST_PATH:
# every class from the prefix's plug-in folder, a render, numbers.
check_msphost() {
  local prefix=$1 where
  where=$(mktemp -d "$scratch/elsewhere.XXXX")
  local msphost=$prefix/bin/msphost
  local got
  got=$(cd "$where" && env -u MSPHOST_PATH "$msphost" --version) || fail "$msphost --version failed"
  [[ $got == "msphost $version" ]] || fail "--version says '$got', not 'msphost $version'"
  local listed
  listed=$(cd "$where" && env -u MSPHOST_PATH "$msphost" list) || fail "$msphost list failed"
  local wanted_paths="" listed_paths
  for class in "${classes[@]}"; do wanted_paths+="$prefix/lib/$name/$class.so"$'\n'; done
  listed_paths=$(awk '{ print $NF }' <<<"$listed" | LC_ALL=C sort)
  [[ $listed_paths == "$(LC_ALL=C sort <<<"${wanted_paths%$'\n'}")" ]] ||
    fail "msphost list of $prefix shows:"$'\n'"$listed"
  got=$(cd "$where" && printf '1 2 3 4\n' | env -u MSPHOST_PATH "$msphost" run ztimes~) || fail "run ztimes~ failed"
  [[ $got == "-5 10" ]] || fail "run ztimes~ of 1 2 3 4 gives '$got', not '-5 10'"
  (cd "$where" && env -u MSPHOST_PATH "$msphost" synth dry.wav &&
    env -u MSPHOST_PATH "$msphost" render platetank~ 500 dry.wav -o wet.wav --tail 0.5) 2>/dev/null ||
    fail "render platetank~ with $msphost failed"
  # 3 s of the built-in sound and half a second of tail, stereo 32-bit float.
  local size
  size=$(stat -c %s "$where/wet.wav" 2>/dev/null || echo 0)
  ((size > 3 * 44100 * 2 * 4)) || fail "render platetank~ wrote $size bytes"
  # A picture, drawn by the picture library msphost loads from the prefix.
  (cd "$where" && env -u MSPHOST_PATH "$msphost" ir platetank~ 300 --plot decay.png) >/dev/null 2>&1 ||
    fail "ir --plot with $msphost failed"
  [[ $(head -c 8 "$where/decay.png" 2>/dev/null | od -An -tx1 | tr -d ' ') == 89504e470d0a1a0a ]] ||
    fail "ir --plot with $msphost wrote no PNG"
}

# No binary of a prefix holds a folder of the build machine: the source or
# build folder (as a search path, or in debug information).
check_no_build_path() {
  local prefix=$1 file folder
  while IFS= read -r file; do
    for folder in "$source" "$build"; do
      if strings "$file" | grep -qF "$folder"; then fail "$file holds the build machine's $folder"; fi
    done
  done < <(find "$prefix" -type f \( -path '*/bin/*' -o -name '*.so' -o -name '*.pd_linux' \))
}

# msphost of a prefix without a working picture library: everything but
# the pictures needs none, and a picture fails in one line naming it.
check_without_pictures() {
  local prefix=$1 where library=$1/lib/$name/private/libmsphost_pictures.so
  local needed
  needed=$(readelf -d "$prefix/bin/msphost" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  if grep -qE '^lib(cairo|fontconfig)' <<<"$needed"; then fail "$prefix/bin/msphost needs"$'\n'"$needed"; fi
  mv "$library" "$scratch/pictures.so"
  for broken in missing empty; do
    if [[ $broken == empty ]]; then : >"$library"; fi
    where=$(mktemp -d "$scratch/nopictures.XXXX")
    (cd "$where" && "$prefix/bin/msphost" synth dry.wav 2>/dev/null &&
      "$prefix/bin/msphost" render platetank~ 500 dry.wav -o wet.wav --tail 0 2>/dev/null) ||
      fail "render without the picture library ($broken) failed"
    local status=0 errors
    errors=$(cd "$where" && "$prefix/bin/msphost" ir platetank~ 300 --plot decay.png 2>&1 >/dev/null) || status=$?
    ((status == 1)) || fail "ir --plot without the picture library ($broken) exits with $status"
    [[ $errors == "msphost: cannot load the picture library $prefix/bin/../lib/$name/private/libmsphost_pictures.so: "* &&
      $(wc -l <<<"$errors") -eq 1 ]] || fail "ir --plot without the picture library ($broken) says"$'\n'"$errors"
    [[ ! -e $where/decay.png ]] || fail "ir --plot without the picture library ($broken) left decay.png"
  done
  rm -f "$library"
  mv "$scratch/pictures.so" "$library"
}

# The LV2 bundle of a prefix, as an LV2 host finds it with LV2_PATH: both
# plug-ins listed, and lv2apply rendering a file through each.
check_lv2() {
  local prefix=$1
  [[ -d $build/lib/lv2/$name.lv2 ]] || return 0
  command -v lv2ls >/dev/null && command -v lv2apply >/dev/null || return 0
  local where uris
  where=$(mktemp -d "$scratch/lv2.XXXX")
  mapfile -t uris < <(LV2_PATH=$prefix/lib/lv2 lv2ls | grep -E '[:/]platetank-(mono|stereo)$')
  [[ ${#uris[@]} -eq 2 ]] || fail "lv2ls with LV2_PATH=$prefix/lib/lv2 lists ${uris[*]:-nothing}"
  "$prefix/bin/msphost" synth "$where/dry.wav" 2>/dev/null || fail "msphost synth failed"
  for uri in "${uris[@]}"; do
    LV2_PATH=$prefix/lib/lv2 timeout 60 lv2apply -i "$where/dry.wav" -o "$where/wet.wav" "$uri" ||
      fail "lv2apply $uri from $prefix failed"
    local size
    size=$(stat -c %s "$where/wet.wav" 2>/dev/null || echo 0)
    ((size > 3 * 44100 * 2 * 4)) || fail "lv2apply $uri wrote $size bytes"
    rm -f "$where/wet.wav"
  done
}

# The msp_plugins of a prefix in Debian's python3, from another working
# folder without MSPHOST_PATH: the module and the classes from the prefix,
# numbers through a stream, a render.
check_python() {
  local prefix=$1 where
  [[ -n $python_module ]] || return 0
  where=$(mktemp -d "$scratch/python.XXXX")
  local got
  got=$(cd "$where" && env -u MSPHOST_PATH PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$prefix/lib/python3/dist-packages" \
    /usr/bin/python3 -c '
import numpy, msp_plugins
print(msp_plugins.__file__)
print(" ".join(msp_plugins.classes()))
print(msp_plugins.plugin_folders()[0])
product = msp_plugins.Plugin("ztimes~").process(numpy.array([[1], [2], [3], [4]], numpy.float32))
stream = msp_plugins.Plugin("ztimes~").flush()
wet = msp_plugins.render("platetank~", numpy.ones(4410, numpy.float32), 44100, 500, tail=0.5)
print(product.shape, stream.shape, wet.shape, bool(numpy.any(wet)))
print(msp_plugins.Plugin("ztimes~", vector=1).process(numpy.array([[1], [2], [3], [4]], numpy.float32)).ravel())
' 2>&1) || fail "python3 with $prefix/lib/python3/dist-packages failed:"$'\n'"$got"
  local wanted
  wanted="$prefix/$python_dir/__init__.py
$(LC_ALL=C sort <<<"$(printf '%s\n' "${classes[@]}")" | tr '\n' ' ' | sed 's/ $//')
$prefix/lib/$name
(2, 0) (2, 0) (2, 26460) True
[-5. 10.]"
  [[ $got == "$wanted" ]] || fail "msp_plugins of $prefix says"$'\n'"$got"$'\n'"not"$'\n'"$wanted"
}

case $mode in
install)
  prefix=$scratch/prefix
  cmake --install "$build" --prefix "$prefix" >/dev/null
  got=$(cd "$prefix" && find . -type f -printf '%P\n' | LC_ALL=C sort)
  [[ $got == "$(expected_tree)" ]] || fail "the install tree is"$'\n'"$got"$'\n'"not"$'\n'"$(expected_tree)"
  runpath_of() { readelf -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p'; }
  runpath=$(runpath_of "$prefix/bin/msphost")
  [[ $runpath == "\$ORIGIN/../lib/$name/private" ]] || fail "bin/msphost has RUNPATH '$runpath'"
  for binary in "$prefix/lib/$name/"*.so; do
    runpath=$(runpath_of "$binary")
    [[ $runpath == '$ORIGIN/private' ]] || fail "$binary has RUNPATH '$runpath'"
  done
  if [[ -n $python_module ]]; then
    runpath=$(runpath_of "$prefix/$python_module")
    [[ $runpath == "\$ORIGIN/../../../$name/private" ]] || fail "$python_module has RUNPATH '$runpath'"
  fi
  for binary in "$prefix/lib/$name/private/"*.so "$prefix/lib/lv2/$name.lv2/"*.so "$prefix/lib/pd/extra/$name/"*.pd_linux; do
    [[ -f $binary ]] || continue
    runpath=$(runpath_of "$binary")
    [[ -z $runpath ]] || fail "$binary has RUNPATH '$runpath'"
  done
  check_no_build_path "$prefix"
  # Every binary's relocations resolved at load time and then read-only;
  # msphost, which has both kinds of function, with stack canaries and
  # glibc's checked calls.
  while IFS= read -r binary; do
    [[ $(head -c 4 "$binary" | od -An -tx1 | tr -d ' ') == 7f454c46 ]] || continue
    readelf -lW "$binary" | grep -q GNU_RELRO || fail "$binary has no RELRO segment"
    readelf -d "$binary" | grep -qE '\(FLAGS\).*BIND_NOW' || fail "$binary is not linked with BIND_NOW"
  done < <(find "$prefix" -type f)
  symbols=$(readelf --dyn-syms -W "$prefix/bin/msphost")
  grep -q ' __stack_chk_fail' <<<"$symbols" || fail "bin/msphost has no stack canaries"
  grep -qE ' __[a-z]+_chk@' <<<"$symbols" || fail "bin/msphost calls none of glibc's checked functions"
  mv "$prefix" "$scratch/moved"
  check_msphost "$scratch/moved"
  check_lv2 "$scratch/moved"
  check_python "$scratch/moved"
  check_without_pictures "$scratch/moved"
  ;;
deb)
  skip_without cpack dpkg-deb dpkg-shlibdeps
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >/dev/null
  deb=$scratch/out/${name}_${version}_$(dpkg --print-architecture).deb
  [[ -f $deb ]] || fail "no $deb"
  info=$(dpkg-deb -f "$deb" Package Version Depends Description)
  for field in "Package: $name" "Version: $version" "Description: signal plug-ins"; do
    grep -q "^$field" <<<"$info" || fail "the package's control has no '$field':"$'\n'"$info"
  done
  depends=$(dpkg-deb -f "$deb" Depends)
  for library in libc6 libsndfile1 libfftw3-single3 libcairo2 libstdc++6; do
    [[ $depends == *"$library "* ]] || fail "Depends lacks $library: $depends"
  done
  [[ ", $depends," == *", fonts-dejavu-core,"* ]] || fail "Depends lacks fonts-dejavu-core: $depends"
  if [[ -n $python_module ]]; then
    # The module is built for one minor version of python3.
    minor=$(/usr/bin/python3 -c 'import sys; print(sys.version_info[1])')
    for package in python3-numpy "python3 (>= 3.$minor)" "python3 (<< 3.$((minor + 1)))"; do
      [[ ", $depends," == *", $package,"* ]] || fail "Depends lacks $package: $depends"
    done
  fi
  got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sed 's|^\./usr/||' | LC_ALL=C sort)
  [[ $got == "$(expected_tree)" ]] || fail "the package holds"$'\n'"$got"
  if command -v lintian >/dev/null; then
    report=$(lintian --fail-on error,warning "$deb" 2>&1) || fail "lintian on the package:"$'\n'"$report"
  fi
  dpkg-deb -x "$deb" "$scratch/root"
  check_no_build_path "$scratch/root"
  check_msphost "$scratch/root/usr"
  check_lv2 "$scratch/root/usr"
  check_python "$scratch/root/usr"
  ;;
dek)
  skip_without zip unzip sha256sum pd
  if [[ ! -f $build/pd/deken-name.txt ]]; then
    echo "skipped: the Pd externals are not built" >&2
    exit 77
  fi
  dek=$("$source/scripts/deken.sh" "$build" "$scratch/out")
  file=$(basename "$dek")
  [[ $file =~ ^$name\[v${version//./\\.}\]\(Linux-[a-z0-9_]+-32\)\.dek$ ]] || fail "the archive is named $file"
  [[ $(uname -m) != x86_64 || $file == *"(Linux-amd64-32).dek" ]] || fail "$file is not named for amd64"
  (cd "$scratch/out" && sha256sum --quiet -c "$file.sha256") || fail "$file.sha256 does not match"
  listing=$(unzip -Z1 "$dek" | grep -v '/$' | LC_ALL=C sort)
  wanted=$(expected_tree | sed -n "s|^lib/pd/extra/||p")
  [[ $listing == "$wanted" ]] || fail "$file holds"$'\n'"$listing"
  # Unpacked as a user installs it: into the externals folder of a fresh
  # home, the one Pd of Debian searches first.
  home=$scratch/home
  extra=$home/.local/lib/pd/extra
  mkdir -p "$extra"
  unzip -q "$dek" -d "$extra"
  library=$extra/$name
  printf '#N canvas 0 0 200 200 12;\n#X obj 10 10 loadbang;\n#X msg 10 40 \\; pd dsp 1;\n#X obj 10 70 delay 1000;\n#X msg 10 100 \\; pd quit;\n#X connect 0 0 1 0;\n#X connect 0 0 2 0;\n#X connect 2 0 3 0;\n' >"$scratch/quit.pd"
  run_pd() {
    (cd "$scratch" && HOME=$home timeout 60 pd -nogui -noprefs -batch -noaudio -nrt -stderr "$@" -open quit.pd) 2>&1 >/dev/null
  }
  # Only the library's folder on Pd's path: no standard folder, no home.
  for class in "${classes[@]}"; do
    help=$library/$class-help.pd
    [[ -f $help ]] || { fail "no $help"; continue; }
    console=$(run_pd -nostdpath -path "$library" -open "$help") || fail "pd on $class-help.pd exited with an error"
    bad=$(grep -iE "error|couldn't create|connection failed|can't" <<<"$console" || true)
    [[ -z $bad ]] || fail "$class-help.pd:"$'\n'"$bad"
  done
  # The examples find their abstractions beside them and the classes on
  # the library's path.
  for example in "$library"/examples/*.pd; do
    console=$(run_pd -nostdpath -path "$library" -open "$example") || fail "pd on ${example##*/} exited with an error"
    bad=$(grep -iE "error|couldn't create|connection failed|can't" <<<"$console" || true)
    [[ -z $bad ]] || fail "${example##*/}:"$'\n'"$bad"
  done
  # A patch elsewhere that names the library in [declare -path NAME] gets
  # every class from the unpacked folder.
  {
    printf '#N canvas 0 0 400 400 12;\n#X declare -path %s;\n' "$name"
    y=10
    for class in "${classes[@]}"; do printf '#X obj 10 %d %s;\n' $((y += 30)) "$class"; done
  } >"$scratch/declared.pd"
  console=$(run_pd -verbose -open "$scratch/declared.pd") || fail "pd on declared.pd failed"
  bad=$(grep -iE "error|couldn't create|can't" <<<"$console" || true)
  [[ -z $bad ]] || fail "[declare -path $name]:"$'\n'"$bad"
  # Pd writes the standard folder with a trailing slash before the name.
  loaded=$(sed 's|//*|/|g' <<<"$console")
  for class in "${classes[@]}"; do
    grep -qF "tried $library/$class.pd_linux and succeeded" <<<"$loaded" ||
      fail "[declare -path $name] did not load $library/$class.pd_linux"
  done
  ;;
*)
  echo "usage: package_test.sh install|deb|dek BUILD_FOLDER VERSION" >&2
  exit 2
  ;;
esac

if ((failures > 0)); then
  echo "package_test $mode: $failures failed" >&2
  exit 1
fi
echo "package_test $mode: passed"
