#!/usr/bin/env bash
# UDP relay benchmark: a pellar "udp" mapping against nginx stream (UDP, reuseport, the same
# worker count as pellar's threads) and socat (UDP-LISTEN with fork, one process per client
# address), all to the same multi-threaded echo target, and the direct path. pellar and nginx
# serve five UDP mappings, as a user's edge would, and the one measured is the fourth: a
# listener that happens to be first would hide how the work is placed on threads. Measures the
# rate of 64-byte datagrams with 32 in flight per socket for 1 and 8 client sockets, the
# datagrams lost, the relay's CPU per datagram (echoed, so relayed once each way), the idle round
# trip (one datagram in flight) p50/p99, and the relay's memory per UDP session. Medians of RUNS
# runs.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

INFLIGHT=32
SOCKETS=8
P=$PORT_BASE
ECHO=$P; SOCAT=$((P + 3))
MAPPINGS=5; MEASURED=4                       # the measured mapping among them, counted from 1
PELLAR=$((P + 10 + MEASURED - 1)); NGINX=$((P + 20 + MEASURED - 1))

spawn udpecho "${ON_TARGET[@]}" "$BIN/udpecho" -listen 127.0.0.1:$ECHO -threads "$NTARGET"
wait_listen udp $ECHO

maps=() ports=()
for ((m = 0; m < MAPPINGS; m++)); do
  maps+=("$(printf '{"id":"udp%d","proto":"udp","bindIp":"127.0.0.1","port":%d,"targets":[{"siteId":"home","host":"127.0.0.1","port":%d}],"enabled":true,"healthSeconds":-1}' $m $((P + 10 + m)) $ECHO)")
  ports+=($((P + 10 + m)))
done
start_pellar "$(IFS=,; echo "${maps[*]}")" udp "${ports[@]}"

for d in /usr/lib/nginx/modules /usr/share/nginx/modules; do
  [ -f "$d/ngx_stream_module.so" ] && STREAM_SO=$d/ngx_stream_module.so && break
done
mkdir -p "$WORK/nginx"
cat >"$WORK/nginx/nginx.conf" <<EOF
${STREAM_SO:+load_module $STREAM_SO;}
worker_processes $RELAY_THREADS;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 8192; }
stream {
$(for ((m = 0; m < MAPPINGS; m++)); do
  printf '  server {\n    listen 127.0.0.1:%d udp reuseport;\n    proxy_pass 127.0.0.1:%d;\n    proxy_timeout 60s;\n  }\n' $((P + 20 + m)) $ECHO
done)
}
EOF
spawn nginx "${ON_RELAY[@]}" nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" -e "$WORK/nginx/error.log"
NGINX_PID=$SPAWNED
spawn socat "${ON_RELAY[@]}" socat -T 30 UDP4-LISTEN:$SOCAT,bind=127.0.0.1,fork,reuseaddr UDP4:127.0.0.1:$ECHO
SOCAT_PID=$SPAWNED
wait_listen udp $NGINX $SOCAT

# load PORT SOCKETS LAT: one udpload run; prints "rate lost p50 p99".
load() {
  local out
  out=$("${ON_LOAD[@]}" "$BIN/udpload" -addr "127.0.0.1:$1" -sockets "$2" -inflight $INFLIGHT -d "$DUR" -lat "$3")
  echo "$(kv rate "$out") $(kv lost "$out") $(kv p50us "$out") $(kv p99us "$out")"
}
one() { load "$1" 1 1; }
many() { load "$1" $SOCKETS 0; }

for ((run = 1; run <= RUNS; run++)); do
  echo "run $run/$RUNS" >&2
  for path in direct pellar nginx socat; do
    case $path in
      direct) port=$ECHO; pid=$$ ;;
      pellar) port=$PELLAR; pid=$RELAY_PID ;;
      nginx) port=$NGINX; pid=$NGINX_PID ;;
      socat) port=$SOCAT; pid=$SOCAT_PID ;;
    esac
    measure "one.$path" "$pid" one "$port"
    measure "many.$path" "$pid" many "$port"
  done
done

