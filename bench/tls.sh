#!/usr/bin/env bash
# TLS routing benchmark: new TLS connections per second routed by server name, a pellar "tls"
# mapping against HAProxy (mode tcp, inspect-delay, req.ssl_sni routing), both with two names on
# one port and the same thread count, and the direct path to the TLS target. Every connection is
# a full handshake (no resumption) plus a one-byte echo. Medians of RUNS runs.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

CONC=${CONC:-128}
NAME=bench.example
P=$PORT_BASE
TARGET=$P; OTHER=$((P + 1)); PELLAR=$((P + 2)); HAPROXY=$((P + 3))

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj "/CN=$NAME" \
  -addext "subjectAltName=DNS:$NAME" -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
spawn tlsecho "${ON_TARGET[@]}" "$BIN/tlsecho" -listen 127.0.0.1:$TARGET -cert "$WORK/cert.pem" -key "$WORK/key.pem" -threads "$NTARGET"
spawn other "${ON_TARGET[@]}" "$BIN/tlsecho" -listen 127.0.0.1:$OTHER -cert "$WORK/cert.pem" -key "$WORK/key.pem" -threads 1
wait_listen tcp $TARGET $OTHER

tls_mapping() {
  printf '{"id":"%s","proto":"tls","bindIp":"127.0.0.1","port":%d,"hostname":"%s","targets":[{"siteId":"home","host":"127.0.0.1","port":%d}],"enabled":true,"healthSeconds":-1}' "$@"
}
start_pellar "$(tls_mapping other $PELLAR other.example $OTHER),$(tls_mapping sni $PELLAR $NAME $TARGET)" tcp $PELLAR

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
  measure pellar "$RELAY_PID" tlsrate $PELLAR
  measure haproxy "$HAPROXY_PID" tlsrate $HAPROXY
done

d=$(med direct); p=$(med pellar); h=$(med haproxy)
row "TLS handshakes/s by SNI (c=$CONC)" "$d" "$p" "$h" "$(ratio "$p" "$d")" "$(ratio "$h" "$d")" "$(ratio "$p" "$h")" "$(cpu pellar)" "$(cpu haproxy)"
echo
echo "TLS routing by server name, $PINNING, $RELAY_THREADS relay threads, median of $RUNS x ${DUR}s"
print_table "$(printf '%s\t' metric direct pellar haproxy pellar/direct haproxy/direct pellar/haproxy "pellar cores" "haproxy cores")"
