#!/usr/bin/env bash
# Mail egress throughput: 10 KiB messages straight to a receiving server (aiosmtpd) and through
# the agent's mail egress (with DKIM signing, rate limit raised) in one run, with the ratio, the
# latency, the CPU per message and the agent's memory. The receiving server runs on SINK_CORES
# (default 2), the tool (load and agent) on AGENT_CORES (default 3-4). Arguments pass through to
# mailrate (-n, -c, -size).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${PELLAR_BIN:-$ROOT/build/release/bin}
[ -x "$BIN/mailrate" ] || { echo "missing $BIN/mailrate: cmake -S . -B build/release -G Ninja -DPELLAR_TESTS=OFF -DPELLAR_BENCH=ON && cmake --build build/release" >&2; exit 2; }
SINK_CORES=${SINK_CORES:-2}
AGENT_CORES=${AGENT_CORES:-3-4}
DIR=$(mktemp -d)
PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
taskset -c "$SINK_CORES" /usr/bin/python3 "$ROOT/tests/fixtures/mailsink.py" --port "$PORT" --out "$DIR/out" > "$DIR/ready" 2>/dev/null &
SINK=$!
trap 'kill $SINK 2>/dev/null; wait $SINK 2>/dev/null; rm -rf "$DIR"' EXIT
for _ in $(seq 1 100); do grep -q ready "$DIR/ready" 2>/dev/null && break; sleep 0.1; done
taskset -c "$AGENT_CORES" "$BIN/mailrate" -sink "127.0.0.1:$PORT" -sink-dir "$DIR/out" -sink-pid "$SINK" "$@" 2>/dev/null
