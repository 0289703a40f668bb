#!/bin/sh
# hlsadjust on a full file system, on every way an output is written: a new
# file, --force, --in-place, through a symbolic link, into a file with a
# second hard link and into a folder the caller may not write. Each run must
# fail with the reason and leave every file as it was; with room, the same
# run succeeds. The file system is a small tmpfs in a private mount
# namespace; where none can be made, the test is skipped (exit 77).
# Usage: disk_full_test.sh HLSADJUST PLUGIN
set -eu
if [ "${1:-}" != inside ]; then
  if ! unshare -rm true 2>/dev/null; then
    echo "skipped: no private mount namespace here (unshare -rm fails), so no full file system"
    exit 77
  fi
  exec unshare -rm sh "$0" inside "$@"
fi
hlsadjust=$2
plugin=$3
scratch=$(mktemp -d)
disk=$scratch/disk
mkdir "$disk"
mount -t tmpfs -o size=8m tmpfs "$disk"
trap 'umount "$disk"; rm -rf "$scratch"' EXIT
"$hlsadjust" --plugin "$plugin" --quiet --demo "$scratch/in.png" >/dev/null
# Stored rows make an output of about 1.7 MB from the 30 KB chart.
adjust() { "$hlsadjust" --plugin "$plugin" --quiet --png-level 0 --hue 40 "$@"; }
failures=0
fail() { echo "FAILED: $case: $*"; failures=$((failures + 1)); }

# Leaves `free` KiB on the file system.
fill() {
  rm -f "$disk/filler"
  avail=$(( $(stat -f -c '%a * %S' "$disk") ))
  head -c $((avail - $1 * 1024)) /dev/zero >"$disk/filler"
}

# Sets up one case in a fresh folder: `files` is what must stay as it was.
setup() {
  rm -rf "$disk/d" "$scratch/saved"
  mkdir "$disk/d" "$scratch/saved"
  cp "$scratch/in.png" "$disk/d/in.png"
  case $case in
    new) ;;
    force) cp "$scratch/in.png" "$disk/d/out.png" ;;
    symlink) cp "$scratch/in.png" "$disk/d/real.png"; ln -s real.png "$disk/d/out.png" ;;
    hardlink) cp "$scratch/in.png" "$disk/d/out.png"; ln "$disk/d/out.png" "$disk/d/other.png" ;;
    hardlink-in-place) ln "$disk/d/in.png" "$disk/d/other.png" ;;
    unwritable) cp "$scratch/in.png" "$disk/d/out.png" ;;
  esac
  (cd "$disk/d" && ls -a >"$scratch/names" && for f in *; do cp -P "$f" "$scratch/saved/$f"; done)
}

run() {
  case $case in
    new) adjust "$disk/d/in.png" "$disk/d/out.png" ;;
    force | symlink | hardlink) adjust --force "$disk/d/in.png" "$disk/d/out.png" ;;
    in-place | hardlink-in-place) adjust --in-place "$disk/d/in.png" ;;
    # Without the right to write the folder: no capability overrides its mode.
    unwritable)
      chmod 555 "$disk/d"
      TMPDIR=$scratch setpriv --bounding-set=-all --inh-caps=-all \
        "$hlsadjust" --plugin "$plugin" --quiet --png-level 0 --hue 40 --force \
        "$disk/d/in.png" "$disk/d/out.png"
      status=$?
      chmod 755 "$disk/d"
      return $status ;;
  esac
}

# The free space in KiB for each case: too little for the new content, but
# where the content is made beside the file and then copied into it, enough
# for that first copy, so that the copy into the file is what runs out.
for entry in new:900 force:900 in-place:900 symlink:900 unwritable:900 hardlink:2400 \
    hardlink-in-place:2400; do
  case=${entry%%:*}
  setup
  fill "${entry#*:}"
  if run 2>"$scratch/errors"; then
    fail "succeeded on a full file system"
  elif ! grep -q "No space left on device" "$scratch/errors"; then
    fail "the error does not say why: $(cat "$scratch/errors")"
  fi
  (cd "$disk/d" && ls -a) | cmp -s - "$scratch/names" || fail "files came or went: $(ls -a "$disk/d")"
  for f in $(cd "$scratch/saved" && ls); do
    if [ -L "$scratch/saved/$f" ]; then
      [ -L "$disk/d/$f" ] || fail "$f is no longer a symbolic link"
    else
      cmp -s "$scratch/saved/$f" "$disk/d/$f" || fail "$f changed"
    fi
  done
  rm -f "$disk/filler"
  run 2>"$scratch/errors" || fail "fails with room: $(cat "$scratch/errors")"
  [ "$failures" -gt 0 ] || echo "$case: refused on a full disk with every file kept; written with room"
done
[ "$failures" -eq 0 ]
