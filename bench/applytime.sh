#!/usr/bin/env bash
# Apply time of 10,000 mappings, of one changed among them and of an unchanged re-apply, with the
# agent on CORES (default: the first two cores of this process), so that a run on a shared
# machine stays on its own cores. Arguments pass through to the applytime tool.
set -euo pipefail
BIN=${PELLAR_BIN:-$(cd "$(dirname "$0")/.." && pwd)/build/release/bin}
[ -x "$BIN/applytime" ] || { echo "missing $BIN/applytime: cmake -S . -B build/release -G Ninja -DPELLAR_TESTS=OFF -DPELLAR_BENCH=ON && cmake --build build/release" >&2; exit 2; }
if [ -z "${CORES:-}" ]; then
  CORES=$(awk '/Cpus_allowed_list/ {print $2}' /proc/self/status | tr ',' '\n' | head -n 1)
  a=${CORES%-*}; b=${CORES#*-}
  CORES=$a; [ "$b" != "$a" ] && CORES="$a,$((a + 1))"
fi
exec taskset -c "$CORES" "$BIN/applytime" "$@" 2>/dev/null
