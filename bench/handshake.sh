#!/usr/bin/env bash
# Handshakes per second: pellar's WireGuard device beside wireguard-go as responders, in one run.
# bench/wghandshake is the initiator (our handshake code at the packet level: one static key per
# peer, a fresh ephemeral key per initiation, every answer checked whole); both responders hold
# the same responder key and the same N peers, each in a process of its own on the same cores, in a
# network namespace that this script creates and removes (initiator and responders on its
# loopback). Two loads, each on both responders in turn, RUNS times:
#   paced   RATE initiations a second (default 500: below the rate at which pellar treats
#           handshakes as a load and asks for cookies, 64 per 100 ms)
#   window  WINDOW initiations unanswered at a time, as fast as the responder answers; both
#           responders may then answer with cookie replies (counted, and their cookies used by
#           the initiations that follow, as a loaded initiator does); initiations left unanswered
#           for 100 ms are given up
# Printed: valid responses per second, cookie replies, the responder's CPU per valid handshake
# (all its threads, from /proc/<pid>/task/*/schedstat) and the ratios, medians of the runs.
#
#   flock /work/wt/bench.lock bash bench/handshake.sh
# Environment: PEERS (1000), RUNS (3), SECS (3), RATE (500), WINDOW (32), RESP_CPUS (2: the
# responders' cores), INIT_CPUS (6-13: the initiator's).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=${PELLAR_BIN:-$ROOT/build/release/bin}
PEERS=${PEERS:-1000} RUNS=${RUNS:-3} SECS=${SECS:-3} RATE=${RATE:-500} WINDOW=${WINDOW:-32}
RESP_CPUS=${RESP_CPUS:-2} INIT_CPUS=${INIT_CPUS:-6-13}
[ -x "$BIN/wghandshake" ] || { echo "missing $BIN/wghandshake (build/release with -DPELLAR_BENCH=ON)" >&2; exit 2; }
for t in wireguard-go wg ip; do command -v $t >/dev/null || { echo "missing $t" >&2; exit 2; }; done
[ "$(id -u)" = 0 ] || { echo "needs root for a network namespace" >&2; exit 2; }

NS=pbhs$$ IF=pbhs$$
WORK=$(mktemp -d /tmp/pellar-handshake.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$NS" 2>/dev/null || true
  rm -f "/var/run/wireguard/$IF.sock"
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
umask 077
in_ns() { ip netns exec "$NS" "$@"; }
# The responders start without a shell function (which would run them in a subshell), so that $!
# is the responder's own process, for its CPU figures and its end.
NSEXEC="ip netns exec $NS"
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{s += $1} END {printf "%.0f", s}'; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

ip netns add "$NS"
in_ns ip link set lo up
PORT_PELLAR=51901 PORT_WG=51902

# The same keys for both: the responder's private key, then the peers' public keys.
"$BIN/wghandshake" keys -peers "$PEERS" >"$WORK/keys"
python3 - "$WORK/keys" "$PORT_WG" >"$WORK/wg.conf" <<'EOF'
import sys
lines = open(sys.argv[1]).read().split()
print("[Interface]\nPrivateKey = %s\nListenPort = %s" % (lines[0], sys.argv[2]))
for i, pub in enumerate(lines[1:]):
    print("[Peer]\nPublicKey = %s\nAllowedIPs = 10.92.%d.%d/32" % (pub, i // 250, 2 + i % 250))
EOF

$NSEXEC taskset -c "$RESP_CPUS" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$IF" >"$WORK/wg.log" 2>&1 &
WGPID=$!; PIDS+=("$WGPID")
for _ in $(seq 1 50); do in_ns wg show "$IF" >/dev/null 2>&1 && break; sleep 0.1; done
in_ns wg setconf "$IF" "$WORK/wg.conf"
in_ns ip link set "$IF" up

$NSEXEC taskset -c "$RESP_CPUS" "$BIN/wghandshake" respond -port "$PORT_PELLAR" -peers "$PEERS" >"$WORK/pellar.log" 2>&1 &
PELLAR_PID=$!; PIDS+=("$PELLAR_PID")
for _ in $(seq 1 100); do grep -q ready "$WORK/pellar.log" 2>/dev/null && break; sleep 0.05; done
grep -q ready "$WORK/pellar.log" || { echo "pellar responder did not start:" >&2; cat "$WORK/pellar.log" >&2; exit 1; }
sleep 1  # both finish their per-peer set-up

# One initiator run against a responder: "<handshakes/s> <cookie replies> <CPU µs per handshake>".
measure() {
  local pid=$1 port=$2 load=$3 c0 c1 out hs valid cookies
  c0=$(cpu_ns "$pid")
  out=$(in_ns taskset -c "$INIT_CPUS" "$BIN/wghandshake" initiate -to "127.0.0.1:$port" -peers "$PEERS" -secs "$SECS" $load)
  c1=$(cpu_ns "$pid")
  echo "$out" >>"$WORK/runs.log"
  hs=$(sed -n 's/.*handshakes\/s \([0-9.]*\).*/\1/p' <<<"$out")
  valid=$(sed -n 's/.*valid \([0-9]*\) .*/\1/p' <<<"$out")
  cookies=$(sed -n 's/.*cookie replies \([0-9]*\) .*/\1/p' <<<"$out")
  awk -v hs="$hs" -v v="$valid" -v c="$cookies" -v a="$c0" -v b="$c1" \
    'BEGIN {printf "%s %s %.1f\n", hs, c, (v > 0 ? (b - a) / 1e3 / v : 0)}'
}

echo "$PEERS peers, responders on CPU $RESP_CPUS, initiator on $INIT_CPUS, $SECS s per run, median of $RUNS runs"
printf '%-14s %-13s %12s %9s %16s\n' load responder handshakes/s cookies "CPU µs/handshake"
for load in "paced" "window"; do
  args=$([ "$load" = paced ] && echo "-rate $RATE" || echo "-window $WINDOW")
  : >"$WORK/p.txt"; : >"$WORK/w.txt"
  for ((r = 0; r < RUNS; r++)); do
    measure "$PELLAR_PID" "$PORT_PELLAR" "$args" >>"$WORK/p.txt"
    measure "$WGPID" "$PORT_WG" "$args" >>"$WORK/w.txt"
  done
  col() { awk -v k="$2" '{print $k}' "$1" | median; }
  ph=$(col "$WORK/p.txt" 1) pc=$(col "$WORK/p.txt" 2) pu=$(col "$WORK/p.txt" 3)
  wh=$(col "$WORK/w.txt" 1) wc=$(col "$WORK/w.txt" 2) wu=$(col "$WORK/w.txt" 3)
  label="$load $([ "$load" = paced ] && echo "$RATE/s" || echo "$WINDOW")"
  printf '%-14s %-13s %12s %9s %16s\n' "$label" pellar "$ph" "$pc" "$pu" "" wireguard-go "$wh" "$wc" "$wu"
  awk -v ph="$ph" -v wh="$wh" -v pu="$pu" -v wu="$wu" 'BEGIN {
    printf "%-14s pellar/wireguard-go: handshakes/s %.2fx, CPU per handshake %.2fx\n", "", (wh > 0 ? ph / wh : 0), (wu > 0 ? pu / wu : 0)}'
done
cat "$WORK/runs.log" >&2
exit 0
