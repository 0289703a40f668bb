#!/bin/sh
# Times hlsadjust on an 8000 x 6000 photo-like picture, file to file, as PNG,
# JPEG, TIFF and PPM, on one thread and on all, beside ImageMagick's
# `convert -modulate` and libvips (to LCh, a linear change, back to sRGB),
# both as a chain of three `vips` commands and in one process
# (bench/vips_pipeline.c, built here against libvips). Every tool writes
# with the same settings: JPEG quality 92 with 4:2:0 chroma, TIFF deflate
# with the horizontal predictor, PNG level 6 with adaptive filtering.
# Prints the median of RUNS runs (default 3) of each in seconds, how many
# times hlsadjust on all threads is faster, each tool's peak memory, where
# hlsadjust's time goes (decode, filter, encode: HLSADJUST_TIMING) and the
# PNG sizes beside libpng's (through ImageMagick) at the same level; then
# hlsadjust's peak memory on pictures 4000 wide, 4000 and 40000 tall.
#
#   sh bench/photo_bench.sh [HLSADJUST] [RUNS]
#
# Needs imagemagick, libvips-tools, libvips-dev and bc (sh scripts/setup.sh
# bench). Files go to a scratch folder under /tmp, removed at the end.
set -eu
cd "$(dirname "$0")/.."
hlsadjust=${1:-build/host/hlsadjust}
runs=${2:-3}
threads=$(nproc)
work=$(mktemp -d /tmp/photo-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cc -O2 bench/vips_pipeline.c -o "$work/vips_pipeline" $(pkg-config --cflags --libs vips)

# Smooth colour fields at three scales, like sky, skin and foliage, with
# sensor-like grain on top: WIDTH HEIGHT NAME makes $work/NAME.v.
make_photo() {
  vips perlin "$work/r.v" "$1" "$2" --cell-size 700 --seed 1
  vips perlin "$work/g.v" "$1" "$2" --cell-size 300 --seed 7
  vips perlin "$work/b.v" "$1" "$2" --cell-size 90 --seed 3
  vips bandjoin "$work/r.v $work/g.v $work/b.v" "$work/fields.v"
  vips linear "$work/fields.v" "$work/scaled.v" "110 100 90" "128 120 110"
  vips gaussnoise "$work/grain.v" "$1" "$2" --sigma 4 --mean 0
  vips add "$work/scaled.v" "$work/grain.v" "$work/sum.v"
  vips cast "$work/sum.v" "$work/$3.v" uchar
  rm -f "$work/r.v" "$work/g.v" "$work/b.v" "$work/fields.v" "$work/scaled.v" "$work/grain.v" "$work/sum.v"
}
make_photo 8000 6000 photo
vips pngsave "$work/photo.v" "$work/photo.png" --compression 6 --filter all
vips jpegsave "$work/photo.v" "$work/photo.jpg" --Q 92 --subsample-mode on
vips tiffsave "$work/photo.v" "$work/photo.tif" --compression deflate --predictor horizontal
vips ppmsave "$work/photo.v" "$work/photo.ppm"
rm -f "$work/photo.v"

# Each tool as a command of its own (so that /usr/bin/time sees its whole
# run): hue +30 degrees, lightness -10 %, saturation +20 %; for
# ImageMagick, brightness 90, saturation 120 and hue 100 + 30 / 1.8. Each
# writes with the same settings for each format.
cat > "$work/tool.sh" <<TOOLS
work=$work
hlsadjust=$hlsadjust
TOOLS
cat >> "$work/tool.sh" <<'TOOLS'
# hlsadjust refuses a flag that would change nothing: each only where it applies.
our_options() {
  case $1 in
  png) echo "--png-level 6" ;;
  jpg) echo "--quality 92" ;;
  esac
}
magick_options() {
  case $1 in
  png) echo "-define png:compression-level=6 -define png:compression-filter=5" ;;
  jpg) echo "-quality 92 -sampling-factor 4:2:0" ;;
  tif) echo "-compress zip -define tiff:predictor=2" ;;
  esac
}
vips_options() {
  case $1 in
  png) echo "[compression=6,filter=all]" ;;
  jpg) echo "[Q=92,subsample_mode=on]" ;;
  tif) echo "[compression=deflate,predictor=horizontal]" ;;
  esac
}
# TOOL FORMAT INPUT OUTPUT [THREADS]
case $1 in
ours) "$hlsadjust" --force --threads "$5" $(our_options "$2") --hue 30 --lightness -10 --saturation 20 "$3" "$4" ;;
magick) convert "$3" -modulate 90,120,116.7 $(magick_options "$2") "$4" ;;
chain)
  vips colourspace "$3" "$work/lch.v" lch &&
  vips linear "$work/lch.v" "$work/moved.v" "0.9 1.2 1" "0 0 30" &&
  vips colourspace "$work/moved.v" "$4$(vips_options "$2")" srgb ;;
