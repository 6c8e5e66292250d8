#!/usr/bin/env bash
# Times the tray on a private X server with openbox, a private session bus
# with the tests' own StatusNotifierWatcher, and a daemon on a small tree:
#   Activate to the palette mapped, ContextMenu to the menu with fresh
#   status (tray_bench, 20 tries each), then an idle minute: context
#   switches of the tray's threads and status calls made.
#
#   bench/tray_timings.sh [idle seconds]      default 60
set -euo pipefail
cd "$(dirname "$0")/.."
idle=${1:-60}
build=${BUILD_DIR:-build}
src=$(pwd)
export TVL_PRIVATE_DISPLAY=1
exec scripts/with_display.sh bash -c '
set -euo pipefail
build='"$build"' idle='"$idle"' src='"$src"'
home=$(mktemp -d /tmp/tvl-traybench-XXXXXX)
pids=()
cleanup() {
  HOME=$home "$build/src/cli/tovalo" stop >/dev/null 2>&1 || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT
export HOME=$home XDG_CONFIG_HOME=$home/cfg TOVALLO_UPDATE_URL=https://127.0.0.1:9/version.json
mkdir -p "$home/tree/docs" "$home/cfg"
touch "$home/tree/docs/report.pdf"
dbus-daemon --session --nofork --address="unix:path=$home/bus" >/dev/null 2>&1 &
pids+=($!)
until [ -S "$home/bus" ]; do sleep 0.02; done
export DBUS_SESSION_BUS_ADDRESS=unix:path=$home/bus
/usr/bin/python3 "$src/src/testing/app/sni_watcher.py" "$home/watcher.txt" >/dev/null 2>&1 &
pids+=($!)
until grep -q "watcher up" "$home/watcher.txt" 2>/dev/null; do sleep 0.02; done
TVL_ROOTS=$home/tree "$build/src/cli/tovalo" start >/dev/null
until "$build/src/cli/tovalo" status 2>/dev/null | grep -q "就绪"; do sleep 0.1; done
dir="$home/Library/Application Support/tovalo"
mkdir -p "$dir"
printf "palette_hotkey = \"super+alt+KeyP\"\ncheck_updates = false\n" > "$dir/settings.toml"
"$build/src/app/tovalo_app" >"$home/app.log" 2>&1 &
app=$!
pids+=($app)
until grep -q "^registered " "$home/watcher.txt" 2>/dev/null; do sleep 0.02; done
until grep -q "三窗皆隐回读" "$home/app.log"; do sleep 0.02; done
service=$(awk "/^registered /{print \$2; exit}" "$home/watcher.txt")
palette=$(xdotool search --name "^palette$" | head -n1)
"$build/bench/tray_bench" "$service" "$palette" "$home/app.log" 20

# The idle minute: every thread of the application, and the tray-status
# thread alone (each status call wakes it).
switches() {
  for t in /proc/$app/task/*; do
    printf "%s %s %s\n" "${t##*/}" "$(cat "$t/comm" | tr " " _)" "$(awk "/ctxt_switches/{s+=\$2} END{print s}" "$t/status")"
  done | sort
}
sleep 2
before=$(switches)
calls_before=$(grep -c "托盘状态项\|托盘状态刷新" "$home/app.log" || true)
sleep "$idle"
after=$(switches)
calls_after=$(grep -c "托盘状态项\|托盘状态刷新" "$home/app.log" || true)
echo "idle ${idle} s: context switches by thread (tray threads always listed, others when they woke)"
join <(echo "$before") <(echo "$after") | awk "{d=\$5-\$3; if (d>0 || \$2 ~ /tray/) print \"  \" \$2, d}"
echo "idle ${idle} s: status refreshes logged: $((calls_after - calls_before))"
'
