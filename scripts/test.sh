#!/bin/sh
# Runs every test: builds with g++ (with the vector kernels) and with clang
# (without them), warnings as errors, and runs the suite in both builds, then
# once more under AddressSanitizer and UndefinedBehaviorSanitizer; finally
# installs, builds the example host against the installed tree and checks the
# Debian package.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
jobs=$(nproc)

run_suite() {
  name=$1; shift
  echo "== $name"
  cmake -S . -B "build-$name" -DHLSFILTER_WERROR=ON "$@" >/dev/null
  cmake --build "build-$name" -j "$jobs"
  ctest --test-dir "build-$name" -j "$jobs" --output-on-failure
}

run_suite gcc -DCMAKE_CXX_COMPILER=g++
run_suite clang-scalar -DCMAKE_CXX_COMPILER=clang++ -DHLSFILTER_SIMD=OFF
run_suite sanitize -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHLSFILTER_SANITIZE=address,undefined
sh scripts/package_test.sh
