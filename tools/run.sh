#!/usr/bin/env bash
# Sets up, builds and runs Orvell on this computer: the development service in the background
# (on 127.0.0.1:8795) and the application in the foreground, signed in to that service. The
# agents whose programs were built start with the application. Ctrl-C quits the application,
# which stops its agents; the service stops with it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-25G}
build=${ORVELL_RUN_BUILD:-$root/build/run}
jobs=${ORVELL_JOBS:-$(nproc)}

"$root/tools/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVELL_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs"

log=$(mktemp)
"$build/bin/OrvellDevService" >"$log" 2>&1 &
service=$!
stop_service() {
  kill "$service" 2>/dev/null || true
  wait "$service" 2>/dev/null || true
  rm -f "$log"
}
trap stop_service EXIT

# Its first line says where it listens; it stops at once when it can't.
for _ in $(seq 1 300); do
  if grep -q '^Listening on ' "$log"; then break; fi
  if ! kill -0 "$service" 2>/dev/null; then
    cat "$log" >&2
    echo "The development service didn't start." >&2
    exit 1
  fi
  sleep 0.1
done
if ! grep -q '^Listening on ' "$log"; then
  echo "The development service didn't say where it listens." >&2
  exit 1
fi
head -n 1 "$log"
token_file="${XDG_DATA_HOME:-$HOME/.local/share}/Orvell Dev Service/control-token"
echo "Control token: $token_file"

"$build/bin/OrvellMac" --local --sign-in
