#!/usr/bin/env bash
# The application timed from outside as a user times it, side by side with a
# bare GLFW window (and rofi where it is installed), on a private Xvfb with
# openbox. Run by hand on a quiet machine:
#
#   bench/app_outside.sh [runs] [entries] [app_outside options...]
#       default 20 runs, 100000 entries; e.g. "6 210000 --query e" times the
#       full window's column clicks on about 40,000 matches
#
# Builds the release configuration into build/ (TVL_BUILD_DIR to change) and
# prints a Markdown table of medians and 90th percentiles.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-20}
entries=${2:-100000}
build="${TVL_BUILD_DIR:-$here/build}"
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build "$build" -j "${TVL_BUILD_JOBS:-3}" --target app_outside

echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(free -g | awk '/Mem:/{print $2}') GB;" \
     "Mesa $(dpkg-query -W -f='${Version}' libgl1-mesa-dri 2>/dev/null), GLFW $(dpkg-query -W -f='${Version}' libglfw3 2>/dev/null);" \
     "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
TVL_PRIVATE_DISPLAY=1 "$here/scripts/with_display.sh" "$build/bench/app_outside" --runs "$runs" --entries "$entries" "${@:3}"
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
