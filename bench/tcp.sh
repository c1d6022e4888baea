#!/usr/bin/env bash
# TCP relay benchmark: pellar against HAProxy (mode tcp), both with the same thread count and the
# same mappings to the same local targets, and both against the direct path. Measures bulk
# throughput with 1 and 8 connections (iperf3; one client/server pair per connection, each through
# its own mapping), the short-connection rate at fixed concurrency (connrate against an echo
# target), and the resident memory per idle relayed connection (idleconns; fresh relay processes,
# RSS before and after, divided). Prints medians of RUNS runs and the ratios.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

STREAMS=8
CONC=${CONC:-128}          # concurrent connrate loops
IDLE=${IDLE:-5000}         # idle connections for the memory figure
P=$PORT_BASE
IPERF=$P                   # iperf3 servers: P .. P+7
PELLAR_BULK=$((P + 10))    # pellar mappings to them
HAPROXY_BULK=$((P + 20))   # haproxy listeners to them
ECHO_CLOSE=$((P + 30))     # echo target that closes after 64 bytes (connrate)
ECHO_HOLD=$((P + 31))      # echo target that keeps connections (idle)
PELLAR_RATE=$((P + 40)); PELLAR_IDLE=$((P + 41))
HAPROXY_RATE=$((P + 50)); HAPROXY_IDLE=$((P + 51))

# Both relays get file descriptors for the idle test: as many as this shell may give.
ulimit -n "$(ulimit -Hn)"

for ((i = 0; i < STREAMS; i++)); do
  spawn iperf3-$i "${ON_TARGET[@]}" iperf3 -s -p $((IPERF + i)) -B 127.0.0.1
done
spawn echo-close "${ON_TARGET[@]}" "$BIN/echosrv" -listen 127.0.0.1:$ECHO_CLOSE -threads "$NTARGET" -close-after 64
spawn echo-hold "${ON_TARGET[@]}" "$BIN/echosrv" -listen 127.0.0.1:$ECHO_HOLD -threads "$NTARGET"
wait_listen tcp $(seq $IPERF $((IPERF + STREAMS - 1))) $ECHO_CLOSE $ECHO_HOLD

pellar_maps() {
  local m=() i
  for ((i = 0; i < STREAMS; i++)); do m+=("$(tcp_mapping bulk$i $((PELLAR_BULK + i)) $((IPERF + i)))"); done
  m+=("$(tcp_mapping rate $PELLAR_RATE $ECHO_CLOSE)" "$(tcp_mapping idle $PELLAR_IDLE $ECHO_HOLD)")
  join "${m[@]}"
}
start_pellar_all() { start_pellar "$(pellar_maps)" tcp $(seq $PELLAR_BULK $((PELLAR_BULK + STREAMS - 1))) $PELLAR_RATE $PELLAR_IDLE; }

start_haproxy() {
  local cfg="$WORK/haproxy.cfg" i
  {
    printf 'global\n  nbthread %d\n  maxconn 9000\n\n' "$RELAY_THREADS"
    printf 'defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 120s\n  timeout server 120s\n\n'
    for ((i = 0; i < STREAMS; i++)); do
      printf 'listen bulk%d\n  bind 127.0.0.1:%d\n  server s 127.0.0.1:%d\n\n' $i $((HAPROXY_BULK + i)) $((IPERF + i))
    done
    printf 'listen rate\n  bind 127.0.0.1:%d\n  server s 127.0.0.1:%d\n\n' $HAPROXY_RATE $ECHO_CLOSE
    printf 'listen idle\n  bind 127.0.0.1:%d\n  server s 127.0.0.1:%d\n' $HAPROXY_IDLE $ECHO_HOLD
  } >"$cfg"
  spawn haproxy "${ON_RELAY[@]}" haproxy -db -f "$cfg"
  HAPROXY_PID=$SPAWNED
  wait_listen tcp $(seq $HAPROXY_BULK $((HAPROXY_BULK + STREAMS - 1))) $HAPROXY_RATE $HAPROXY_IDLE
}

# bulk FIRST_PORT N: N iperf3 clients in parallel for DUR seconds, one per port from FIRST_PORT;
# prints the summed received rate in Gbit/s.
bulk() {
  local first=$1 n=$2 i files=()
  for ((i = 0; i < n; i++)); do
    files+=("$WORK/iperf.$i.json")
    "${ON_LOAD[@]}" iperf3 -c 127.0.0.1 -p $((first + i)) -t "$DUR" -J >"$WORK/iperf.$i.json" 2>&1 &
  done
  wait $(jobs -p) 2>/dev/null || true
  /usr/bin/python3 - "${files[@]}" <<'EOF'
import json, sys
total = 0.0
for f in sys.argv[1:]:
    try:
        total += json.load(open(f))["end"]["sum_received"]["bits_per_second"]
    except Exception as e:
        print("iperf3 failed: %s: %s" % (f, open(f).read()[-300:]), file=sys.stderr)
        sys.exit(1)
print("%.2f" % (total / 1e9))
EOF
}

