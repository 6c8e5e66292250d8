#!/usr/bin/env bash
# Runs every test: installs and builds (scripts/setup.sh), runs the whole
# suite with ctest on an X display (a private Xvfb with openbox when none is
# set, for the application's window tests), then the sanitizer runs below.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs=$(nproc)
scripts/with_display.sh ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

# The sanitizer runs (TVL_SKIP_SANITIZERS=1 leaves them out): the whole
# suite once more with AddressSanitizer and UndefinedBehaviorSanitizer in a
# Debug build, the fuzz harnesses' saved corpora included; then the daemon's
# tests with ThreadSanitizer (build-tsan). The soak and the
# kill tests run only above: they take a fixed time and test no code the
# other suites do not reach.
# Nor do the tests that wait on timings a sanitized build cannot keep: the
# one that times a child's start (a background start gives a failing daemon
# 400 ms to exit), and the application's window, tray and settings end-to-end tests, whose
# windows take longer than their deadlines to appear sanitized under the
# software renderer; the application's other tests run.
if [ -z "${TVL_SKIP_SANITIZERS:-${TVL_SKIP_ASAN:-}}" ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTVL_SANITIZE=ON -DTVL_BENCH=OFF ${CMAKE_ARGS:-} >/dev/null
  cmake --build build-asan
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1 \
  LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    scripts/with_display.sh ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900 -E '^Soak\.|^E2E\.SecondStartWhileOneRuns$|^AppE2E\.|^ResultsE2E\.|^TrayE2E\.|^SettingsE2E\.|^GlfwHost\.'

  # The daemon's tests once more with ThreadSanitizer.
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTVL_TSAN=ON -DTVL_BENCH=OFF ${CMAKE_ARGS:-} >/dev/null
  cmake --build build-tsan --target daemon_tests
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 900 -L '^daemon$'
fi
