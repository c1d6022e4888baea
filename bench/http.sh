#!/usr/bin/env bash
# HTTP reverse-proxy benchmark: pellar's gateway against nginx, HAProxy and Caddy set up as plain
# reverse proxies to the same nginx target, each with the same thread or worker count (Caddy:
# GOMAXPROCS) and the same five host names on one port (the third is measured, as on a host with
# several services). Measures requests per second and latency (p50, p99) over kept-alive HTTP/1.1
# (wrk) for small and 1 MiB answers, and over HTTP/2 with TLS (h2load) for small answers, the
# relay's CPU per request, and prints ratios to the direct path and pellar's ratio to each peer.
# First the resident memory per idle kept-alive client: IDLE clients (default 5,000) each send one
# request and keep their connection open. pellar runs as bench/httpagent (the agent with one
# certificate for every handshake; HTTPAGENT=path measures another build of it).
#   PATHS="direct pellar nginx haproxy caddy"   CASES="h1-small h1-big h2-small"
#   CONN=64 (client connections)  STREAMS=10 (HTTP/2 streams per connection)  IDLE=5000 (0: none)
set -euo pipefail
RELAY_THREADS=${RELAY_THREADS:-2}
source "$(dirname "$0")/lib.sh"
HTTPAGENT=${HTTPAGENT:-$BIN/httpagent}
[ -x "$HTTPAGENT" ] || { echo "missing $HTTPAGENT (build with -DPELLAR_BENCH=ON)" >&2; exit 2; }
for t in wrk h2load nginx haproxy caddy openssl; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 2; }; done

ulimit -n "$(ulimit -Hn)"
PATHS=${PATHS:-direct pellar nginx haproxy caddy}
CASES=${CASES:-h1-small h1-big h2-small}
CONN=${CONN:-64}
STREAMS=${STREAMS:-10}
IDLE=${IDLE:-5000}
P=$PORT_BASE
T_HTTP=$P; T_TLS=$((P + 1))
declare -A H1=([direct]=$T_HTTP [pellar]=$((P + 20)) [nginx]=$((P + 30)) [haproxy]=$((P + 40)) [caddy]=$((P + 50)))
declare -A H2=([direct]=$T_TLS [pellar]=$((P + 21)) [nginx]=$((P + 31)) [haproxy]=$((P + 41)) [caddy]=$((P + 51)))
HOSTS=(m1.bench m2.bench m3.bench m4.bench m5.bench)
MEASURED=m3.bench

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=$MEASURED \
  -addext "subjectAltName=DNS:*.bench" -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
cat "$WORK/cert.pem" "$WORK/key.pem" >"$WORK/both.pem"
head -c 1048576 /dev/urandom >"$WORK/big"
printf '%0100d' 0 >"$WORK/small"
chmod 755 "$WORK"; chmod 644 "$WORK/small" "$WORK/big"   # nginx workers read them as another user

# The target: nginx serving both files over HTTP/1.1 and HTTP/2 with TLS, on the target cores.
cat >"$WORK/target.conf" <<CONF
worker_processes $NTARGET; daemon off; pid $WORK/target.pid; error_log $WORK/target.err;
events { worker_connections 4096; }
http { access_log off; keepalive_requests 1000000; sendfile on;
  server { listen 127.0.0.1:$T_HTTP; listen 127.0.0.1:$T_TLS ssl http2;
    ssl_certificate $WORK/cert.pem; ssl_certificate_key $WORK/key.pem; root $WORK; } }
CONF
spawn target "${ON_TARGET[@]}" nginx -c "$WORK/target.conf" -p "$WORK"

has() { [[ " $PATHS " == *" $1 "* ]]; }

