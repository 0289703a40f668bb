#!/bin/sh
# Runs every test: builds with g++ (with the vector kernels and the Python
# package, whose pytest suites run through ctest) and with clang (without
# them), warnings as errors, and runs the suite in both builds, then
# under AddressSanitizer and UndefinedBehaviorSanitizer with clang and with
# g++ (each compiler instruments differently), and
# cross-built for aarch64 (with the NEON kernels) under qemu-aarch64; runs the
# concurrency tests under ThreadSanitizer, the host-style test under
# valgrind, ffmpeg and GStreamer through the frei0r adapter, the GStreamer
# plug-in in gst-launch-1.0, GIMP in batch mode through its plug-in (and
# under a virtual display for its help page), the GEGL operation in the gegl
# tool and through GEGL's API, the 32- and 64-bit Windows DLLs under wine,
# and every fuzz target for FUZZ_SECONDS (default 45) each;
# finally installs, builds the example host against the installed tree,
# imports the installed Python package and checks the Debian package.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh test
jobs=$(nproc)
summary=$(mktemp)
trap 'rm -f "$summary" "$summary.run"' EXIT

run_suite() {
  name=$1; shift
  echo "== $name"
  cmake -S . -B "build-$name" -DHLSFILTER_WERROR=ON "$@" >/dev/null
  cmake --build "build-$name" -j "$jobs"
  status=0
  ctest --test-dir "build-$name" -j "$jobs" --output-on-failure >"$summary.run" 2>&1 || status=$?
  cat "$summary.run"
  cat "$summary.run" >>"$summary"
  [ "$status" -eq 0 ] || exit "$status"
}

run_suite gcc -DCMAKE_CXX_COMPILER=g++ -DHLSFILTER_PYTHON=ON
run_suite clang-scalar -DCMAKE_CXX_COMPILER=clang++ -DHLSFILTER_SIMD=OFF -DHLSFILTER_PYTHON=OFF
run_suite sanitize -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHLSFILTER_SANITIZE=address,undefined
run_suite gcc-sanitize -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHLSFILTER_SANITIZE=address,undefined -DHLSFILTER_BUILD_BENCHMARKS=OFF
run_suite aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DHLSFILTER_REFERENCE_BUILD="$PWD/build-gcc"
echo "== thread sanitizer"
cmake -S . -B build-tsan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHLSFILTER_SANITIZE=thread -DHLSFILTER_BUILD_BENCHMARKS=OFF -DHLSFILTER_WERROR=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target concurrency_test row_stream_test >/dev/null
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/concurrency_test
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/row_stream_test

echo "== valgrind"
valgrind -q --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect \
  build-gcc/tests/host_load_test

echo "== frei0r adapter in ffmpeg and GStreamer"
sh adapters/frei0r/tests/applications_test.sh build-gcc

echo "== GStreamer plug-in in gst-launch-1.0"
if [ -d build-gcc/adapters/gstreamer ]; then
  sh adapters/gstreamer/tests/gstreamer_test.sh build-gcc
else
  echo "skipped: no libgstreamer-plugins-base1.0-dev"
fi

echo "== GIMP plug-in in batch mode"
if command -v gimp-console >/dev/null && [ -d build-gcc/adapters/gimp ]; then
  sh adapters/gimp/tests/gimp_test.sh build-gcc
  sh adapters/gimp/tests/gimp_help_test.sh build-gcc
else
  echo "skipped: no gimp-console or no libgimp2.0-dev"
fi

echo "== GEGL operation in the gegl tool and through GEGL's API"
if command -v gegl >/dev/null && [ -d build-gcc/adapters/gegl ]; then
  sh adapters/gegl/tests/gegl_test.sh build-gcc
else
  echo "skipped: no gegl tool or no libgegl-dev"
fi

echo "== Windows DLLs under wine"
sh windows/test.sh build-gcc

echo "== fuzzing"
sh scripts/fuzz.sh "${FUZZ_SECONDS:-45}"

sh scripts/package_test.sh

passed=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\)/\2 \1/p' "$summary" |
  awk '{p += $1 - $2; f += $2} END {print p " passed, " f " failed"}')
echo "ctest: $passed"
