#!/bin/sh
# Runs the hlsadjust element in gst-launch-1.0 pipelines from PNGs through
# each of its formats at odd widths and compares the frames, row padding
# included, byte for byte with the library's own output; then checks that
# all three values 0 pass frames through untouched.
# Usage: gstreamer_test.sh BUILD_DIR
set -eu
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
export GST_PLUGIN_PATH="$build/adapters/gstreamer/plugins"
export GST_REGISTRY="$scratch/registry.bin"
frames="$build/adapters/gstreamer/gst_frames"

png() {  # png WIDTH HEIGHT OUT
  "$frames" noise "$1" "$2" >noise.rgba
  gst-launch-1.0 -q filesrc location=noise.rgba ! \
    rawvideoparse width="$1" height="$2" format=rgba framerate=1/1 ! pngenc ! filesink location="$3"
}

# as FORMAT PNG OUT [ELEMENT PROPERTIES...]: the PNG's frame in FORMAT,
# through the element when properties follow.
as() {
  format=$1 in=$2 out=$3
  shift 3
  element=""
  [ $# -eq 0 ] || element="! hlsadjust $*"
  # shellcheck disable=SC2086
  gst-launch-1.0 -q filesrc location="$in" ! pngdec ! videoconvert ! \
    video/x-raw,format="$format" $element ! filesink location="$out"
}

png 61 37 small.png
png 333 211 large.png
for format in BGR RGB BGRx RGBx xBGR xRGB BGRA RGBA ARGB ABGR; do
  as "$format" small.png in.raw
  [ -s in.raw ] || { echo "$format: no frame" >&2; exit 1; }
  as "$format" small.png out.raw hue=-150 lightness=12 saturation=35
  "$frames" expect "$format" 61 37 "HLS  HVAL-150 LVAL12 SVAL35;" <in.raw >expected.raw
  cmp -s out.raw expected.raw || { echo "$format, 61 x 37: not the library's bytes" >&2; exit 1; }
  as "$format" small.png out.raw
  cmp -s out.raw in.raw || { echo "$format: unadjusted frame changed" >&2; exit 1; }
  echo "$format, 61 x 37: the library's bytes; with all values 0, the frame untouched"
done

# Strips of rows on several threads.
for format in BGR xRGB; do
  as "$format" large.png in.raw
  as "$format" large.png out.raw hue=77 saturation=-20 threads=4
  "$frames" expect "$format" 333 211 "HLS  HVAL77 LVAL0 SVAL-20;" <in.raw >expected.raw
  cmp -s out.raw expected.raw || { echo "$format, 333 x 211: not the library's bytes" >&2; exit 1; }
  echo "$format, 333 x 211 on 4 threads: the library's bytes"
done
