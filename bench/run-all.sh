#!/usr/bin/env bash
# Runs the relay benchmarks one after the other (each prints its own table), then the apply
# time and idle memory figures. RUNS, DUR, CONC and PELLAR_BIN pass through to them.
set -uo pipefail
dir=$(dirname "$0")
status=0
for b in tcp udp tls logship applytime idlerss; do
  "$dir/$b.sh" || { echo "$b.sh failed" >&2; status=1; }
  echo
done
exit $status