connrate() {
  local out
  out=$("${ON_LOAD[@]}" "$BIN/connrate" -addr "127.0.0.1:$1" -c "$CONC" -d "$DUR" -threads "$NLOAD")
  [ "$(kv errors "$out")" = 0 ] || echo "connrate $1: $out" >&2
  kv rate "$out"
}

start_pellar_all
start_haproxy
for ((run = 1; run <= RUNS; run++)); do
  echo "run $run/$RUNS" >&2
  for path in direct pellar haproxy; do
    case $path in
      direct) bp=$IPERF; rp=$ECHO_CLOSE; pid=$$ ;;
      pellar) bp=$PELLAR_BULK; rp=$PELLAR_RATE; pid=$RELAY_PID ;;
      haproxy) bp=$HAPROXY_BULK; rp=$HAPROXY_RATE; pid=$HAPROXY_PID ;;
    esac
    measure "bulk1.$path" "$pid" bulk "$bp" 1
    measure "bulk8.$path" "$pid" bulk "$bp" "$STREAMS"
    measure "rate.$path" "$pid" connrate "$rp"
  done
done
stop "$HAPROXY_PID"
stop_pellar

# idle PORT RELAY_PID: opens IDLE connections through PORT and prints
# "<bytes per connection> <fds per connection> <connections echoed>".
idle() {
  local port=$1 pid=$2 rss0 rss1 fd0 fd1 out ready i
  sleep 0.5
  rss0=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status"); fd0=$(ls "/proc/$pid/fd" | wc -l)
  spawn idle "${ON_LOAD[@]}" "$BIN/idleconns" -addr "127.0.0.1:$port" -n "$IDLE" -timeout 20 -hold 60
  local ip=$SPAWNED
  for ((i = 0; i < 250; i++)); do grep -q ready= "$WORK/idle.log" && break; sleep 0.1; done
  sleep 0.5
  rss1=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status"); fd1=$(ls "/proc/$pid/fd" | wc -l)
  out=$(cat "$WORK/idle.log")
  stop "$ip"
  ready=$(kv ready "$out")
  [ "${ready:-0}" = "$IDLE" ] || echo "idle through $port: only ${ready:-0} of $IDLE connections set up ($out)" >&2
  awk -v a="$rss0" -v b="$rss1" -v f0="$fd0" -v f1="$fd1" -v n="${ready:-0}" \
    'BEGIN { if (n == 0) print "- - 0"; else printf "%.0f %.1f %d\n", (b - a) * 1024 / n, (f1 - f0) / n, n }'
}
for ((run = 1; run <= RUNS; run++)); do
  start_pellar_all
  read -r b f n <<<"$(idle $PELLAR_IDLE "$RELAY_PID")"
  R[mem.pellar]+="$b "; R[fd.pellar]+="$f "; R[n.pellar]+="$n "
  stop_pellar
  start_haproxy
  read -r b f n <<<"$(idle $HAPROXY_IDLE "$HAPROXY_PID")"
  R[mem.haproxy]+="$b "; R[fd.haproxy]+="$f "; R[n.haproxy]+="$n "
  stop "$HAPROXY_PID"
done

for m in bulk1 bulk8 rate; do
  d=$(med $m.direct); p=$(med $m.pellar); h=$(med $m.haproxy)
  case $m in
    bulk1) label="bulk 1 stream (Gbit/s)" ;;
    bulk8) label="bulk $STREAMS streams (Gbit/s)" ;;
    rate) label="short connections/s (c=$CONC)" ;;
  esac
  row "$label" "$d" "$p" "$h" "$(ratio "$p" "$d")" "$(ratio "$h" "$d")" "$(ratio "$p" "$h")" "$(cpu $m.pellar)" "$(cpu $m.haproxy)"
done
pm=$(med mem.pellar); hm=$(med mem.haproxy)
row "RSS bytes per idle conn (n=$IDLE)" "-" "$pm" "$hm" "-" "-" "$(ratio "$pm" "$hm")" "-" "-"
row "fds per idle conn" "-" "$(med fd.pellar)" "$(med fd.haproxy)" "-" "-" "-" "-" "-"
row "idle conns set up" "-" "$(med n.pellar)" "$(med n.haproxy)" "-" "-" "-" "-" "-"
echo
echo "TCP relay, $PINNING, $RELAY_THREADS relay threads, median of $RUNS x ${DUR}s"
print_table "$(printf '%s\t' metric direct pellar haproxy pellar/direct haproxy/direct pellar/haproxy "pellar cores" "haproxy cores")"
