#!/usr/bin/env bash
# Relayed round trips while the control plane answers, stalls and is stopped. Five "tcp" mappings
# to one echo target (the measured one is the fourth); connrtt opens RATE short connections per
# second through it, so the agent logs RATE access records per second. Each run measures, for
# PHASE seconds each: the direct path (no relay), the relay with corvane-dev answering, with its
# log POSTs held unanswered (the stall hook), and with corvane-dev stopped. Prints the medians of
# p50/p99, the p99 against the answering case, the connection rate, failed connections, and the
# agent's CPU (cores, and microseconds per relayed connection).
# Goal: p99 within 10% of the answering case, agent CPU within 0.05 cores of it.
set -euo pipefail
DUR=${PHASE:-${DUR:-10}}  # seconds per case (lib.sh names it in its header line)
source "$(dirname "$0")/lib.sh"
[ -x "$BIN/connrtt" ] || { echo "missing $BIN/connrtt" >&2; exit 2; }

RATE=${RATE:-2000}     # connections (and access records) per second
PHASE=$DUR
SETTLE=${SETTLE:-4}    # seconds after a change of the control plane before measuring (one tick)
P=$PORT_BASE
ECHO=$((P + 30))
MAPS=$((P + 40))       # five mappings: MAPS .. MAPS+4
MEASURED=$((MAPS + 3))
CPORT=$((PORT_BASE + 99))  # corvane-dev, as start_pellar puts it

spawn echo "${ON_TARGET[@]}" "$BIN/echosrv" -listen 127.0.0.1:$ECHO -threads "$NTARGET" -close-after 64
wait_listen tcp $ECHO

maps() {
  local m=() i
  for ((i = 0; i < 5; i++)); do m+=("$(tcp_mapping m$i $((MAPS + i)) $ECHO)"); done
  join "${m[@]}"
}

dev() {
  curl -fsS -X POST -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$CPORT/dev/status?$1" >/dev/null
}

declare -A P50 P99 RT ER US
# phase NAME PORT: one connrtt run against PORT, with the agent's CPU over it.
phase() {
  local name=$1 port=$2 t0 t1 s0 s1 out cores
  t0=$(busy_ticks "$RELAY_PID"); s0=$(date +%s.%N)
  out=$("${ON_LOAD[@]}" "$BIN/connrtt" -addr 127.0.0.1:$port -rate "$RATE" -d "$PHASE" -threads 4)
  t1=$(busy_ticks "$RELAY_PID"); s1=$(date +%s.%N)
  cores=$(awk -v t=$((t1 - t0)) -v hz="$CLK_TCK" -v a="$s0" -v b="$s1" 'BEGIN { printf "%.3f", t / hz / (b - a) }')
  P50[$name]+="$(kv p50us "$out") "
  P99[$name]+="$(kv p99us "$out") "
  RT[$name]+="$(kv rate "$out") "
  ER[$name]+="$(kv errors "$out") "
  C[$name]+="$cores "
  US[$name]+="$(awk -v c="$cores" -v r="$(kv rate "$out")" 'BEGIN { if (r > 0) printf "%.1f", c * 1e6 / r; else print 0 }') "
  echo "  $name: $out agent_cores=$cores" >&2
}

for ((run = 1; run <= RUNS; run++)); do
  echo "run $run" >&2
  start_pellar "$(maps)" tcp $(seq $MAPS $((MAPS + 4)))
  sleep 1
  phase direct $ECHO
  phase answering $MEASURED
  dev "stall=1"
  sleep "$SETTLE"
  phase stalled $MEASURED
  dev "stall=0"
  stop "$CORVANE_PID"
  sleep "$SETTLE"
  phase stopped $MEASURED
  stop "$RELAY_PID"
done

m() { local -n a=$1; median ${a[$2]}; }
ANS99=$(m P99 answering)
ANSCPU=$(median ${C[answering]})
for c in direct answering stalled stopped; do
  cpu_now=$(median ${C[$c]})
  row "$c" "$(m P50 $c)" "$(m P99 $c)" "$(ratio "$(m P99 $c)" "$ANS99")" "$(m RT $c)" "$(m ER $c)" \
    "$cpu_now" "$(awk -v a="$cpu_now" -v b="$ANSCPU" 'BEGIN { printf "%+.3f", a - b }')" "$(m US $c)"
done
print_table "$(printf '%s\t' case p50_us p99_us p99/answering conn/s failed agent_cores cores-vs-answering agent_us/conn)"
echo "# goal: p99/answering <= 1.10 and |cores-vs-answering| <= 0.05 for stalled and stopped; $RATE conn/s, ${PHASE}s per case" >&2
