#!/usr/bin/env bash
# TCP relay benchmark: pellar (busy polling off, its default, and on) against HAProxy (mode tcp),
# nginx (stream) and socat, all with the same thread count and the same five mappings to the same
# local targets, and against the direct path. The measured mappings are the third and the fourth,
# never the first, as on a host with several services. Measures bulk throughput with 1 and 8
# streams through one mapping (iperf3 is single-threaded, so eight client/server pairs: the
# mapping lists each server twice, and round-robin over the targets gives each client's control
# and data connection the same server; clients start 0.3 s apart and omit their first 3 s),
# the short-connection rate at fixed concurrency (connrate against an echo target), the CPU each
# relay spends per unit of work, and the resident memory per idle relayed connection (fresh relay
# processes, RSS before and after, divided). Prints medians of RUNS runs and the ratios.
# nginx's stream proxy closes both connections at the first end of stream, where pellar and
# HAProxy pass the half-close on and wait for the other side's end; nginx-hc is nginx with
# proxy_half_close on, the same work as ours (not measured by default; the yardstick of the ratios
# stays HAProxy and plain nginx).
#   PATHS="pellar haproxy"  measures only these paths (direct pellar pellar-poll haproxy nginx nginx-hc socat)
#   IDLE=0                  skips the idle-connection figures
#   METRICS="rate"          measures only these (bulk1 bulk8 rate)
#   PELLAR_EXE=...          another pellar binary
#   VARIANTS="a=/bin/x b=/bin/y"  further pellar binaries measured side by side as paths pellar-a,
#                           pellar-b (busy polling off), e.g. PATHS="pellar pellar-a pellar-b"
set -euo pipefail
RELAY_THREADS=${RELAY_THREADS:-4}
source "$(dirname "$0")/lib.sh"

