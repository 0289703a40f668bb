#!/bin/sh
# Installs the build tools and libraries that are missing (Debian packages);
# with the argument "test", also what the tests drive: valgrind, and the
# applications that load the frei0r adapter.
set -eu
packages="cmake g++ clang libclang-rt-14-dev pkg-config dpkg-dev file libpng-dev libjpeg-dev libgtest-dev libbenchmark-dev"
if [ "${1:-}" = test ]; then
  packages="$packages valgrind frei0r-plugins-dev ffmpeg gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-bad"
fi
missing=""
for p in $packages; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  # shellcheck disable=SC2086
  $sudo_cmd apt-get install -y -qq --no-install-recommends $missing
fi
