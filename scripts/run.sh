#!/usr/bin/env bash
# The main job: set up and build, generate a realistic tree and crawl it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
exec build/bench/crawl_bench "$@"