oneprocess) "$work/vips_pipeline" "$3" "$4$(vips_options "$2")" ;;
esac
TOOLS

# Runs a tool `runs` times; prints the median wall time in seconds and the
# largest peak resident memory (of any one process) in MiB.
measure() {
  for _ in $(seq "$runs"); do
    /usr/bin/time -f "%e %M" -o "$work/time" sh "$work/tool.sh" "$@" >/dev/null 2>&1
    tail -n 1 "$work/time"
  done | sort -n | awk '{ t[NR] = $1; if ($2 > m) m = $2 }
    END { s = (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2; printf "%.2f %.0f", s, m / 1024 }'
}

echo "CPU: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1), $threads threads; medians of $runs runs, seconds (peak MiB)"
echo "| file | hlsadjust, 1 thread | hlsadjust, $threads threads | decode / filter / encode | convert -modulate | vips, 3 commands | vips, 1 process | convert / hlsadjust | vips 1 process / hlsadjust |"
echo "|---|---|---|---|---|---|---|---|---|"
for format in png jpg tif ppm; do
  in="$work/photo.$format"
  set -- $(measure ours "$format" "$in" "$work/one.$format" 1); one=$1 onepeak=$2
  set -- $(measure ours "$format" "$in" "$work/all.$format" "$threads"); all=$1 allpeak=$2
  phases=$(HLSADJUST_TIMING=1 sh "$work/tool.sh" ours "$format" "$in" "$work/all.$format" "$threads" 2>&1 |
    sed -n 's/.*decoded in \([0-9.]*\) s, filtered in \([0-9.]*\) s, encoded in \([0-9.]*\) s.*/\1 \/ \2 \/ \3/p')
  set -- $(measure magick "$format" "$in" "$work/im.$format"); im=$1 impeak=$2
  set -- $(measure chain "$format" "$in" "$work/chain.$format"); ch=$1 chpeak=$2
  set -- $(measure oneprocess "$format" "$in" "$work/vips.$format"); vp=$1 vppeak=$2
  ratio() { echo "scale=1; $1 / $all" | bc; }
  echo "| $format -> $format | $one ($onepeak) | $all ($allpeak) | $phases | $im ($impeak) | $ch ($chpeak) | $vp ($vppeak) | $(ratio "$im") | $(ratio "$vp") |"
  if [ "$format" = png ]; then
    size_ours=$(stat -c %s "$work/all.png")
    convert "$work/all.png" -define png:compression-level=6 -define png:compression-filter=5 "$work/libpng.png"
    echo "(PNG size: hlsadjust $size_ours bytes, the same pixels through libpng at level 6 with adaptive filtering $(stat -c %s "$work/libpng.png"))"
  fi
  rm -f "$work"/one.* "$work"/all.* "$work"/im.* "$work"/chain.* "$work"/vips.* "$work"/*.v
done

# Memory against height: pictures 4000 wide, 4000 and 40000 tall, file to
# file in each streamed format on all threads.
echo
echo "| 4000 wide, file to file on $threads threads | 4000 tall: seconds (peak MiB) | 40000 tall: seconds (peak MiB) | peak, tall / short |"
echo "|---|---|---|---|"
for height in 4000 40000; do
  make_photo 4000 "$height" "tall$height"
  vips pngsave "$work/tall$height.v" "$work/tall$height.png" --compression 6 --filter all
  vips tiffsave "$work/tall$height.v" "$work/tall$height.tif" --compression deflate --predictor horizontal
  vips jpegsave "$work/tall$height.v" "$work/tall$height.jpg" --Q 92 --subsample-mode on
  rm -f "$work/tall$height.v"
done
for format in png jpg tif; do
  set -- $(measure ours "$format" "$work/tall4000.$format" "$work/out.$format" "$threads"); short=$1 shortpeak=$2
  set -- $(measure ours "$format" "$work/tall40000.$format" "$work/out.$format" "$threads"); tall=$1 tallpeak=$2
  echo "| $format -> $format | $short ($shortpeak) | $tall ($tallpeak) | $(echo "scale=2; $tallpeak / $shortpeak" | bc) |"
  rm -f "$work/out.$format"
done
