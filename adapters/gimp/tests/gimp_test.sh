#!/bin/sh
# Runs plug-in-hls-adjust in GIMP without a display, from Script-Fu, on an RGB
# and an RGBA image with a rectangular selection, and with the values "Repeat
# last" keeps, and on a layer moved off the origin, and compares what GIMP
# exports with the library's own bytes; then checks the refusals.
# Usage: gimp_test.sh BUILD_DIR
set -eu
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
pixels="$build/adapters/gimp/gimp_pixels"

# shellcheck source=adapters/gimp/tests/scratch_gimp.sh
. "$here/scratch_gimp.sh"

"$pixels" make rgb.png 257 131 rgb
"$pixels" make rgba.png 200 150 rgba

# adjust MODE IN OUT LEFT TOP WIDTH HEIGHT HUE LIGHTNESS SATURATION, with the
# image first prepared by a Script-Fu function if one follows. Each batch
# command runs on its own, so each carries the definition.
adjust='(define (adjust mode in out left top width height hue lightness saturation . prepare)
  (let* ((image (car (file-png-load RUN-NONINTERACTIVE in in)))
         (drawable (car (gimp-image-get-active-drawable image))))
    (if (pair? prepare) ((car prepare) image))
    (gimp-context-set-feather FALSE)
    (gimp-context-set-antialias FALSE)
    (gimp-image-select-rectangle image CHANNEL-OP-REPLACE left top width height)
    (plug-in-hls-adjust mode image drawable hue lightness saturation)
    (file-png-save2 RUN-NONINTERACTIVE image drawable out out 0 1 0 0 0 0 0 0 1)
    (gimp-image-delete image)))'
# "Repeat last" reads what the dialog stores: hue, lightness and saturation as
# three little-endian ints, here -150, 10 and -35.
last='(lambda (i) (gimp-procedural-db-set-data "plug-in-hls-adjust" 12
          #(106 255 255 255 10 0 0 0 221 255 255 255)))'
status=0
gimp-console -i -d -f --gimprc=gimprc \
  -b "$adjust"'(adjust RUN-NONINTERACTIVE "rgb.png" "rgb-out.png" 31 17 150 90 120 -15 40)' \
  -b "$adjust"'(adjust RUN-NONINTERACTIVE "rgba.png" "rgba-out.png" 0 40 120 110 -75 30 -60)' \
  -b "$adjust"'(adjust RUN-WITH-LAST-VALS "rgb.png" "last.png" 100 0 157 131 0 0 0 '"$last)" \
  -b "$adjust"'(adjust RUN-NONINTERACTIVE "rgb.png" "offset.png" 31 17 150 90 45 -30 15
        (lambda (i) (gimp-layer-set-offsets (car (gimp-image-get-active-drawable i)) 40 -20)))' \
  -b "$adjust"'(adjust RUN-NONINTERACTIVE "rgb.png" "grey.png" 0 0 9 9 10 0 0
        (lambda (i) (gimp-image-convert-grayscale i)))' \
  -b "$adjust"'(adjust RUN-NONINTERACTIVE "rgb.png" "u16.png" 0 0 9 9 10 0 0
        (lambda (i) (gimp-image-convert-precision i PRECISION-U16-GAMMA)))' \
  -b "$adjust"'(adjust RUN-NONINTERACTIVE "rgb.png" "hue.png" 0 0 9 9 181 0 0)' \
  -b '(gimp-quit 0)' >gimp.log 2>&1 || status=$?
[ "$status" -eq 0 ] || { cat gimp.log >&2; echo "gimp-console failed ($status)" >&2; exit 1; }

"$pixels" check rgb.png rgb-out.png 31 17 150 90 "HLS  HVAL120 LVAL-15 SVAL40;"
"$pixels" check rgba.png rgba-out.png 0 40 120 110 "HLS  HVAL-75 LVAL30 SVAL-60;"
"$pixels" check rgb.png last.png 100 0 157 131 "HLS  HVAL-150 LVAL10 SVAL-35;"
# The layer moved by (40, -20): the selection falls on its pixels (-9, 37) on.
"$pixels" check rgb.png offset.png 0 37 141 90 "HLS  HVAL45 LVAL-30 SVAL15;"

refused() {  # refused OUTPUT MESSAGE
  if [ -e "$1" ] || ! grep -qF "$2" gimp.log; then
    cat gimp.log >&2
    echo "GIMP: no refusal \"$2\" for $1" >&2
    exit 1
  fi
  echo "GIMP: refused $1: $2"
}
refused grey.png '"Background" is not an RGB layer'
refused u16.png 'the image is 16-bit gamma integer, not 8-bit gamma integer'
refused hue.png 'hue 181 is outside -180..180'
