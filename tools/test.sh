#!/usr/bin/env bash
# Builds Orvell with AddressSanitizer and UndefinedBehaviorSanitizer, runs every test through
# CTest, then runs each fuzz target briefly over its seed corpus.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
build=${ORVELL_TEST_BUILD:-$root/build/test}
fuzz_seconds=${ORVELL_FUZZ_SECONDS:-20}
jobs=${ORVELL_JOBS:-$(nproc)}

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g" -DCMAKE_C_FLAGS_DEBUG="-O0 -g" \
  -DORVELL_SANITIZE=ON -DORVELL_FUZZ=ON -DORVELL_TESTS=ON
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300

shopt -s nullglob
for target in "$build"/bin/fuzz_*; do
  name=$(basename "$target")
  work=$(mktemp -d)
  seeds=()
  if [ -d "$root/fuzz/corpus/$name" ]; then
    seeds+=("$root/fuzz/corpus/$name")
  fi
  echo "== $name (${fuzz_seconds}s)"
  status=0
  "$target" -max_total_time="$fuzz_seconds" -print_final_stats=1 -rss_limit_mb=4096 \
    "$work" "${seeds[@]}" >"$work.log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then cat "$work.log"; else tail -n 6 "$work.log"; fi
  rm -rf "$work" "$work.log"
  if [ "$status" -ne 0 ]; then
    echo "$name failed" >&2
    exit "$status"
  fi
done
echo "All tests passed."
