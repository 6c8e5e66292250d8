#!/usr/bin/env bash
# Times the desktop application on a private X server with openbox, against
# a running daemon on a generated tree:
#   start-up to hidden-and-ready (hotkeys registered, palette window made),
#   CPU while all windows are hidden (10 s),
#   palette shortcut to palette on screen,
#   last keystroke to the answer's rows (the debounce included).
#
#   bench/app_timings.sh [entries]      default 500000
set -euo pipefail
cd "$(dirname "$0")/.."
entries=${1:-500000}
build=${BUILD_DIR:-build}
export TVL_PRIVATE_DISPLAY=1
exec scripts/with_display.sh bash -c '
set -euo pipefail
build='"$build"' entries='"$entries"'
home=$(mktemp -d /tmp/tvl-appbench-XXXXXX)
trap "HOME=$home $build/src/cli/tovalo stop >/dev/null 2>&1 || true; kill \$app 2>/dev/null || true; rm -rf $home" EXIT
"$build/bench/gen_tree" "$home/tree" "$entries" >/dev/null
HOME=$home TVL_ROOTS=$home/tree "$build/src/cli/tovalo" start >/dev/null
until HOME=$home "$build/src/cli/tovalo" status 2>/dev/null | grep -q "就绪"; do sleep 0.2; done
dir="$home/Library/Application Support/tovalo"
mkdir -p "$dir"
echo "palette_hotkey = \"super+alt+KeyP\"" > "$dir/settings.toml"
now() { date +%s%N; }
ms() { echo $(( ($2 - $1) / 1000000 )); }

t0=$(now)
# The update check at start stays on this machine: a closed port.
HOME=$home TOVALLO_UPDATE_URL=https://127.0.0.1:9/version.json "$build/src/app/tovalo_app" >"$home/app.log" 2>&1 &
app=$!
until grep -q "三窗皆隐回读" "$home/app.log"; do sleep 0.002; done
t1=$(now)
echo "start-up to hidden-and-ready: $(ms $t0 $t1) ms"

sleep 1
read -r u1 s1 < <(awk "{print \$14, \$15}" /proc/$app/stat)
sleep 10
read -r u2 s2 < <(awk "{print \$14, \$15}" /proc/$app/stat)
hz=$(getconf CLK_TCK)
echo "idle CPU over 10 s, all windows hidden: $(awk "BEGIN{printf \"%.2f\", (($u2+$s2)-($u1+$s1))*100/$hz/10}") % of one core"

pw=$(xdotool search --name "^palette$" | head -1)
t2=$(now)
xdotool key ctrl+alt+p
until xwininfo -id "$pw" | grep -q IsViewable; do :; done
t3=$(now)
echo "shortcut to palette on screen: $(ms $t2 $t3) ms (xdotool and xwininfo included)"

sleep 0.5
n0=$(grep -c "查询往返" "$home/app.log" || true)
xdotool type --delay 20 "repo"
t4=$(now)
until [ "$(grep -c "查询往返" "$home/app.log" || true)" -gt "$n0" ]; do sleep 0.001; done
t5=$(now)
echo "last keystroke to rows ($entries entries, 60 ms debounce included): $(ms $t4 $t5) ms"
grep "查询往返" "$home/app.log" | tail -1
'
