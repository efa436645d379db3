#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them (or the ones named as arguments).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-25G}
build=${ORVELL_BENCH_BUILD:-$root/build/bench}
"$root/tools/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release -DORVELL_BENCH=ON -DORVELL_TESTS=OFF
cmake --build "$build" -j "$(nproc)"
shopt -s nullglob
if [ $# -gt 0 ]; then
  for name in "$@"; do "$build/bin/$name"; done
else
  for b in "$build"/bin/bench_*; do "$b"; done
fi
