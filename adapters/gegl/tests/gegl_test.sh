#!/bin/sh
# Runs hlsfilter:adjust in the gegl tool on RGB, RGBA and 16-bit RGBA
# pictures and compares every result with hlsadjust's bytes; checks that GEGL
# lists the operation from the installed folder and from the per-user one,
# and that the tool refuses a value out of range as for GEGL's own
# operations (gegl_api_test.sh, run by ctest, drives the GEGL API).
# Usage: gegl_test.sh BUILD_DIR
set -eu
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
regions="$build/adapters/gegl/gegl_regions"
hlsadjust="$build/host/hlsadjust"
# GEGL also reads the per-user folder under XDG_DATA_HOME: a scratch one.
export XDG_DATA_HOME="$scratch/share"

listed() {  # listed [GEGL_PATH]: whether gegl --list-all names the operation
  if [ -n "${1:-}" ]; then
    GEGL_PATH=$1 gegl --list-all | grep -qx 'hlsfilter:adjust'
  else
    gegl --list-all | grep -qx 'hlsfilter:adjust'
  fi
}
if listed; then
  echo "GEGL: hlsfilter:adjust is already installed outside the build; remove it first" >&2
  exit 1
fi
cmake --install "$build" --component gegl --prefix "$scratch/prefix" >/dev/null
installed=$(cd prefix && find . -name hlsfilter.so)
case $installed in
  ./lib/*/gegl-0.4/hlsfilter.so | ./lib/gegl-0.4/hlsfilter.so) ;;
  *) echo "GEGL: installed as '$installed', not in lib/.../gegl-0.4" >&2; exit 1 ;;
esac
listed "$scratch/prefix/${installed%/hlsfilter.so}" ||
  { echo "GEGL: the installed operation is not listed" >&2; exit 1; }
mkdir -p share/gegl-0.4/plug-ins
cp "$build/adapters/gegl/plug-ins/hlsfilter.so" share/gegl-0.4/plug-ins/
listed || { echo "GEGL: the per-user operation is not listed" >&2; exit 1; }
echo "GEGL: listed from $installed and from the per-user folder"

"$regions" make rgb.png 257 131 rgb
"$regions" make rgba.png 300 200 rgba
"$regions" make rgba16.png 120 90 rgba16

# adjust PICTURE HUE LIGHTNESS SATURATION [BITS]: the gegl tool's output (a
# 16-bit PNG, or one of BITS) against hlsadjust's.
adjust() {
  "$hlsadjust" --quiet --hue "$2" --lightness "$3" --saturation "$4" "$1" "expected-$1"
  if [ -n "${5:-}" ]; then
    gegl "$1" -- hlsfilter:adjust hue="$2" lightness="$3" saturation="$4" \
      gegl:png-save path="gegl-$1" bitdepth="$5"
    file "gegl-$1" | grep -q " $5-bit/color" || { file "gegl-$1" >&2; exit 1; }
  else
    gegl "$1" -o "gegl-$1" -- hlsfilter:adjust hue="$2" lightness="$3" saturation="$4"
  fi
  "$regions" compare "expected-$1" "gegl-$1"
  rm "expected-$1" "gegl-$1"
}
adjust rgb.png 120 -15 40
adjust rgba.png -75 30 -60 8
adjust rgb.png -180 100 -100 8
adjust rgba.png 180 -100 100
# 16 bits: every sample rounded to 8 (as hlsadjust reads it), alpha included.
adjust rgba16.png 30 -10 20 16

# The gegl tool warns and keeps the default, as for its own operations.
gegl rgb.png -o range.png -- hlsfilter:adjust hue=500 lightness=30 2>range.log
grep -q "out of range for property 'hue'" range.log ||
  { cat range.log >&2; echo "GEGL: no warning for hue=500" >&2; exit 1; }
"$hlsadjust" --quiet --lightness 30 rgb.png expected-range.png
"$regions" compare expected-range.png range.png
