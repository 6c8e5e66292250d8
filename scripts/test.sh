#!/usr/bin/env bash
# Runs every test: installs and builds what the tests run (scripts/setup.sh
# with the test_programs target: the benchmarks, which no test runs, are
# left to scripts/setup.sh itself), runs the whole
# suite with ctest on an X display (a private Xvfb with openbox when none is
# set, for the application's window tests), then the sanitizer runs below.
# Arguments go to that first ctest (scripts/test.sh -R '^E2E\.' runs a part
# of the suite the same way).
#
# Tests reach only this machine. After setup (apt needs the network) the
# script runs again in a network namespace of its own whose one interface
# is loopback, so nothing a test does can leave the machine. That takes
# root, as CI has; without it, or where unshare is not permitted, the run
# goes on outside one and says so, unless TVL_REQUIRE_NETNS is set (CI sets
# it), which makes that a failure. Every test also runs with a check
# preloaded (src/testing/loopback_only.c) that refuses and records any name
# looked up but loopback's; a suite that recorded one fails, naming it.
set -euo pipefail
cd "$(dirname "$0")/.."

# The test sources compile a few to a unit in every build here (see
# cmake/test_batches.cmake): on two cores the builds were most of the run.
[ -n "${TVL_IN_NETNS:-}" ] || export CMAKE_ARGS="-DTVL_UNITY_TESTS=ON ${CMAKE_ARGS:-}"

if [ -z "${TVL_IN_NETNS:-}" ]; then
  BUILD_TARGET=test_programs scripts/setup.sh
  why=
  if [ "$(id -u)" -ne 0 ]; then
    why="not run as root"
  elif ! command -v ip >/dev/null || ! unshare --net true 2>/dev/null; then
    why="unshare --net is not permitted here"
  else
    exec unshare --net -- env TVL_IN_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$PWD/scripts/test.sh" "$@"
  fi
  if [ -n "${TVL_REQUIRE_NETNS:-}" ]; then
    echo "scripts/test.sh: cannot run the tests in a network namespace of their own: $why" >&2
    exit 1
  fi
  echo "scripts/test.sh: $why: the tests run without a network namespace of their own" >&2
else
  echo "scripts/test.sh: the tests run in a network namespace of their own (loopback only)" >&2
fi

jobs=$(nproc)
# The sanitized suites wait more than they compute (daemons starting,
# monitor passes, programs started sanitized): twice as many at once keeps
# the processors busy.
waiting_jobs=$((2 * jobs))

# suite <build dir> <command...>: runs the command, then fails the run when
# a test of that build looked a name up, listing each name with its test
# and program, even when the command failed too.
suite() {
  local record=$1/name-lookups.txt status=0
  shift
  rm -f "$record"
  "$@" || status=$?
  if [ -s "$record" ]; then
    echo "scripts/test.sh: tests looked names up; only loopback may be reached:" >&2
    awk -F'\t' '{ sub(/\[[0-9]+\]$/, "", $3); print "  " $1 "  (test " $2 ", program " $3 ")" }' "$record" | sort -u >&2
    status=1
  fi
  return "$status"
}

suite build scripts/with_display.sh ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600 "$@"

# The sanitizer runs (TVL_SKIP_SANITIZERS=1 leaves them out): the whole
# suite once more with AddressSanitizer and UndefinedBehaviorSanitizer in a
# Debug build, the fuzz harnesses' saved corpora included; then the daemon's
# tests with ThreadSanitizer (build-tsan). The soak and the
# kill tests run only above: they take a fixed time and test no code the
# other suites do not reach.
# Nor do the tests that wait on timings a sanitized build cannot keep: the
# application's window, tray and settings end-to-end tests, whose windows
# take longer than their deadlines to appear sanitized under the software
# renderer; the application's other tests run. The sources of the suites
# left out are not compiled in the sanitized builds (src/app/ui/ and
# src/cli/CMakeLists.txt).
# The name look-up check is loaded before the sanitizers' run-time, which
# AddressSanitizer accepts once told not to verify that order.
if [ -z "${TVL_SKIP_SANITIZERS:-${TVL_SKIP_ASAN:-}}" ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTVL_SANITIZE=ON -DTVL_BENCH=OFF ${CMAKE_ARGS:-} >/dev/null
  cmake --build build-asan --target test_programs
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:verify_asan_link_order=0 \
  LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    suite build-asan scripts/with_display.sh ctest --test-dir build-asan --output-on-failure -j "$waiting_jobs" --timeout 900 -E '^Soak\.|^AppE2E\.|^ImeE2E\.|^ResultsE2E\.|^TrayE2E\.|^SettingsE2E\.|^GlfwHost\.'

  # The daemon's tests once more with ThreadSanitizer.
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTVL_TSAN=ON -DTVL_BENCH=OFF ${CMAKE_ARGS:-} >/dev/null
  cmake --build build-tsan --target daemon_tests
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp \
    suite build-tsan ctest --test-dir build-tsan --output-on-failure -j "$waiting_jobs" --timeout 900 -L '^daemon$'
fi
