#!/usr/bin/env bash
# Runs every test: installs and builds (scripts/setup.sh), runs the whole
# suite with ctest on an X display (a private Xvfb with openbox when none is
# set, for the application's window tests), then builds the index-file reader's damaged-file test with
# AddressSanitizer and runs it, so an out-of-bounds read fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs=$(nproc)
scripts/with_display.sh ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

if [ -z "${TVL_SKIP_ASAN:-}" ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTVL_SANITIZE=ON -DTVL_BENCH=OFF >/dev/null
  cmake --build build-asan --target engine_tests
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 -R 'Damaged|Persist|Index|Entry'
fi
