#!/usr/bin/env bash
# The main job: set up and build, start the daemon on HOME (or on the folders
# given in TVL_ROOTS, separated by ":"), wait until it is ready, then show the
# status and one query. The daemon keeps running; `build/src/cli/tovalo stop`
# ends it.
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