if has pellar; then
  maps=()
  i=0
  for h in "${HOSTS[@]}"; do
    for proto in http https; do
      port=${H1[pellar]}; [ $proto = https ] && port=${H2[pellar]}
      maps+=("$(printf '{"id":"%s-%s","proto":"%s","bindIp":"127.0.0.1","port":%d,"hostname":"%s","targets":[{"siteId":"home","host":"127.0.0.1","port":%d}],"enabled":true,"healthSeconds":-1}' "$proto" "$h" "$proto" "$port" "$h" "$T_HTTP")")
    done
  done
  dir="$WORK/pellar"; mkdir -p "$dir"
  printf '{"version":1,"edgeId":"bench","mappings":[%s],"local":["home"]}\n' "$(join "${maps[@]}")" >"$dir/edge.json"
  spawn corvane "$BIN/corvane-dev" -config "$dir/edge.json" -token "$TOKEN" -listen "127.0.0.1:$((P + 99))" -data "$dir/corvane"
  wait_listen tcp $((P + 99))
  spawn pellar "${ON_RELAY[@]}" "$HTTPAGENT" "$WORK/cert.pem" "$WORK/key.pem" -corvane "http://127.0.0.1:$((P + 99))" \
    -token "$TOKEN" -data "$dir/data" -tunnel 127.0.0.1:0
  PID_pellar=$SPAWNED
fi
if has nginx; then
  servers=""
  for h in "${HOSTS[@]}"; do
    servers+="server { listen 127.0.0.1:${H1[nginx]}; listen 127.0.0.1:${H2[nginx]} ssl http2; server_name $h;
      ssl_certificate $WORK/cert.pem; ssl_certificate_key $WORK/key.pem;
      location / { proxy_pass http://tgt; proxy_http_version 1.1; proxy_set_header Connection \"\";
        proxy_set_header Host \$http_host; proxy_set_header X-Forwarded-For \$remote_addr;
        proxy_set_header X-Forwarded-Proto \$scheme; proxy_buffering off; } }
"
  done
  cat >"$WORK/nginx.conf" <<CONF
worker_processes $RELAY_THREADS; daemon off; pid $WORK/nginx.pid; error_log $WORK/nginx.err;
events { worker_connections 8192; }
http { access_log off; keepalive_requests 1000000;
  upstream tgt { server 127.0.0.1:$T_HTTP; keepalive 32; }
$servers}
CONF
  spawn nginx "${ON_RELAY[@]}" nginx -c "$WORK/nginx.conf" -p "$WORK"
  PID_nginx=$SPAWNED
fi
if has haproxy; then
  backends=""; rules=""
  for h in "${HOSTS[@]}"; do
    rules+="  use_backend b_$h if { hdr(host),field(1,:) -i $h }
"
    backends+="backend b_$h
  http-reuse always
  server t 127.0.0.1:$T_HTTP
"
  done
  cat >"$WORK/haproxy.cfg" <<CONF
global
  nbthread $RELAY_THREADS
  maxconn 8000
defaults
  mode http
  timeout connect 5s
  timeout client 60s
  timeout server 60s
  option forwardfor
frontend fe
  bind 127.0.0.1:${H1[haproxy]}
  bind 127.0.0.1:${H2[haproxy]} ssl crt $WORK/both.pem alpn h2,http/1.1
$rules$backends
CONF
  spawn haproxy "${ON_RELAY[@]}" haproxy -db -f "$WORK/haproxy.cfg"
  PID_haproxy=$SPAWNED
fi
if has caddy; then
  # One route per host name on each port; the certificate is loaded from the files (no ACME,
  # no admin endpoint, no HTTP/3), upstream connections kept alive as Caddy does by default.
  routes=""
  for h in "${HOSTS[@]}"; do
    routes+="${routes:+,}{\"match\":[{\"host\":[\"$h\"]}],\"terminal\":true,\"handle\":[{\"handler\":\"reverse_proxy\",\"upstreams\":[{\"dial\":\"127.0.0.1:$T_HTTP\"}]}]}"
  done
  cat >"$WORK/caddy.json" <<CONF
{"admin":{"disabled":true},"logging":{"logs":{"default":{"level":"ERROR"}}},
 "storage":{"module":"file_system","root":"$WORK/caddy"},
 "apps":{"tls":{"certificates":{"load_files":[{"certificate":"$WORK/cert.pem","key":"$WORK/key.pem","tags":["bench"]}]}},
  "http":{"servers":{
   "h1":{"listen":["127.0.0.1:${H1[caddy]}"],"protocols":["h1"],"automatic_https":{"disable":true},"routes":[$routes]},
   "h2":{"listen":["127.0.0.1:${H2[caddy]}"],"protocols":["h1","h2"],"automatic_https":{"disable":true},
         "tls_connection_policies":[{"certificate_selection":{"any_tag":["bench"]},"default_sni":"$MEASURED"}],"routes":[$routes]}}}}}