# session_rss PORT PID: the relay's resident bytes per UDP session, with $SESSIONS_N clients that
# each send one datagram, get the answer and stay (their sessions live until the idle timeout).
SESSIONS_N=2000
rss_kib() {
  local t=0 p c
  for p in "$@"; do
    for c in $p $(pgrep -P "$p"); do
      [ -r "/proc/$c/status" ] && t=$((t + $(awk '/VmRSS/ {print $2}' "/proc/$c/status")))
    done
  done
  echo "$t"
}
session_rss() {
  local port=$1 pid=$2 r0 r1 py i ready="$WORK/sessions.$1"
  r0=$(rss_kib "$pid")
  python3 - "$port" "$SESSIONS_N" "$ready" <<'PY' &
import socket, sys, time
port, n, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
socks, ok = [], 0
for i in range(n):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(2)
    s.sendto(b"x" * 64, ("127.0.0.1", port))
    try:
        s.recv(100)
        ok += 1
    except OSError:
        pass
    socks.append(s)
open(ready, "w").write(str(ok))
time.sleep(30)
PY
  py=$!
  for ((i = 0; i < 600; i++)); do
    [ -s "$ready" ] && break
    sleep 0.05
  done
  r1=$(rss_kib "$pid")
  kill "$py" 2>/dev/null || true
  wait "$py" 2>/dev/null || true
  [ "$(cat "$ready" 2>/dev/null)" = "$SESSIONS_N" ] || { echo "-"; return; }
  echo $(( (r1 - r0) * 1024 / SESSIONS_N ))
}
echo "sessions" >&2
SESS_PELLAR=$(session_rss $PELLAR "$RELAY_PID")
SESS_NGINX=$(session_rss $NGINX "$NGINX_PID")

# field NAME I: median of the I-th figure (1 rate, 2 lost, 3 p50, 4 p99) of the runs in R[NAME].
field() {
  local vals=() v
  read -ra all <<<"${R[$1]}"
  for ((v = $2 - 1; v < ${#all[@]}; v += 4)); do vals+=("${all[v]}"); done
  median "${vals[@]}"
}
for m in one many; do
  d=$(field $m.direct 1); p=$(field $m.pellar 1); n=$(field $m.nginx 1); s=$(field $m.socat 1)
  [ $m = one ] && label="datagrams/s, 1 socket x $INFLIGHT in flight" || label="datagrams/s, $SOCKETS sockets x $INFLIGHT"
  row "$label" "$d" "$p" "$n" "$s" "$(ratio "$p" "$d")" "$(ratio "$n" "$d")" "$(ratio "$s" "$d")" "$(cpu $m.pellar)" "$(cpu $m.nginx)" "$(cpu $m.socat)"
  row "  lost (median per run)" "$(field $m.direct 2)" "$(field $m.pellar 2)" "$(field $m.nginx 2)" "$(field $m.socat 2)" - - - - - -
done
# usec NAME: the relay's CPU microseconds per echoed datagram over the 8-socket runs (their
# load has no idle round-trip phase, so the CPU is all spent on the counted datagrams).
usec() { awk -v c="$(cpu "$1")" -v r="$(field "$1" 1)" 'BEGIN { if (c == "-" || r == "" || r == 0) print "-"; else printf "%.2f", c * 1e6 / r }'; }
up=$(usec many.pellar); un=$(usec many.nginx); us=$(usec many.socat)
row "relay CPU us per datagram, $SOCKETS sockets" - "$up" "$un" "$us" - - - - - -
row "  pellar/best peer" - "$(ratio "$up" "$(awk -v a="$un" -v b="$us" 'BEGIN { if (b == "-" || a + 0 <= b + 0) print a; else print b }')")" - - - - - - - - -
for q in 3 4; do
  d=$(field one.direct $q); p=$(field one.pellar $q); n=$(field one.nginx $q); s=$(field one.socat $q)
  [ $q = 3 ] && label="idle round trip p50 (us)" || label="idle round trip p99 (us)"
  row "$label" "$d" "$p" "$n" "$s" "$(ratio "$p" "$d")" "$(ratio "$n" "$d")" "$(ratio "$s" "$d")" - - -
done
row "RSS bytes per UDP session (n=$SESSIONS_N)" - "$SESS_PELLAR" "$SESS_NGINX" - - - - - - -
echo
echo "UDP relay, $PINNING, $RELAY_THREADS relay threads/workers, mapping $MEASURED of $MAPPINGS measured (pellar, nginx), median of $RUNS x ${DUR}s"
print_table "$(printf '%s\t' metric direct pellar nginx socat pellar/direct nginx/direct socat/direct "pellar cores" "nginx cores" "socat cores")"
