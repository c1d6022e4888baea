#!/usr/bin/env bash
# CPU cost of one short connection (connect, 64 bytes each way, close) for each party: the load
# generator, the target and the relay, direct and through a pellar "tcp" mapping, two runs each.
# On loopback the relay carries the kernel work of both its connections, so its cost per
# connection is close to the load's and the target's together; with equal core shares that
# bounds the relayed rate near load / (load + target) of the direct one.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
P=$PORT_BASE
spawn echo-close "${ON_TARGET[@]}" "$BIN/echosrv" -listen 127.0.0.1:$((P+1)) -threads "$NTARGET" -close-after 64
ECHO=$SPAWNED
wait_listen tcp $((P+1))
start_pellar "$(tcp_mapping rate $((P+2)) $((P+1)))" tcp $((P+2))
sleep 0.5
for path in direct pellar direct pellar; do
  [ $path = direct ] && port=$((P+1)) || port=$((P+2))
  e0=$(busy_ticks $ECHO); r0=$(busy_ticks $RELAY_PID)
  out=$( { /usr/bin/time -f "%U %S" "${ON_LOAD[@]}" "$BIN/connrate" -addr "127.0.0.1:$port" -c 128 -d 3 -threads $NLOAD; } 2>&1 )
  e1=$(busy_ticks $ECHO); r1=$(busy_ticks $RELAY_PID)
  ok=$(kv ok "$out"); lt=$(tail -1 <<<"$out")
  awk -v ok=$ok -v e=$((e1-e0)) -v r=$((r1-r0)) -v lt="$lt" -v hz=$CLK_TCK -v path=$path 'BEGIN { split(lt, a, " "); printf "%-7s conns=%d  CPU us per connection: load %.1f  target %.1f  relay %.1f\n", path, ok, (a[1]+a[2])*1e6/ok, e/hz*1e6/ok, r/hz*1e6/ok }'
done
