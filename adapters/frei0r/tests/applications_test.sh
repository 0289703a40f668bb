#!/bin/sh
# Runs ffmpeg and GStreamer through the frei0r adapter on generated clips and
# compares their frames, byte for byte, with the library's own output.
# Usage: applications_test.sh BUILD_DIR
set -eu
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
export FREI0R_PATH="$build/adapters/frei0r/plugins"
export GST_REGISTRY="$scratch/registry.bin"
reference="$build/adapters/frei0r/frei0r_reference"

same() {  # same WIDTH HEIGHT RECORD INPUT OUTPUT WHAT
  "$reference" "$1" "$2" "$3" <"$4" >expected.bgra
  if ! cmp -s "$5" expected.bgra || [ ! -s "$5" ]; then
    echo "$6: frames differ from the library's own for \"$3\"" >&2
    exit 1
  fi
  echo "$6: $(($(wc -c <"$5") / ($1 * $2 * 4))) frames equal the library's"
}

# ffmpeg hands frei0r unpadded rows at widths that are multiples of 16.
ffmpeg -v error -f lavfi -i testsrc=size=320x239:rate=5 -frames:v 4 -pix_fmt bgra \
  -f rawvideo clip.bgra
ffmpeg -v error -f rawvideo -pix_fmt bgra -s 320x239 -i clip.bgra \
  -vf "frei0r=hls:0.6|0.55|0.4" -f rawvideo -pix_fmt bgra ffmpeg-values.bgra
same 320 239 "HLS  HVAL36 LVAL10 SVAL-20;" clip.bgra ffmpeg-values.bgra "ffmpeg, values"
ffmpeg -v error -f rawvideo -pix_fmt bgra -s 320x239 -i clip.bgra \
  -vf "frei0r=filter_name=hls:filter_params='0.5|0.5|0.5|HLS  HVAL-120 LVAL5 SVAL30;'" \
  -f rawvideo -pix_fmt bgra ffmpeg-record.bgra
same 320 239 "HLS  HVAL-120 LVAL5 SVAL30;" clip.bgra ffmpeg-record.bgra "ffmpeg, record"

# At other widths the rows are padded: the README's recipe pads the frame to a
# multiple of 16 pixels and crops it back, and without it the adapter warns.
for width in 15 17 100 101; do
  ffmpeg -v error -f lavfi -i testsrc=size=${width}x31:rate=5 -frames:v 2 -pix_fmt bgra \
    -f rawvideo narrow.bgra
  ffmpeg -v error -f rawvideo -pix_fmt bgra -s ${width}x31 -i narrow.bgra \
    -vf "pad=ceil(iw/16)*16:ih,frei0r=hls:0.6|0.55|0.4,crop=$width:ih:0:0" \
    -f rawvideo -pix_fmt bgra -y ffmpeg-padded.bgra 2>warnings.txt
  [ ! -s warnings.txt ] || { cat warnings.txt >&2; exit 1; }
  same "$width" 31 "HLS  HVAL36 LVAL10 SVAL-20;" narrow.bgra ffmpeg-padded.bgra \
    "ffmpeg, width $width, padded and cropped"
  ffmpeg -v error -f rawvideo -pix_fmt bgra -s ${width}x31 -i narrow.bgra \
    -vf "frei0r=hls:0.6|0.55|0.4" -f rawvideo -pix_fmt bgra -y ffmpeg-bare.bgra 2>warnings.txt
  if ! grep -q "crop=$width:ih:0:0 after it" warnings.txt; then
    echo "ffmpeg, width $width: no warning of padded rows" >&2
    exit 1
  fi
  rm narrow.bgra
done
echo "ffmpeg at widths 15, 17, 100 and 101 without padding and cropping: warned"

# GStreamer's BGRA rows are unpadded at every width: an odd one here.
ffmpeg -v error -f lavfi -i testsrc=size=321x241:rate=5 -frames:v 3 -pix_fmt bgra \
  -f rawvideo odd.bgra
gst-launch-1.0 -q filesrc location=odd.bgra ! \
  rawvideoparse width=321 height=241 format=bgra framerate=5/1 ! \
  frei0r-filter-hls hue=0.25 lightness=0.4 saturation=0.9 ! filesink location=gst-values.bgra \
  2>warnings.txt
[ ! -s warnings.txt ] || { cat warnings.txt >&2; exit 1; }  # no warning where rows are unpadded
same 321 241 "HLS  HVAL-90 LVAL-20 SVAL80;" odd.bgra gst-values.bgra "gst-launch, values"
gst-launch-1.0 -q filesrc location=odd.bgra ! \
  rawvideoparse width=321 height=241 format=bgra framerate=5/1 ! \
  frei0r-filter-hls params="HLS  HVAL77 SVAL-15;" ! filesink location=gst-record.bgra
same 321 241 "HLS  HVAL77 SVAL-15;" odd.bgra gst-record.bgra "gst-launch, record"
