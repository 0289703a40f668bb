#!/bin/sh
# Renders hlsfilter:adjust through GEGL's API on RGB and RGBA pictures, whole
# and as odd rectangles of a buffer of odd tiles, against hlsadjust's bytes,
# and checks that values out of range are refused. Run by ctest, with
# GEGL_PATH naming GEGL's folder and the build's.
# Usage: gegl_api_test.sh GEGL_REGIONS HLSADJUST
set -eu
regions=$1
hlsadjust=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
"$regions" make rgb.png 257 131 rgb
"$regions" make rgba.png 1000 700 rgba
while read -r picture hue lightness saturation; do
  "$hlsadjust" --quiet --force --hue "$hue" --lightness "$lightness" --saturation "$saturation" \
    "$picture" expected.png
  "$regions" regions "$picture" expected.png "$hue" "$lightness" "$saturation"
done <<'CASES'
rgb.png 120 -15 40
rgba.png -75 30 -60
rgb.png -180 100 -100
rgba.png 180 -100 100
CASES
"$regions" ranges
