#!/bin/sh
# Builds the Windows DLL and the MSVC-style host, checks the DLL's exports
# and imports, runs the host under wine and compares its images with what
# the Linux build of the library makes of the same input.
# Usage: windows/test.sh LINUX_BUILD_DIR
set -eu
cd "$(dirname "$0")/.."
linux=$(cd "$1" && pwd)
sh windows/build.sh
cd build-windows

exports=$(llvm-objdump-14 -p hlsfilter.dll | sed -n '/^Export Table/,$p' | awk '$1 ~ /^[0-9]+$/ && NF == 3 {print $3}')
[ "$exports" = CreateInstance ] || { echo "hlsfilter.dll exports: $exports" >&2; exit 1; }
imports=$(llvm-objdump-14 -p hlsfilter.dll | awk '/DLL Name:/ {print $3}' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
case "$imports" in
  "msvcrt.dll "|"kernel32.dll msvcrt.dll ") ;;
  *) echo "hlsfilter.dll imports $imports, beyond the C runtime and KERNEL32" >&2; exit 1 ;;
esac
if llvm-objdump-14 -d hlsfilter.dll | grep -q -E '\sf(ld|st|stp|add|sub|mul|div|ild|istp)\s'; then
  echo "hlsfilter.dll uses x87 floating point" >&2; exit 1
fi
echo "hlsfilter.dll exports CreateInstance alone, imports $imports, no x87"

export WINEPREFIX="$PWD/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
rm -f ./*.ppm
# wine64 without wine32 runs a 32-bit program as a silent success: only the
# host's own last line counts.
output=$(wine msvc_host.exe </dev/null 2>&1 || true)
echo "$output"
echo "$output" | grep -q "^msvc host: all checks passed" || { echo "the MSVC host did not pass" >&2; exit 1; }

record="HLS  HVAL30 LVAL-10 SVAL20;"
for shape in "" 7; do
  "$linux/host/hlsadjust" --quiet --force --params "$record" "colours$shape.ppm" "linux$shape.ppm"
  cmp "linux$shape.ppm" "adjusted$shape.ppm"
done
rm -f ./*.ppm
echo "windows tests passed: the DLL's bytes equal the Linux library's on every colour"