STREAMS=8
CONC=${CONC:-128}          # concurrent connrate loops
IDLE=${IDLE:-5000}         # idle connections for the memory figure
PATHS=${PATHS:-direct pellar pellar-poll haproxy nginx socat}
METRICS=${METRICS:-bulk1 bulk8 rate}
POLL=${POLL:-200}          # busy-poll window of pellar-poll, microseconds
STAGGER=0.3                # seconds between the starts of the iperf3 clients (all started within the omitted 3 s)
P=$PORT_BASE
IPERF=$P                   # iperf3 servers: P .. P+7
ECHO_CLOSE=$((P + 10))     # echo target that closes after 64 bytes (connrate)
ECHO_HOLD=$((P + 11))      # echo target that keeps connections (idle)
# Each relay's five listeners: base+0 lead, +1 side, +2 rate, +3 bulk, +4 idle.
declare -A BASE=([pellar]=$((P + 20)) [pellar-poll]=$((P + 30)) [haproxy]=$((P + 40)) [nginx]=$((P + 50)) [socat]=$((P + 60)) [nginx-hc]=$((P + 65)))
declare -A VARIANT=() CPORTS=()
vb=$((P + 70)); vc=$((P + 96))
for v in ${VARIANTS:-}; do
  VARIANT[pellar-${v%%=*}]=${v#*=}; BASE[pellar-${v%%=*}]=$vb; CPORTS[pellar-${v%%=*}]=$vc
  vb=$((vb + 5)); vc=$((vc - 1))
done

# Every relay gets file descriptors for the idle test: as many as this shell may give.
ulimit -n "$(ulimit -Hn)"
has() { [[ " $PATHS " == *" $1 "* ]]; }
row_on() { [[ " $METRICS " == *" $1 "* ]]; }

for ((i = 0; i < STREAMS; i++)); do
  spawn iperf3-$i "${ON_TARGET[@]}" iperf3 -s -p $((IPERF + i)) -B 127.0.0.1
done
spawn echo-close "${ON_TARGET[@]}" "$BIN/echosrv" -listen 127.0.0.1:$ECHO_CLOSE -threads "$NTARGET" -close-after 64
spawn echo-hold "${ON_TARGET[@]}" "$BIN/echosrv" -listen 127.0.0.1:$ECHO_HOLD -threads "$NTARGET"
wait_listen tcp $(seq $IPERF $((IPERF + STREAMS - 1))) $ECHO_CLOSE $ECHO_HOLD

# The bulk mapping's targets: each iperf3 server twice in a row.
bulk_targets() {
  local t=() i
  for ((i = 0; i < STREAMS; i++)); do
    t+=("{\"siteId\":\"home\",\"host\":\"127.0.0.1\",\"port\":$((IPERF + i))}" "{\"siteId\":\"home\",\"host\":\"127.0.0.1\",\"port\":$((IPERF + i))}")
  done
  join "${t[@]}"
}
pellar_maps() {
  local b=$1
  join "$(tcp_mapping lead $b $ECHO_HOLD)" "$(tcp_mapping side $((b + 1)) $ECHO_HOLD)" "$(tcp_mapping rate $((b + 2)) $ECHO_CLOSE)" \
    "{\"id\":\"bulk\",\"proto\":\"tcp\",\"bindIp\":\"127.0.0.1\",\"port\":$((b + 3)),\"targets\":[$(bulk_targets)],\"enabled\":true,\"healthSeconds\":-1}" \
    "$(tcp_mapping idle $((b + 4)) $ECHO_HOLD)"
}
declare -A PID
start_one() {  # start_one PATH: starts that relay, its pid in PID[PATH]
  local path=$1 b=${BASE[$1]:-0} i
  case $path in
    pellar*)
      local envs="PELLAR_BUSY_POLL=0" cport=$((P + 98)) exe=$PELLAR_EXE
      [ "$path" = pellar-poll ] && envs="PELLAR_BUSY_POLL=$POLL" && cport=$((P + 97))
      [ -n "${VARIANT[$path]:-}" ] && exe=${VARIANT[$path]} && cport=${CPORTS[$path]}
      PELLAR_EXE=$exe PELLAR_ENV=$envs CPORT=$cport start_pellar "$(pellar_maps $b)" tcp $(seq $b $((b + 4)))
      PID[$path]=$RELAY_PID; PID[$path.cv]=$CORVANE_PID ;;
    haproxy)
      local cfg="$WORK/haproxy.cfg"
      {
        printf 'global\n  nbthread %d\n  maxconn 9000\n\n' "$RELAY_THREADS"
        printf 'defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 120s\n  timeout server 120s\n\n'
        printf 'listen lead\n  bind 127.0.0.1:%d\n  server s 127.0.0.1:%d\n\n' $b $ECHO_HOLD
        printf 'listen side\n  bind 127.0.0.1:%d\n  server s 127.0.0.1:%d\n\n' $((b + 1)) $ECHO_HOLD
        printf 'listen rate\n  bind 127.0.0.1:%d\n  server s 127.0.0.1:%d\n\n' $((b + 2)) $ECHO_CLOSE
        printf 'listen bulk\n  bind 127.0.0.1:%d\n  balance roundrobin\n' $((b + 3))
        for ((i = 0; i < 2 * STREAMS; i++)); do printf '  server s%d 127.0.0.1:%d\n' $i $((IPERF + i / 2)); done
        printf '\nlisten idle\n  bind 127.0.0.1:%d\n  server s 127.0.0.1:%d\n' $((b + 4)) $ECHO_HOLD
      } >"$cfg"
      spawn haproxy "${ON_RELAY[@]}" haproxy -db -f "$cfg"
      PID[$path]=$SPAWNED ;;
    nginx|nginx-hc)
      local cfg="$WORK/$path.conf"
      mkdir -p "$WORK/$path"
      {
        printf 'load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n'
        printf 'worker_processes %d;\ndaemon off;\npid %s/%s.pid;\nerror_log stderr error;\n' "$RELAY_THREADS" "$WORK" "$path"
        printf 'worker_rlimit_nofile 20000;\nevents { worker_connections 9000; }\nstream {\n'
        [ "$path" = nginx-hc ] && printf '  proxy_half_close on;\n'
        printf '  upstream bulk {\n    zone bulk 64k;\n'  # one rotation for all workers
        for ((i = 0; i < 2 * STREAMS; i++)); do printf '    server 127.0.0.1:%d;\n' $((IPERF + i / 2)); done
        printf '  }\n'
        printf '  server { listen 127.0.0.1:%d; proxy_pass 127.0.0.1:%d; }\n' $b $ECHO_HOLD $((b + 1)) $ECHO_HOLD $((b + 2)) $ECHO_CLOSE
        printf '  server { listen 127.0.0.1:%d; proxy_pass bulk; }\n' $((b + 3))
        printf '  server { listen 127.0.0.1:%d; proxy_pass 127.0.0.1:%d; }\n' $((b + 4)) $ECHO_HOLD
        printf '}\n'
      } >"$cfg"
      spawn "$path" "${ON_RELAY[@]}" nginx -p "$WORK/$path" -c "$cfg"
      PID[$path]=$SPAWNED ;;
    socat)  # one process per connection; one target per listener, so no eight-stream row
      local ports=($b $((b + 1)) $((b + 2)) $((b + 3)) $((b + 4))) tgts=($ECHO_HOLD $ECHO_HOLD $ECHO_CLOSE $IPERF $ECHO_HOLD) s
      s="$WORK/socat.sh"
      {
        echo '#!/bin/sh'
        for i in 0 1 2 3 4; do
          echo "socat TCP-LISTEN:${ports[$i]},bind=127.0.0.1,fork,reuseaddr,backlog=4096 TCP:127.0.0.1:${tgts[$i]} &"
        done
        echo wait
      } >"$s"
      spawn socat "${ON_RELAY[@]}" sh "$s"
      PID[$path]=$SPAWNED ;;
  esac
  [ "$path" = direct ] || [[ "$path" == pellar* ]] || wait_listen tcp $(seq $b $((b + 4)))
}
stop_one() {
  [ -n "${PID[$1]:-}" ] && stop "${PID[$1]}"
  [ -n "${PID[$1.cv]:-}" ] && stop "${PID[$1.cv]}"
  PID[$1]=""; PID[$1.cv]=""
}

