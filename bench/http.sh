#!/usr/bin/env bash
# HTTP server benchmark: requests per second and CPU per request of the tamsel/http server
# (bench/httpserve) against nginx, both serving the same small static body with the same number
# of worker threads on the same cores, over kept-alive HTTP/1.1 (wrk) and HTTP/2 over TLS
# (h2load), in one run; prints the figures and our ratio to nginx (rps: higher is better for us,
# CPU per request: lower is better for us).
#
#   flock /work/wt/bench.lock bench/http.sh
#   THREADS (2) server threads / nginx workers, SERVER_CORES (2-3), LOAD_CORES (4-7), DUR (5 s),
#   CONC (64 connections), H2CONC (16 connections) x H2STREAMS (16 streams each), RUNS (3; median)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${PELLAR_BIN:-$ROOT/build/release/bin}
THREADS=${THREADS:-2}
SERVER_CORES=${SERVER_CORES:-2-3}
LOAD_CORES=${LOAD_CORES:-4-7}
DUR=${DUR:-5}
CONC=${CONC:-64}
H2CONC=${H2CONC:-16}
H2STREAMS=${H2STREAMS:-16}
RUNS=${RUNS:-3}
BODY=13
PORT_BASE=${PORT_BASE:-$((20000 + ($$ % 200) * 10))}
[ -x "$BIN/httpserve" ] || { echo "missing $BIN/httpserve: cmake --build build/release --target httpserve" >&2; exit 2; }
for t in wrk h2load nginx openssl taskset; do command -v $t >/dev/null || { echo "missing $t" >&2; exit 2; }; done

WORK=$(mktemp -d /tmp/pellar-httpbench.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -TERM -- "-$p" 2>/dev/null || true; done
  sleep 0.3
  for p in "${PIDS[@]}"; do kill -KILL -- "-$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=bench.test \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
BODYTEXT=$(head -c $BODY /dev/zero | tr '\0' x)

P_PLAIN=$PORT_BASE; P_TLS=$((PORT_BASE + 1)); N_PLAIN=$((PORT_BASE + 2)); N_TLS=$((PORT_BASE + 3))
setsid taskset -c "$SERVER_CORES" "$BIN/httpserve" -plain 127.0.0.1:$P_PLAIN -tls 127.0.0.1:$P_TLS \
  -cert "$WORK/cert.pem" -key "$WORK/key.pem" -threads "$THREADS" -body $BODY &
PIDS+=($!); OURS=$!
cat > "$WORK/nginx.conf" <<CONF
worker_processes $THREADS;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/nginx.err;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$N_PLAIN reuseport;
    listen 127.0.0.1:$N_TLS ssl http2 reuseport;
    ssl_certificate $WORK/cert.pem;
    ssl_certificate_key $WORK/key.pem;
    location / { default_type text/plain; return 200 "$BODYTEXT"; }
  }
}
CONF
setsid taskset -c "$SERVER_CORES" nginx -c "$WORK/nginx.conf" -p "$WORK" &
PIDS+=($!); NGINX=$!

for p in $P_PLAIN $P_TLS $N_PLAIN $N_TLS; do
  for _ in $(seq 100); do (echo > /dev/tcp/127.0.0.1/$p) 2>/dev/null && break; sleep 0.05; done
done
[ "$(curl -s http://127.0.0.1:$P_PLAIN/)" = "$BODYTEXT" ] || { echo "httpserve does not answer" >&2; exit 1; }
[ "$(curl -s http://127.0.0.1:$N_PLAIN/)" = "$BODYTEXT" ] || { echo "nginx does not answer" >&2; exit 1; }

TCK=$(getconf CLK_TCK)
# CPU ticks (user + system) of every process in group $PG (fields after "pid (comm) ": state,
# ppid, pgrp, ..., utime is the 12th, stime the 13th).
cputicks() {
  local sum=0 f
  for f in /proc/[0-9]*/stat; do
    read -r line < "$f" 2>/dev/null || continue
    rest=${line##*) }
    set -- $rest
    if [ "${3}" = "$PG" ]; then sum=$((sum + ${12} + ${13})); fi
  done
  echo $sum
}

# measure <group> <kind> <port>: prints "rps cpu_us_per_request"
measure() {
  PG=$1
  local kind=$2 port=$3 out rps before after
  before=$(cputicks)
  if [ "$kind" = h1 ]; then
    out=$(taskset -c "$LOAD_CORES" wrk -t2 -c"$CONC" -d"${DUR}s" "http://127.0.0.1:$port/" 2>&1)
    rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
    reqs=$(echo "$out" | awk '/requests in/ {print $1}')
  else
    out=$(taskset -c "$LOAD_CORES" h2load -t2 -c"$H2CONC" -m"$H2STREAMS" -D "$DUR" "https://127.0.0.1:$port/" 2>&1)
    rps=$(echo "$out" | awk '/^finished in/ {gsub(",","",$4); print $4}')
    reqs=$(echo "$out" | awk '/^requests:/ {print $8}')
  fi
  after=$(cputicks)
  awk -v r="$rps" -v n="$reqs" -v t=$((after - before)) -v k="$TCK" 'BEGIN { printf "%.0f %.2f\n", r, (n > 0 ? t / k * 1e6 / n : 0) }'
}

median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

echo "HTTP server, small static body ($BODY bytes), $THREADS threads/workers on cores $SERVER_CORES, load on $LOAD_CORES, ${DUR}s x $RUNS runs (median)"
printf "%-28s %12s %12s %8s %14s %14s %8s\n" "protocol" "ours rps" "nginx rps" "ratio" "ours us/req" "nginx us/req" "ratio"
for kind in h1 h2; do
  if [ $kind = h1 ]; then op=$P_PLAIN; np=$N_PLAIN; name="HTTP/1.1 keep-alive (wrk)"; else op=$P_TLS; np=$N_TLS; name="HTTP/2 TLS (h2load)"; fi
  : > "$WORK/o"; : > "$WORK/n"
  for _ in $(seq "$RUNS"); do
    measure $OURS $kind $op >> "$WORK/o"
    measure $NGINX $kind $np >> "$WORK/n"
  done
  orps=$(cut -d' ' -f1 "$WORK/o" | median); ocpu=$(cut -d' ' -f2 "$WORK/o" | median)
  nrps=$(cut -d' ' -f1 "$WORK/n" | median); ncpu=$(cut -d' ' -f2 "$WORK/n" | median)
  awk -v name="$name" -v a="$orps" -v b="$nrps" -v c="$ocpu" -v d="$ncpu" 'BEGIN {
    printf "%-28s %12d %12d %8.2f %14.2f %14.2f %8.2f\n", name, a, b, (b > 0 ? a / b : 0), c, d, (d > 0 ? c / d : 0) }'
done
