#!/usr/bin/env bash
# Fuzzes by hand, for a bounded time: builds the harnesses with clang 16 and
# libFuzzer (AddressSanitizer and UBSan on) into build-fuzz, then runs each
# for SECONDS seconds (default 180) starting from its saved corpus. New
# inputs that widen coverage go to build-fuzz/corpus/<name>; a crash input
# is copied into fuzz/corpus/<name> as "crash-*", where the regression test
# (ctest -R Fuzz) runs it from then on. The run stops at a harness's first
# crash, so the time it reports may be shorter than asked.
#
#   fuzz/run.sh [SECONDS] [harness ...]     (all five when none is named)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-180}
shift || true
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=(request response index_file config query)

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
  -DTVL_FUZZ_ENGINE=libfuzzer -DTVL_BENCH=OFF ${CMAKE_ARGS:-} >/dev/null
targets=()
for h in "${harnesses[@]}"; do targets+=("fuzz_$h"); done
cmake --build build-fuzz --target "${targets[@]}" -j "${JOBS:-3}"

for h in "${harnesses[@]}"; do
  dir=build-fuzz
  work=$dir/corpus/$h
  mkdir -p "$work" "$dir/crashes/$h"
  log=$dir/$h.log
  start=$(date +%s)
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$dir/fuzz/fuzz_$h" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -artifact_prefix="$dir/crashes/$h/" -print_final_stats=1 "$work" "fuzz/corpus/$h" >"$log" 2>&1 || true
  took=$(($(date +%s) - start))
  for c in "$dir"/crashes/"$h"/*; do
    [ -e "$c" ] || continue
    cp "$c" "fuzz/corpus/$h/$(basename "$c")"
  done
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
  crashes=$(ls "$dir/crashes/$h" | wc -l)
  echo "$h: $runs executions in $took s, $crashes crash inputs"
done