CONF
  spawn caddy env GOMAXPROCS="$RELAY_THREADS" HOME="$WORK" XDG_DATA_HOME="$WORK/caddy" XDG_CONFIG_HOME="$WORK/caddy" \
    "${ON_RELAY[@]}" caddy run --config "$WORK/caddy.json"
  PID_caddy=$SPAWNED
fi
ports=()
for path in $PATHS; do ports+=("${H1[$path]}" "${H2[$path]}"); done
wait_listen tcp "$T_HTTP" "$T_TLS" "${ports[@]}"   # the target too: a relay asked first would answer 502

# One load run: prints "rps=N p50=MS p99=MS" (h2load reports no percentiles: its mean stands in p50).
h1() {  # PORT FILE
  local out
  out=$("${ON_LOAD[@]}" wrk -t "$NLOAD" -c "$CONN" -d "${DUR}s" --latency -H "Host: $MEASURED" "http://127.0.0.1:$1/$2" 2>&1)
  awk '/Requests\/sec/ {r=$2} $1=="50%" {p50=$2} $1=="99%" {p99=$2}
       function ms(v) { if (v ~ /us$/) return v/1000; if (v ~ /ms$/) return v+0; if (v ~ /s$/) return v*1000; return v }
       END { printf "rps=%s p50=%.3f p99=%.3f\n", r, ms(p50), ms(p99) }' <<<"$out"
}
h2() {  # PORT FILE
  local out
  out=$("${ON_LOAD[@]}" h2load -D "$DUR" -c "$CONN" -m "$STREAMS" -t "$NLOAD" -H ":authority: $MEASURED" \
        "https://127.0.0.1:$1/$2" 2>&1)
  awk '/^finished in/ {for (i=1;i<=NF;i++) if ($i ~ /req\/s/) r=$(i-1)}
       /time for request:/ {mean=$6}
       function ms(v) { if (v ~ /us$/) return v/1000; if (v ~ /ms$/) return v+0; if (v ~ /s$/) return v*1000; return v }
       END { printf "rps=%s p50=%.3f p99=-\n", r, ms(mean) }' <<<"$out"
}
# Every path answers both files whole before anything is measured.
for path in $PATHS; do
  for f in small:100 big:1048576; do
    got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' -H "Host: $MEASURED" "http://127.0.0.1:${H1[$path]}/${f%%:*}")
    [ "$got" = "200 ${f#*:}" ] || { echo "$path /${f%%:*}: got $got" >&2; exit 1; }
    got=$(curl -sk --http2 -o /dev/null -w '%{http_code} %{size_download} %{http_version}' --resolve "$MEASURED:${H2[$path]}:127.0.0.1" \
          "https://$MEASURED:${H2[$path]}/${f%%:*}")
    [ "$got" = "200 ${f#*:} 2" ] || { echo "$path https /${f%%:*}: got $got" >&2; exit 1; }
  done
done
# Warm every path once (pools, TLS sessions).
for path in $PATHS; do "${ON_LOAD[@]}" wrk -t 1 -c 4 -d 1s -H "Host: $MEASURED" "http://127.0.0.1:${H1[$path]}/small" >/dev/null 2>&1 || true; done

