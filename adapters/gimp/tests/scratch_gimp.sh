# shellcheck shell=sh disable=SC2154
# Sourced with $scratch and $build set. GIMP sets up its settings folder on
# start: this points it at a scratch home and writes $scratch/gimprc, which
# adds the built plug-in to the system's (pass it with --gimprc).
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config"
export XDG_CACHE_HOME="$scratch/home/.cache" XDG_DATA_HOME="$scratch/home/.local/share"
mkdir "$HOME"
# shellcheck disable=SC2016
printf '(plug-in-path "${gimp_plug_in_dir}/plug-ins:%s/adapters/gimp/plug-ins")\n' "$build" \
  >"$scratch/gimprc"
