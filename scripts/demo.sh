#!/bin/sh
# Installs what is missing, builds, and renders the demo chart before and
# after a visible adjustment. Usage: scripts/demo.sh [OUTPUT.png]
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
cmake -S . -B build -DHLSFILTER_BUILD_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target hlsadjust hlsfilter >/dev/null
output=${1:-build/demo.png}
build/host/hlsadjust --hue 120 --lightness 5 --saturation 30 --force --demo "$output"
