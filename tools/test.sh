#!/usr/bin/env bash
# Runs every test in three builds, each in its own folder under build/ (warnings are errors):
#   build/test       clang with AddressSanitizer and UndefinedBehaviorSanitizer: every test
#                    through CTest, then every fuzz target over its seed corpus, side by side,
#                    each for ORVELL_FUZZ_SECONDS (20 by default);
#   build/test-gcc   g++ (the compiler a plain cmake picks), RelWithDebInfo: every test;
#   build/test-tsan  clang with ThreadSanitizer: the test programs listed in tsan_programs.
# ORVELL_JOBS caps the build jobs, the tests run at once and the fuzz targets run at once (all
# cores by default). ccache is used when installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-25G}
builds=${ORVELL_TEST_BUILDS:-$root/build}
fuzz_seconds=${ORVELL_FUZZ_SECONDS:-20}
jobs=${ORVELL_JOBS:-$(nproc)}

# The test programs whose tests run again under ThreadSanitizer: those that start threads.
# Add a program here by its CMake target name.
tsan_programs=(platform_tests connectors_browser_tests agents_tests app_model_tests)

started=$SECONDS
section() { echo "== $1 ($((SECONDS - started))s so far)"; }

# configure <folder> <cmake options...>; build <folder> [targets...]; run_tests <folder> [ctest options...]
configure() {
  local folder=$1
  shift
  cmake -S "$root" -B "$folder" -G Ninja -DORVELL_WERROR=ON -DORVELL_TESTS=ON "$@" >/dev/null
}
build() {
  local folder=$1
  shift
  local targets=()
  for target in "$@"; do targets+=(--target "$target"); done
  cmake --build "$folder" -j "$jobs" "${targets[@]}"
}
run_tests() {
  local folder=$1
  shift
  ctest --test-dir "$folder" -j "$jobs" --output-on-failure --timeout 300 "$@"
}

section "clang, AddressSanitizer and UndefinedBehaviorSanitizer"
configure "$builds/test" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g" -DCMAKE_C_FLAGS_DEBUG="-O0 -g" \
  -DORVELL_SANITIZE=ON -DORVELL_FUZZ=ON
build "$builds/test"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_tests "$builds/test"

section "fuzz targets, ${fuzz_seconds}s each, $jobs at once"
fuzz_logs=$(mktemp -d)
trap 'rm -rf "$fuzz_logs"' EXIT
run_fuzz_target() {
  local target=$1 name
  name=$(basename "$target")
  local work=$fuzz_logs/$name.corpus seeds=()
  mkdir -p "$work"
  if [ -d "$root/fuzz/corpus/$name" ]; then seeds+=("$root/fuzz/corpus/$name"); fi
  if "$target" -max_total_time="$fuzz_seconds" -print_final_stats=1 -rss_limit_mb=2048 \
    "$work" "${seeds[@]}" >"$fuzz_logs/$name.log" 2>&1; then
    echo "$name: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$fuzz_logs/$name.log" | grep -o '[0-9]*$') runs"
  else
    cat "$fuzz_logs/$name.log"
    echo "$name failed" >&2
    return 1
  fi
}
shopt -s nullglob
fuzz_failed=0
running=0
for target in "$builds/test"/bin/fuzz_*; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || fuzz_failed=1
    running=$((running - 1))
  fi
  run_fuzz_target "$target" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || fuzz_failed=1
  running=$((running - 1))
done
if [ "$fuzz_failed" -ne 0 ]; then
  echo "A fuzz target failed." >&2
  exit 1
fi

section "g++, RelWithDebInfo"
configure "$builds/test-gcc" \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
build "$builds/test-gcc"
run_tests "$builds/test-gcc"

section "clang, ThreadSanitizer: ${tsan_programs[*]}"
configure "$builds/test-tsan" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_C_FLAGS_DEBUG="-O1 -g" \
  -DORVELL_THREAD_SANITIZE=ON
build "$builds/test-tsan" "${tsan_programs[@]}"
labels=$(IFS='|'; echo "${tsan_programs[*]}")
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_tests "$builds/test-tsan" -L "^($labels)\$"

section "done"
echo "All tests passed."
