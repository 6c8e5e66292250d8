#!/usr/bin/env bash
# Fuzzes by hand, for a bounded time: builds the harnesses with clang 16 and
# libFuzzer (AddressSanitizer and UBSan on), then runs each for SECONDS
# seconds (default 180) starting from its saved corpus. New inputs that
# widen coverage go to <build>/corpus/<name>; a crash input is copied into
# fuzz/corpus/<name> as "crash-*", where the regression test (ctest -R Fuzz)
# runs it from then on.
#
#   fuzz/run.sh [SECONDS] [harness ...]     (all five when none is named)
#
# The protocol reader gathers its field tables at compile time from records
# holding std::string, which clang 16 cannot evaluate with libstdc++ 12's
# string but can with libc++. So the request and response harnesses build
# against libc++ (packages libc++-16-dev and libc++abi-16-dev) in
# build-fuzz-libcxx; the others build against the product's libstdc++ in
# build-fuzz. Debian's libFuzzer runtime is itself built on libstdc++,
# hence both libraries at link time (their names do not collide).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-180}
shift || true
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=(request response index_file config query)

build_of() {
  case $1 in
    request | response) echo build-fuzz-libcxx ;;
    *) echo build-fuzz ;;
  esac
}

common=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 -DTVL_FUZZ_ENGINE=libfuzzer
  -DTVL_BENCH=OFF)
for dir in build-fuzz build-fuzz-libcxx; do
  targets=()
  for h in "${harnesses[@]}"; do
    [ "$(build_of "$h")" = "$dir" ] && targets+=("fuzz_$h")
  done
  [ ${#targets[@]} -gt 0 ] || continue
  if [ "$dir" = build-fuzz-libcxx ]; then
    cmake -S . -B "$dir" "${common[@]}" -DCMAKE_CXX_FLAGS=-stdlib=libc++ \
      -DCMAKE_EXE_LINKER_FLAGS="-stdlib=libc++ -Wl,--push-state,-Bdynamic,-lstdc++,--pop-state" \
      ${CMAKE_ARGS:-} >/dev/null
  else
    cmake -S . -B "$dir" "${common[@]}" ${CMAKE_ARGS:-} >/dev/null
  fi
  cmake --build "$dir" --target "${targets[@]}" -j "${JOBS:-3}"
done

for h in "${harnesses[@]}"; do
  dir=$(build_of "$h")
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
