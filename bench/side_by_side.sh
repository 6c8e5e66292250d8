#!/usr/bin/env bash
# tovalo side by side with plocate and fd on one generated tree; prints a
# Markdown table of medians and ratios. Run by hand on a quiet machine:
#
#   bench/side_by_side.sh [entries] [runs]     default 1000000 entries, 11 runs
#
# Installs plocate and fd-find from Debian when missing, builds the release
# configuration into build/ (TVL_BUILD_DIR to change), writes the tree under /tmp (kept for the
# next run) and works on a temporary HOME.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
entries=${1:-1000000}
runs=${2:-11}

if ! command -v plocate >/dev/null || ! command -v fdfind >/dev/null || [ ! -x /usr/sbin/updatedb.plocate ]; then
  sudo=(); [ "$(id -u)" = 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get install -y plocate fd-find
fi
export PATH="$PATH:/usr/sbin"

build="${TVL_BUILD_DIR:-$here/build}"
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build "$build" -j "${TVL_BUILD_JOBS:-3}" --target tovalo side_by_side static_noop gen_tree

tree="/tmp/tvl-sbs-tree-$entries"
"$build/bench/gen_tree" "$tree" "$entries"

work=$(mktemp -d /tmp/tvl-sbs.XXXXXX)
trap 'HOME="$work/home" TVL_ROOTS="$tree" "$build/src/cli/tovalo" stop >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(free -g | awk '/Mem:/{print $2}') GB;" \
     "load at start: $(cut -d' ' -f1-3 /proc/loadavg); plocate $(plocate --version | head -1 | awk '{print $2}'), $(fdfind --version)"
"$build/bench/side_by_side" --tree "$tree" --work "$work" --noop "$build/bench/static_noop" --runs "$runs"
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
