#!/bin/sh
# Builds the libFuzzer targets (clang, ASan+UBSan) and runs each for the given
# number of seconds (default 45) from its seed corpus in tests/fuzz/corpus.
# New inputs go to a scratch copy; a crash fails the run and leaves its input
# in build-fuzz/artifacts, to be fixed and added to the corpus.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-45}
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHLSFILTER_FUZZ=ON -DHLSFILTER_BUILD_TESTS=OFF -DHLSFILTER_BUILD_BENCHMARKS=OFF \
  -DHLSFILTER_WERROR=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)" >/dev/null
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p build-fuzz/artifacts
for target in params process conversions decode_bmp decode_ppm decode_tiff decode_webp decode_image \
    whole_path exif; do
  cp -r "tests/fuzz/corpus/$target" "$scratch/$target"
  limits="-max_len=4096"
  case $target in
    # The decoders run with a memory limit of 64 MiB (fuzz_decoders.cpp): one
    # allocation beyond it, or a process grown far past it and the sanitizer's
    # quarantine, is a failure. The image seeds include a JPEG of hundreds of
    # scans, 23 KB long.
    decode_image) limits="-max_len=32768 -malloc_limit_mb=80 -rss_limit_mb=768" ;;
    # Decoding, then encoding into every format and decoding each again.
    whole_path) limits="-max_len=8192 -malloc_limit_mb=80 -rss_limit_mb=768" ;;
    decode_*) limits="-max_len=4096 -malloc_limit_mb=80 -rss_limit_mb=768" ;;
  esac
  # shellcheck disable=SC2086
  if ! build-fuzz/tests/fuzz/fuzz_$target -max_total_time="$seconds" $limits \
      -artifact_prefix="build-fuzz/artifacts/$target-" "$scratch/$target" >"$scratch/$target.log" 2>&1; then
    tail -n 40 "$scratch/$target.log" >&2
    echo "fuzz_$target failed; its input is in build-fuzz/artifacts" >&2
    exit 1
  fi
  runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$scratch/$target.log")
  echo "fuzz_$target: $runs runs in $seconds s, no failure"
done
