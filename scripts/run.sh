#!/usr/bin/env bash
# The main job: set up and build, start the daemon on HOME (or on the folders
# given in TVL_ROOTS, separated by ":"), wait until it is ready, then show the
# status and one query. With an X display it then starts the desktop
# application (hidden until its palette shortcut, Alt+Space, is pressed).
# The daemon keeps running; `build/src/cli/tovalo stop` ends it.
#
#   scripts/run.sh [query text]        default query: "report"
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >/dev/null
tovalo=build/src/cli/tovalo

"$tovalo" start || true   # an engine that already runs is fine
for _ in $(seq 1 600); do
  if "$tovalo" status 2>/dev/null | grep -q '^状态: 就绪'; then break; fi
  sleep 0.5
done
"$tovalo" status
"$tovalo" query "${1:-report}" | head -n 25

if [ -n "${DISPLAY:-}" ]; then
  app=build/src/app/tovalo_app
  "$app" >/dev/null 2>&1 &
  for _ in $(seq 1 50); do
    [ -S "${HOME}/Library/Application Support/tovalo/app.sock" ] && break
    sleep 0.1
  done
  echo
  echo "tovalo_app 已启动(窗口隐藏)。按 Alt+Space 唤起搜索悬浮条(若被窗口管理器占用则为 Alt+Shift+Space);"
  echo "再次运行 $app 也会显示悬浮条。"
fi
