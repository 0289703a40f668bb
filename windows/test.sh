#!/bin/sh
# Builds the 32- and 64-bit Windows DLLs and the MSVC-style host with the
# toolchain files in cmake/, checks each DLL's exports, imports and floating
# point, packs the zip, runs the host beside the packed DLL under wine and
# compares its images with what the Linux build of the library makes of the
# same input.
# Usage: windows/test.sh LINUX_BUILD_DIR
set -eu
cd "$(dirname "$0")/.."
linux=$(cd "$1" && pwd)
jobs=$(nproc)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export WINEPREFIX="$PWD/build-wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
record="HLS  HVAL30 LVAL-10 SVAL20;"

for arch in win32:i686 win64:x86_64; do
  name=${arch%%:*}
  build=build-$name
  echo "== $name"
  cmake --no-warn-unused-cli -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="cmake/${arch#*:}-pc-windows-msvc.cmake" \
    -DHLSFILTER_WERROR=ON >/dev/null
  cmake --build "$build" -j "$jobs" >/dev/null
  dll=$build/bin/hlsfilter.dll
  sh tests/check_exports.sh "$dll" CreateInstance "msvcrt.dll kernel32.dll"
  # x87 arithmetic or loads and stores; saving the control word is not.
  x87=$(objdump -d -M intel "$dll" | awk -F'\t' 'NF >= 3 {
    split($3, word, " ")
    if (word[1] ~ /^f/ && word[1] !~ /^(fn|fldcw|fldenv|fwait|fxsave|fxrstor)/) print }')
  [ -z "$x87" ] || { echo "$dll uses x87 floating point:" >&2; echo "$x87" >&2; exit 1; }

  (cd "$build" && cpack -G ZIP >/dev/null)
  zip=$(ls "$build"/hlsfilter-*-"$name".zip)
  top=$(basename "$zip" .zip)
  contents=$(cmake -E tar tf "$zip" | grep -v '/$' | sort | tr '\n' ' ')
  expected="$top/LICENSE $top/README.md $top/bin/hlsfilter.dll $top/include/hlsfilter.h "
  [ "$contents" = "$expected" ] || { echo "$zip holds $contents" >&2; exit 1; }
  echo "$zip holds $contents"

  (cd "$scratch" && cmake -E tar xf "$OLDPWD/$zip")
  bin=$scratch/$top/bin
  cp "$build/bin/msvc_host.exe" "$bin"
  # wine64 without wine32 runs a 32-bit program as a silent success: only the
  # host's own last line counts.
  output=$(cd "$bin" && wine msvc_host.exe </dev/null 2>&1 || true)
  echo "$output"
  echo "$output" | grep -q "^msvc host: all checks passed" ||
    { echo "the MSVC host did not pass with the $name DLL" >&2; exit 1; }
  for shape in "" 7; do
    "$linux/host/hlsadjust" --quiet --force --params "$record" "$bin/colours$shape.ppm" \
      "$scratch/linux$shape.ppm"
    cmp "$scratch/linux$shape.ppm" "$bin/adjusted$shape.ppm"
  done
  rm -rf "${scratch:?}"/*
  echo "$name: the DLL's bytes equal the Linux library's on every colour"
done
echo "windows tests passed"
