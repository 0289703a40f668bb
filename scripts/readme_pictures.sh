#!/bin/sh
# Remakes the README's pictures with the built hlsadjust (build/ unless
# named): the photograph before and after, and what --saturation does to
# greys and near-greys. docs/chelsea.jpg is the photograph "Chelsea the cat"
# by Stefan van der Walt (CC0), from Debian's python3-skimage 0.19.3-8
# (skimage/data/chelsea.png), saved as JPEG at quality 90.
# Usage: scripts/readme_pictures.sh [BUILD_DIR]
set -eu
cd "$(dirname "$0")/.."
hlsadjust="${1:-build}/host/hlsadjust"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$hlsadjust" -q --force --lightness 15 --saturation -30 docs/chelsea.jpg docs/chelsea-paler.jpg
# A grey copy of the photograph, above a grey ramp beside grey noise of a
# few levels (what a scan or a camera gives for grey).
/usr/bin/python3 - "$scratch" <<'PY'
import random, sys
from PIL import Image
scratch = sys.argv[1]
photo = Image.open("docs/chelsea.jpg").convert("L").convert("RGB")
w, h = photo.size
sheet = Image.new("RGB", (w, h + 60))
sheet.paste(photo, (0, 0))
random.seed(1)
for y in range(h, h + 60):
    for x in range(w):
        if x < w // 2:
            v = x * 255 // (w // 2 - 1)
            sheet.putpixel((x, y), (v, v, v))
        else:
            sheet.putpixel((x, y), tuple(128 + random.randint(-3, 3) for _ in range(3)))
sheet.save(scratch + "/greys.png")
PY
"$hlsadjust" -q --saturation 20 "$scratch/greys.png" "$scratch/greys-20.png"
/usr/bin/python3 - "$scratch" <<'PY'
import sys
from PIL import Image
scratch = sys.argv[1]
before, after = Image.open(scratch + "/greys.png"), Image.open(scratch + "/greys-20.png")
out = Image.new("RGB", (before.width * 2 + 8, before.height), (255, 255, 255))
out.paste(before, (0, 0))
out.paste(after, (before.width + 8, 0))
out.save("docs/greys-saturation.jpg", quality=95, subsampling=0)
PY
echo "wrote docs/chelsea-paler.jpg and docs/greys-saturation.jpg"
