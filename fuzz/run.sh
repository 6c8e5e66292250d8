#!/usr/bin/env bash
# Fuzzes by hand, for a bounded time: builds the harnesses with clang 16 and
# libFuzzer (AddressSanitizer and UBSan on) into build-fuzz, then runs each
# for SECONDS seconds (default 180) starting from its saved corpus. New
# inputs that widen coverage go to build-fuzz/corpus/<name>; a crash input is
# copied into fuzz/corpus/<name> as "crash-*", where the regression test
# (ctest -R Fuzz) runs it from then on.
#
#   fuzz/run.sh [SECONDS] [harness ...]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-180}
shift || true
harnesses=("$@")
# The request and response harnesses need the protocol reader, whose field
# tables are computed at compile time in a way clang 16 with libstdc++ 12
# does not evaluate; they run as corpus tests under g++ only, until it does.
[ ${#harnesses[@]} -gt 0 ] || harnesses=(index_file config query)

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
  -DTVL_FUZZ_ENGINE=libfuzzer -DTVL_BENCH=OFF ${CMAKE_ARGS:-} >/dev/null
targets=()
for h in "${harnesses[@]}"; do targets+=("fuzz_$h"); done
cmake --build build-fuzz --target "${targets[@]}" -j "${JOBS:-3}"

for h in "${harnesses[@]}"; do
  work=build-fuzz/corpus/$h
  mkdir -p "$work" "build-fuzz/crashes/$h"
  log=build-fuzz/$h.log
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "build-fuzz/fuzz/fuzz_$h" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -artifact_prefix="build-fuzz/crashes/$h/" -print_final_stats=1 "$work" "fuzz/corpus/$h" >"$log" 2>&1 || true
  for c in build-fuzz/crashes/"$h"/*; do
    [ -e "$c" ] || continue
    cp "$c" "fuzz/corpus/$h/$(basename "$c")"
  done
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
  crashes=$(ls "build-fuzz/crashes/$h" | wc -l)
  echo "$h: $runs executions in $secs s, $crashes crash inputs"
done
