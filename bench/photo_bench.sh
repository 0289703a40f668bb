#!/bin/sh
# Times hlsadjust on an 8000 x 6000 photo-like picture, file to file, as PNG,
# JPEG, TIFF and PPM, on one thread and on all, beside ImageMagick's
# `convert -modulate` and a libvips pipeline (to LCh, a linear change,
# back to sRGB) on the same files. Prints the median of RUNS runs (default
# 3) of each, in seconds, and how many times hlsadjust on all threads is
# faster.
#
#   sh bench/photo_bench.sh [HLSADJUST] [RUNS]
#
# Needs imagemagick and libvips-tools (sh scripts/setup.sh bench). Files go
# to a scratch folder under /tmp, removed at the end.
set -eu
cd "$(dirname "$0")/.."
hlsadjust=${1:-build/host/hlsadjust}
runs=${2:-3}
threads=$(nproc)
work=$(mktemp -d /tmp/photo-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Smooth colour fields at three scales, like sky, skin and foliage, with
# sensor-like grain on top.
vips perlin "$work/r.v" 8000 6000 --cell-size 700 --seed 1
vips perlin "$work/g.v" 8000 6000 --cell-size 300 --seed 7
vips perlin "$work/b.v" 8000 6000 --cell-size 90 --seed 3
vips bandjoin "$work/r.v $work/g.v $work/b.v" "$work/fields.v"
vips linear "$work/fields.v" "$work/scaled.v" "110 100 90" "128 120 110"
vips gaussnoise "$work/grain.v" 8000 6000 --sigma 4 --mean 0
vips add "$work/scaled.v" "$work/grain.v" "$work/sum.v"
vips cast "$work/sum.v" "$work/photo.v" uchar
rm -f "$work/r.v" "$work/g.v" "$work/b.v" "$work/fields.v" "$work/scaled.v" "$work/grain.v" "$work/sum.v"
vips pngsave "$work/photo.v" "$work/photo.png" --compression 6
vips jpegsave "$work/photo.v" "$work/photo.jpg" --Q 92
vips tiffsave "$work/photo.v" "$work/photo.tif" --compression deflate --predictor horizontal
vips ppmsave "$work/photo.v" "$work/photo.ppm"
rm -f "$work/photo.v"

# The median wall time of `runs` runs of a command, in seconds.
median() {
  for _ in $(seq "$runs"); do
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    echo "$end - $start" | bc
  done | sort -n | awk '{ t[NR] = $1 } END { m = (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2; printf "%.2f", m }'
}

# Hue +30 degrees, lightness -10 %, saturation +20 % for each tool: for
# ImageMagick, brightness 90, saturation 120 and hue 100 + 30 / 1.8.
ours() { "$hlsadjust" --force --threads "$1" --hue 30 --lightness -10 --saturation 20 "$2" "$3"; }
magick() { convert "$1" -modulate 90,120,116.7 "$2"; }
pipeline() {
  vips colourspace "$1" "$work/lch.v" lch &&
  vips linear "$work/lch.v" "$work/moved.v" "0.9 1.2 1" "0 0 30" &&
  vips colourspace "$work/moved.v" "$2" srgb
}

echo "CPU: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1), $threads threads; medians of $runs runs, seconds"
echo "| file | hlsadjust, 1 thread | hlsadjust, $threads threads | convert -modulate | vips | convert / hlsadjust | vips / hlsadjust |"
echo "|---|---|---|---|---|---|---|"
for format in png jpg tif ppm; do
  in="$work/photo.$format"
  one=$(median ours 1 "$in" "$work/one.$format")
  all=$(median ours "$threads" "$in" "$work/all.$format")
  im=$(median magick "$in" "$work/im.$format")
  vp=$(median pipeline "$in" "$work/vips.$format")
  ratio() { echo "scale=1; $1 / $all" | bc; }
  echo "| $format -> $format | $one | $all | $im | $vp | $(ratio "$im") | $(ratio "$vp") |"
  if [ "$format" = png ]; then
    size_ours=$(stat -c %s "$work/all.png")
    convert "$work/all.png" -define png:compression-level=6 "$work/libpng.png"
    echo "(PNG size: hlsadjust $size_ours bytes, the same pixels through libpng at level 6 $(stat -c %s "$work/libpng.png"))"
  fi
  rm -f "$work"/one.* "$work"/all.* "$work"/im.* "$work"/vips.* "$work"/*.v
done
