#!/usr/bin/env bash
# Runs a command with an X display: the current one when DISPLAY is set,
# otherwise a private Xvfb with the openbox window manager (which the
# application's window hints and focus tests need), stopped afterwards.
#
#   scripts/with_display.sh ctest --test-dir build
set -euo pipefail
if [ -n "${DISPLAY:-}" ] && [ -z "${TVL_PRIVATE_DISPLAY:-}" ]; then
  exec "$@"
fi
# -displayfd picks a free display number, so parallel runs never collide.
# -noreset: the server would otherwise start over when its last client
# leaves, dropping every client still connecting (the window manager, while
# the first probe below ends on a busy machine).
fdfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 1440x900x24 -nolisten tcp -noreset 3>"$fdfile" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 1 100); do [ -s "$fdfile" ] && break; sleep 0.05; done
display=":$(head -n1 "$fdfile")"
rm -f "$fdfile"
export DISPLAY=$display
openbox >/dev/null 2>&1 &
wm=$!
cleanup() { kill "$wm" "$xvfb" 2>/dev/null || true; wait "$wm" "$xvfb" 2>/dev/null || true; }
trap cleanup EXIT
# Wait until the window manager has taken the screen.
for _ in $(seq 1 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.05
done
"$@"