# Resident memory per idle kept-alive client: IDLE clients each ask once for the small file over
# HTTP/1.1 and keep their connection open; the relay's RSS (its workers included) before and
# after, per client connection. Measured before the request rows: after the 1 MiB row every relay
# would take the idle clients' memory from the heap its large answers freed, and show nothing.
rss_kb() {
  local total=0 c
  for c in $1 $(pgrep -P "$1"); do total=$((total + $(awk '/VmRSS/ {print $2}' "/proc/$c/status" 2>/dev/null || echo 0))); done
  echo "$total"
}
if [ "$IDLE" -gt 0 ]; then
  hdr=("idle clients" "$IDLE"); cols=("" "KiB per client")
  for path in $PATHS; do
    [ "$path" = direct ] && continue
    pid_var=PID_$path; pid=${!pid_var}
    sleep 0.5
    r0=$(rss_kb "$pid")
    spawn idle "${ON_LOAD[@]}" "$BIN/idleconns" -addr "127.0.0.1:${H1[$path]}" -n "$IDLE" -timeout 30 -hold 60 \
      -send "GET /small HTTP/1.1\r\nHost: $MEASURED\r\n\r\n"
    ip=$SPAWNED
    for ((i = 0; i < 350; i++)); do grep -q ready= "$WORK/idle.log" && break; sleep 0.1; done
    sleep 0.5
    r1=$(rss_kb "$pid")
    ready=$(kv ready "$(cat "$WORK/idle.log")")
    stop "$ip"
    [ "${ready:-0}" = "$IDLE" ] || echo "idle clients of $path: only ${ready:-0} of $IDLE answered" >&2
    hdr+=("$path")
    cols+=("$(awk -v a="$r0" -v b="$r1" -v n="${ready:-0}" 'BEGIN { if (n == 0) print "-"; else printf "%.1f", (b - a) / n }')")
  done
  ROWS=()
  row "${cols[@]}"
  print_table "$(printf '%s\t' "${hdr[@]}")"
  ROWS=()
fi

declare -A RPS P50 P99 CPUUS
for c in $CASES; do
  for path in $PATHS; do
    rs=(); p5=(); p9=(); cu=()
    for ((r = 0; r < RUNS; r++)); do
      pid_var=PID_$path; pid=${!pid_var:-}
      t0=$( [ -n "$pid" ] && busy_ticks "$pid" || echo 0 ); s0=$(date +%s.%N)
      case $c in
        h1-small) line=$(h1 "${H1[$path]}" small) ;;
        h1-big) line=$(h1 "${H1[$path]}" big) ;;
        h2-small) line=$(h2 "${H2[$path]}" small) ;;
      esac
      t1=$( [ -n "$pid" ] && busy_ticks "$pid" || echo 0 ); s1=$(date +%s.%N)
      rps=$(kv rps "$line"); rs+=("$rps"); p5+=("$(kv p50 "$line")"); p9+=("$(kv p99 "$line")")
      cu+=("$(awk -v t=$((t1 - t0)) -v hz="$CLK_TCK" -v a="$s0" -v b="$s1" -v r="$rps" \
             'BEGIN { if (r > 0) printf "%.1f", t / hz / (b - a) / r * 1e6; else print 0 }')")
    done
    RPS[$c,$path]=$(median "${rs[@]}"); P50[$c,$path]=$(median "${p5[@]}"); CPUUS[$c,$path]=$(median "${cu[@]}")
    P99[$c,$path]=$( [ "${p9[0]}" = "-" ] && echo - || median "${p9[@]}")
  done
done

hdr=("case" "metric")
for path in $PATHS; do hdr+=("$path"); done
for path in $PATHS; do [ "$path" != direct ] && hdr+=("$path/direct"); done
for path in $PATHS; do [ "$path" != direct ] && [ "$path" != pellar ] && hdr+=("pellar/$path"); done
for c in $CASES; do
  cols=("$c" "req/s")
  for path in $PATHS; do cols+=("${RPS[$c,$path]}"); done
  for path in $PATHS; do [ "$path" != direct ] && cols+=("$(ratio "${RPS[$c,$path]}" "${RPS[$c,direct]:-0}")"); done
  for path in $PATHS; do [ "$path" != direct ] && [ "$path" != pellar ] && cols+=("$(ratio "${RPS[$c,pellar]:-0}" "${RPS[$c,$path]}")"); done
  row "${cols[@]}"
  cols=("" "$( [[ $c == h2-* ]] && echo "mean ms" || echo "p50 ms")"); for path in $PATHS; do cols+=("${P50[$c,$path]}"); done; row "${cols[@]}"
  cols=("" "p99 ms"); for path in $PATHS; do cols+=("${P99[$c,$path]}"); done; row "${cols[@]}"
  cols=("" "relay cpu us/req"); for path in $PATHS; do cols+=("$( [ "$path" = direct ] && echo - || echo "${CPUUS[$c,$path]}")"); done
  row "${cols[@]}"
done
print_table "$(printf '%s\t' "${hdr[@]}")"