# bulk PATH N: N iperf3 clients (0.3 s apart, the first 3 s omitted) for DUR seconds through
# PATH's bulk mapping (direct: to the servers); prints the summed received rate in Gbit/s.
bulk() {
  local path=$1 n=$2 i port files=() pids=()
  for ((i = 0; i < n; i++)); do
    files+=("$WORK/iperf.$i.json")
    if [ "$path" = direct ]; then port=$((IPERF + i)); else port=$((${BASE[$path]} + 3)); fi
    timeout $((DUR + 20)) "${ON_LOAD[@]}" iperf3 -c 127.0.0.1 -p $port --connect-timeout 3000 -O 3 -t $((DUR + 3)) -J >"$WORK/iperf.$i.json" 2>&1 &
    pids+=($!)
    sleep $STAGGER
  done
  wait "${pids[@]}" 2>/dev/null || true  # the clients only: the servers are jobs of this shell too
  /usr/bin/python3 - "${files[@]}" <<'PY'
import json, sys
total = 0.0
for f in sys.argv[1:]:
    try:
        total += json.load(open(f))["end"]["sum_received"]["bits_per_second"]
    except Exception as e:
        print("iperf3 failed: %s: %s" % (f, open(f).read()[-300:]), file=sys.stderr)
        print("0")
        sys.exit(0)
print("%.2f" % (total / 1e9))
PY
}

connrate() {
  local port out
  if [ "$1" = direct ]; then port=$ECHO_CLOSE; else port=$((${BASE[$1]} + 2)); fi
  out=$("${ON_LOAD[@]}" "$BIN/connrate" -addr "127.0.0.1:$port" -c "$CONC" -d "$DUR" -threads "$NLOAD")
  [ "$(kv errors "$out")" = 0 ] || echo "connrate $1: $out" >&2
  kv rate "$out"
}

