#!/usr/bin/env bash
# TLS routing benchmark: new TLS connections per second routed by server name, a pellar "tls"
# mapping against HAProxy (mode tcp, inspect-delay, req.ssl_sni routing), both with two names on
# one port and the same thread count, and the direct path to the TLS target. Every connection is
# a full handshake (no resumption) plus a one-byte echo. pellar runs twice side by side: busy
# polling off (its default) and on (POLL microseconds); every relay's CPU per handshake is shown.
# Medians of RUNS runs.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

CONC=${CONC:-128}
NAME=bench.example
P=$PORT_BASE
TARGET=$P; OTHER=$((P + 1)); PELLAR=$((P + 2)); HAPROXY=$((P + 3)); POLLED=$((P + 4))
POLL=${POLL:-200}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj "/CN=$NAME" \
  -addext "subjectAltName=DNS:$NAME" -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
spawn tlsecho "${ON_TARGET[@]}" "$BIN/tlsecho" -listen 127.0.0.1:$TARGET -cert "$WORK/cert.pem" -key "$WORK/key.pem" -threads "$NTARGET"
spawn other "${ON_TARGET[@]}" "$BIN/tlsecho" -listen 127.0.0.1:$OTHER -cert "$WORK/cert.pem" -key "$WORK/key.pem" -threads 1
wait_listen tcp $TARGET $OTHER

tls_mapping() {
  printf '{"id":"%s","proto":"tls","bindIp":"127.0.0.1","port":%d,"hostname":"%s","targets":[{"siteId":"home","host":"127.0.0.1","port":%d}],"enabled":true,"healthSeconds":-1}' "$@"
}
PELLAR_ENV="PELLAR_BUSY_POLL=0" start_pellar "$(tls_mapping other $PELLAR other.example $OTHER),$(tls_mapping sni $PELLAR $NAME $TARGET)" tcp $PELLAR
PLAIN_PID=$RELAY_PID
PELLAR_ENV="PELLAR_BUSY_POLL=$POLL" CPORT=$((P + 98)) start_pellar "$(tls_mapping other $POLLED other.example $OTHER),$(tls_mapping sni $POLLED $NAME $TARGET)" tcp $POLLED
POLLED_PID=$RELAY_PID

cat >"$WORK/haproxy.cfg" <<EOF
global
  nbthread $RELAY_THREADS
  maxconn 9000

defaults
  mode tcp
  timeout connect 5s
  timeout client 60s
  timeout server 60s

frontend sni
  bind 127.0.0.1:$HAPROXY
  tcp-request inspect-delay 10s
  tcp-request content accept if { req.ssl_hello_type 1 }
  use_backend other if { req.ssl_sni -i other.example }
  use_backend bench if { req.ssl_sni -i $NAME }

backend other
  server s 127.0.0.1:$OTHER

backend bench
  server s 127.0.0.1:$TARGET
EOF
spawn haproxy "${ON_RELAY[@]}" haproxy -db -f "$WORK/haproxy.cfg"
HAPROXY_PID=$SPAWNED
wait_listen tcp $HAPROXY

tlsrate() {
  local out
  out=$("${ON_LOAD[@]}" "$BIN/tlsrate" -addr "127.0.0.1:$1" -sni $NAME -c "$CONC" -d "$DUR" -threads "$NLOAD")
  [ "$(kv errors "$out")" = 0 ] || echo "tlsrate $1: $out" >&2
  kv rate "$out"
}

for ((run = 1; run <= RUNS; run++)); do
  echo "run $run/$RUNS" >&2
  measure direct $$ tlsrate $TARGET
  measure pellar "$PLAIN_PID" tlsrate $PELLAR
  measure pellar-poll "$POLLED_PID" tlsrate $POLLED
  measure haproxy "$HAPROXY_PID" tlsrate $HAPROXY
done

d=$(med direct); p=$(med pellar); q=$(med pellar-poll); h=$(med haproxy)
perconn() { awk -v c="$(cpu "$1")" -v v="$(med "$1")" 'BEGIN { if (v == 0) print "-"; else printf "%.0f", c * 1e6 / v }'; }
row "TLS handshakes/s by SNI (c=$CONC)" "$d" "$p" "$q" "$h" "$(ratio "$p" "$d")" "$(ratio "$p" "$h")" "$(ratio "$q" "$h")"
row "  relay cores" "-" "$(cpu pellar)" "$(cpu pellar-poll)" "$(cpu haproxy)" "-" "-" "-"
row "  relay CPU us per handshake" "-" "$(perconn pellar)" "$(perconn pellar-poll)" "$(perconn haproxy)" "-" "-" "-"
echo
echo "TLS routing by server name, $PINNING, $RELAY_THREADS relay threads, median of $RUNS x ${DUR}s"
print_table "$(printf '%s\t' metric direct pellar "pellar poll $POLL us" haproxy pellar/direct pellar/haproxy "pellar-poll/haproxy")"