# The relays run side by side during the throughput runs, each measured in turn.
for path in $PATHS; do [ "$path" = direct ] || start_one "$path"; done
sleep 0.5
for ((run = 1; run <= RUNS; run++)); do
  echo "run $run/$RUNS" >&2
  for path in $PATHS; do
    pid=${PID[$path]:-$$}
    if row_on bulk1; then measure "bulk1.$path" "$pid" bulk "$path" 1; fi
    if row_on bulk8 && [ "$path" != socat ]; then measure "bulk8.$path" "$pid" bulk "$path" "$STREAMS"; fi
    if row_on rate; then measure "rate.$path" "$pid" connrate "$path"; fi
  done
done
for path in $PATHS; do stop_one "$path"; done

# idle PATH: opens IDLE connections through PATH's idle mapping and prints
# "<bytes per connection> <fds per connection> <connections echoed>".
idle() {
  local port=$((${BASE[$1]} + 4)) pid=${PID[$1]} rss0 rss1 fd0 fd1 out ready i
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
IDLE_PATHS=""
if [ "$IDLE" -gt 0 ]; then
  for path in $PATHS; do [ "$path" = pellar ] || [ "$path" = haproxy ] && IDLE_PATHS+=" $path"; done
fi
for ((run = 1; run <= RUNS; run++)); do
  for path in $IDLE_PATHS; do
    start_one "$path"
    read -r b f n <<<"$(idle "$path")"
    R[mem.$path]+="$b "; R[fd.$path]+="$f "; R[n.$path]+="$n "
    stop_one "$path"
  done
done

# Best of HAProxy and nginx, the yardstick of the goals.
best() { local m=$1 v b=""; for p in haproxy nginx; do v=$(med "$m.$p" 2>/dev/null || true); [ -n "$v" ] && awk -v v="$v" -v b="${b:-0}" 'BEGIN{exit !(v > b)}' && b=$v; done; echo "${b:-}"; }
RELAYS=""; for path in $PATHS; do [ "$path" = direct ] || RELAYS+=" $path"; done
hdr=(metric); for path in $PATHS; do hdr+=("$path"); done; hdr+=("pellar/best peer" "pellar-poll/best peer")
for m in $METRICS; do
  case $m in
    bulk1) label="bulk 1 stream (Gbit/s)" ;;
    bulk8) label="bulk $STREAMS streams, one mapping (Gbit/s)" ;;
    rate) label="short connections/s (c=$CONC)" ;;
  esac
  cells=("$label"); for path in $PATHS; do cells+=("$( [ -n "${R[$m.$path]:-}" ] && med "$m.$path" || echo -)"); done
  b=$(best $m)
  cells+=("$(ratio "$( [ -n "${R[$m.pellar]:-}" ] && med $m.pellar)" "$b")" "$(ratio "$( [ -n "${R[$m.pellar-poll]:-}" ] && med $m.pellar-poll)" "$b")")
  row "${cells[@]}"
  # CPU per unit of work: microseconds per connection, milliseconds per GB moved.
  case $m in rate) label="  CPU us per connection" ;; *) label="  CPU ms per GB" ;; esac
  cells=("$label")
  for path in $PATHS; do
    if [ "$path" = direct ] || [ -z "${R[$m.$path]:-}" ]; then cells+=("-"); continue; fi
    v=$(med "$m.$path"); c=$(cpu "$m.$path")
    cells+=("$(awk -v v="$v" -v c="$c" -v m=$m 'BEGIN { if (v == 0) print "-"; else if (m == "rate") printf "%.1f", c * 1e6 / v; else printf "%.0f", c * 1000 / (v / 8) }')")
  done
  row "${cells[@]}"
done
for path in $IDLE_PATHS; do
  row "RSS bytes per idle conn, $path (n=$IDLE)" "$(med mem.$path)"
  row "fds per idle conn, $path" "$(med fd.$path)"
done
echo
echo "TCP relay, $PINNING, $RELAY_THREADS relay threads, median of $RUNS x ${DUR}s; measured mappings are the 3rd (rate) and 4th (bulk) of five"
print_table "$(printf '%s\t' "${hdr[@]}")"
