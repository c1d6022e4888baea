#!/usr/bin/env bash
# Tunnel benchmark: TCP bulk throughput from a client through pellar's WireGuard tunnel and
# pellar-site to a target (pellar serves a mapping per iperf3 server, each with its target at the
# site, between two mappings before and one after them), against the same transfer through two wireguard-go devices in two network
# namespaces joined by a veth pair (kernel TCP over TUN), in the same run. One stream and eight
# streams (iperf3 is single-threaded: eight client/server pairs), the CPU each side spends per GB
# moved (both tunnel ends together: pellar + pellar-site, and both wireguard-go processes), and
# the first round trip through a fresh tunnel (handshake included). Prints medians of RUNS runs
# and the ratios.
#
# Needs root (namespaces), wireguard-go, wg, iperf3, socat; run under the bench lock:
#   flock /work/wt/bench.lock bash bench/tunnel.sh
#   PERF=/tmp/tunnel.perf   also records a profile of pellar and pellar-site (perf report -i ...)
#   ONLY=pellar             measures pellar alone (no ratios), for quick turns while tuning
#   THREADS=1               prints the busy threads of pellar and pellar-site (CPU %, first run)
# Cores: CORES (default 2-14) is split into four sets: the tunnel's edge side (pellar / the first
# wireguard-go), its site side (pellar-site / the second wireguard-go), the iperf3 servers and the
# iperf3 clients.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${PELLAR_BIN:-$ROOT/build/release/bin}
RUNS=${RUNS:-3}
DUR=${DUR:-5}
STREAMS=8
CORES=${CORES:-2-14}
for b in pellar pellar-site corvane-dev; do
  [ -x "$BIN/$b" ] || { echo "missing $BIN/$b (build/release with -DPELLAR_BENCH=ON)" >&2; exit 2; }
done
for t in wireguard-go wg iperf3 ip; do command -v $t >/dev/null || { echo "missing $t" >&2; exit 2; }; done
[ "$(id -u)" = 0 ] || { echo "needs root for network namespaces" >&2; exit 2; }

expand() { local out=() p a b; IFS=, read -ra ps <<<"$1"; for p in "${ps[@]}"; do a=${p%-*}; b=${p#*-}; for ((i=a;i<=b;i++)); do out+=($i); done; done; echo "${out[@]}"; }
read -ra C <<<"$(expand "$CORES")"
[ ${#C[@]} -ge 8 ] || { echo "CORES needs at least 8 cores" >&2; exit 2; }
n=$(( ${#C[@]} / 4 ))
j() { local IFS=,; echo "$*"; }
EDGE_CPUS=$(j "${C[@]:0:n}"); SITE_CPUS=$(j "${C[@]:n:n}"); TGT_CPUS=$(j "${C[@]:2*n:n}"); LOAD_CPUS=$(j "${C[@]:3*n:n}")

WORK=$(mktemp -d /tmp/pellar-tunbench.XXXXXX)
ID=$$
NSA=ptba$ID NSB=ptbb$ID WGA=wgba$ID WGB=wgbb$ID
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -TERM -- "-$p" 2>/dev/null || kill -TERM "$p" 2>/dev/null || true; done
  sleep 0.3
  for p in "${PIDS[@]}"; do kill -KILL -- "-$p" 2>/dev/null || kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del $NSA 2>/dev/null || true
  ip netns del $NSB 2>/dev/null || true
  rm -f /var/run/wireguard/$WGA.sock /var/run/wireguard/$WGB.sock
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
spawn() { local name=$1; shift; setsid "$@" >"$WORK/$name.log" 2>&1 & SPAWNED=$!; PIDS+=("$SPAWNED"); }
cpu_ticks() { local t=0 p; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' /proc/$p/stat))); done; echo $t; }
# "tid name ticks" of each thread of the processes given
thread_ticks() { local p t; for p in "$@"; do for t in /proc/$p/task/*; do echo "$p:${t##*/} $(cat $t/comm 2>/dev/null) $(awk '{print $14 + $15}' $t/stat 2>/dev/null)"; done; done; }
# the threads that used more than 3% of a core between two thread_ticks listings ($1, $2) over $3 s
busy_threads() { join <(sort "$1") <(sort "$2") | awk -v hz=$HZ -v s=$3 '{p = ($5 - $3) * 100 / hz / s; if (p > 3) printf "  %-18s %-14s %5.0f%%\n", $1, $2, p}' | sort -k3 -rn; }
udp_drops() { awk '/^Udp: / && $2 ~ /^[0-9]/ {print $6}' /proc/net/snmp; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
HZ=$(getconf CLK_TCK)

# iperf3 runs: $1 = streams, $2 = host, $3 = first port, $4 = netns prefix for clients ("" or "ip netns exec NS");
# prints the summed Gbit/s.
iperf_run() {
  local streams=$1 host=$2 base=$3 prefix=$4 i out=()
  for ((i = 0; i < streams; i++)); do
    $prefix taskset -c "$LOAD_CPUS" iperf3 -c "$host" -p $((base + i)) -t "$DUR" -O 1 -J >"$WORK/c$i.json" 2>&1 &
    out+=($!)
  done
  for p in "${out[@]}"; do wait "$p" || true; done
  local sum=0
  for ((i = 0; i < streams; i++)); do
    v=$(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d["end"]["sum_received"]["bits_per_second"])' "$WORK/c$i.json" 2>/dev/null || echo 0)
    # a client that failed counts as nothing, and says why
    [ "$v" = 0 ] && echo "iperf3 client $i of $streams ($host:$((base + i))) failed: $(python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("error", "no result"))' "$WORK/c$i.json" 2>/dev/null || echo "no output")" >&2
    sum=$(python3 -c "print($sum + $v)")
  done
  python3 -c "print('%.3f' % ($sum / 1e9))"
}

# ---- pellar: edge and site on loopback --------------------------------------------------------
P=$((20000 + (ID % 100) * 50))
WGPORT=$((P + 1)); CV=$((P + 2)); MAP=$((P + 10)); IPERF=$((P + 30))
for ((i = 0; i < STREAMS; i++)); do spawn iperf-$i taskset -c "$TGT_CPUS" iperf3 -s -p $((IPERF + i)) -B 127.0.0.1; done
"$BIN/pellar-site" -key "$WORK/site.key" -print-public-key >"$WORK/site.pub"
SITEPUB=$(cat "$WORK/site.pub")
m() { echo "{\"id\":\"$1\",\"proto\":\"tcp\",\"bindIp\":\"127.0.0.1\",\"port\":$2,\"targets\":[$3],\"enabled\":true,\"healthSeconds\":-1}"; }
# Mapping bulk<i> on MAP+2+i reaches iperf3 server i at the site: each client has its own server.
bulk() { local t=() i; for ((i = 0; i < STREAMS; i++)); do t+=("$(m bulk$i $((MAP + 2 + i)) "{\"siteId\":\"s1\",\"host\":\"127.0.0.1\",\"port\":$((IPERF + i))}")"); done; local IFS=,; echo "${t[*]}"; }
cat >"$WORK/edge.json" <<EOF
{"version":1,"edgeId":"bench","local":["home"],"tunnelIp":"10.66.0.1",
 "peers":[{"siteId":"s1","publicKey":"$SITEPUB","ip":"10.66.0.2"}],
 "mappings":[$(m lead $((MAP + 0)) '{"siteId":"home","host":"127.0.0.1","port":9}'),
             $(m side $((MAP + 1)) '{"siteId":"s1","host":"127.0.0.1","port":9}'),
             $(bulk),
             $(m tail $((MAP + 2 + STREAMS)) '{"siteId":"home","host":"127.0.0.1","port":9}')]}
EOF
spawn corvane "$BIN/corvane-dev" -config "$WORK/edge.json" -token bench -listen 127.0.0.1:$CV -data "$WORK/cv"
sleep 0.5
spawn pellar taskset -c "$EDGE_CPUS" "$BIN/pellar" -corvane http://127.0.0.1:$CV -token bench -data "$WORK/pd" -tunnel 127.0.0.1:$WGPORT -env "$WORK/none.env"
PELLAR_PID=$SPAWNED
for i in $(seq 100); do grep -q "WireGuard up at" "$WORK/pellar.log" && break; sleep 0.1; done
EDGEPUB=$(sed -n 's/.*WireGuard public key \([^,]*\),.*/\1/p' "$WORK/pellar.log" | head -1)
site_start() {
  spawn site taskset -c "$SITE_CPUS" "$BIN/pellar-site" -edge 127.0.0.1:$WGPORT -edge-key "$EDGEPUB" -edge-ip 10.66.0.1 -ip 10.66.0.2 -key "$WORK/site.key"
  SITE_PID=$SPAWNED
}
# First round trip through a fresh tunnel: the site starts, the first connection (a payload
# through the mapping to an echo at the site) measures the handshake and the round trip together.
spawn echo taskset -c "$TGT_CPUS" socat TCP-LISTEN:$((P + 45)),bind=127.0.0.1,fork,reuseaddr EXEC:cat
sed -i "s/\"port\":9}\]/\"port\":$((P + 45))}]/" "$WORK/edge.json"  # the side mapping's target: the echo
sleep 1.5
t0=$(date +%s%N); site_start
for i in $(seq 200); do
  r=$(printf x | timeout 2 socat -t 1 - TCP:127.0.0.1:$((MAP + 1)) 2>/dev/null || true)
  [ "$r" = x ] && break
done
t1=$(date +%s%N)
FIRST_PELLAR_MS=$(( (t1 - t0) / 1000000 ))

declare -A R
for s in 1 $STREAMS; do
  vals=(); cpus=()
  for ((r = 0; r < RUNS; r++)); do
    c0=$(cpu_ticks $PELLAR_PID $SITE_PID)
    # PERF=file: a profile of both tunnel ends during the first run of PERF_STREAMS (1) streams
    if [ -n "${PERF:-}" ] && [ $s = "${PERF_STREAMS:-1}" ] && [ $r = 0 ]; then
      perf record -F 999 -g -p $PELLAR_PID,$SITE_PID -o "$PERF" -- sleep $((DUR - 1)) >/dev/null 2>&1 &
    fi
    [ -n "${THREADS:-}" ] && [ $r = 0 ] && thread_ticks $PELLAR_PID $SITE_PID >"$WORK/t0" && d0=$(udp_drops) && s0=$(date +%s%N)
    g=$(iperf_run $s 127.0.0.1 $((MAP + 2)) "")
    c1=$(cpu_ticks $PELLAR_PID $SITE_PID)
    if [ -n "${THREADS:-}" ] && [ $r = 0 ]; then
      thread_ticks $PELLAR_PID $SITE_PID >"$WORK/t1"
      echo "busy threads, $s stream(s) (pellar $PELLAR_PID, pellar-site $SITE_PID); datagrams dropped by full receive buffers (any socket): $(( $(udp_drops) - d0 )):"
      busy_threads "$WORK/t0" "$WORK/t1" "$(python3 -c "print(($(date +%s%N) - $s0) / 1e9)")"
    fi
    vals+=($g)
    # CPU seconds per GB moved
    cpus+=($(python3 -c "g=$g*$DUR/8; print('%.2f' % ((($c1-$c0)/$HZ)/g if g>0 else 0))"))
  done
  R[pellar-$s]=$(printf '%s\n' "${vals[@]}" | median)
  R[pellar-cpu-$s]=$(printf '%s\n' "${cpus[@]}" | median)
done
for p in "${PIDS[@]}"; do kill -TERM -- "-$p" 2>/dev/null || true; done
sleep 0.5; PIDS=()

if [ "${ONLY:-}" = pellar ]; then
  for s in 1 $STREAMS; do echo "pellar TCP $s stream(s): ${R[pellar-$s]} Gbit/s, ${R[pellar-cpu-$s]} CPU s per GB"; done
  echo "pellar first round trip: $FIRST_PELLAR_MS ms"
  exit 0
fi

# ---- wireguard-go pair in two namespaces ------------------------------------------------------
ip netns add $NSA; ip netns add $NSB
ip link add va$ID netns $NSA type veth peer name vb$ID netns $NSB
ip -n $NSA addr add 10.204.0.1/30 dev va$ID; ip -n $NSB addr add 10.204.0.2/30 dev vb$ID
ip -n $NSA link set va$ID up; ip -n $NSB link set vb$ID up; ip -n $NSA link set lo up; ip -n $NSB link set lo up
umask 077
wg genkey >"$WORK/a.key"; wg genkey >"$WORK/b.key"
APUB=$(wg pubkey <"$WORK/a.key"); BPUB=$(wg pubkey <"$WORK/b.key")
WG_PROCESS_FOREGROUND=1 spawn wga ip netns exec $NSA taskset -c "$EDGE_CPUS" wireguard-go -f $WGA
WGA_PID=$SPAWNED
WG_PROCESS_FOREGROUND=1 spawn wgb ip netns exec $NSB taskset -c "$SITE_CPUS" wireguard-go -f $WGB
WGB_PID=$SPAWNED
for i in $(seq 100); do [ -S /var/run/wireguard/$WGA.sock ] && [ -S /var/run/wireguard/$WGB.sock ] && break; sleep 0.05; done
ip netns exec $NSB wg set $WGB private-key "$WORK/b.key" listen-port 51822 peer "$APUB" allowed-ips 10.67.0.1/32
ip -n $NSB addr add 10.67.0.2/24 dev $WGB; ip -n $NSB link set $WGB up
ip -n $NSA addr add 10.67.0.1/24 dev $WGA; ip -n $NSA link set $WGA up
for ((i = 0; i < STREAMS; i++)); do spawn wiperf-$i ip netns exec $NSB taskset -c "$TGT_CPUS" iperf3 -s -p $((IPERF + i)) -B 10.67.0.2; done
spawn wecho ip netns exec $NSB taskset -c "$TGT_CPUS" socat TCP-LISTEN:7000,bind=10.67.0.2,fork,reuseaddr EXEC:cat
sleep 0.5
t0=$(date +%s%N)
ip netns exec $NSA wg set $WGA private-key "$WORK/a.key" peer "$BPUB" allowed-ips 10.67.0.2/32 endpoint 10.204.0.2:51822
for i in $(seq 200); do
  r=$(printf x | timeout 2 ip netns exec $NSA socat -t 1 - TCP:10.67.0.2:7000 2>/dev/null || true)
  [ "$r" = x ] && break
done
t1=$(date +%s%N)
FIRST_WG_MS=$(( (t1 - t0) / 1000000 ))
# the wireguard-go processes themselves (children of ip netns exec)
WGA_P=$(pgrep -f "wireguard-go -f $WGA" | head -1); WGB_P=$(pgrep -f "wireguard-go -f $WGB" | head -1)
for s in 1 $STREAMS; do
  vals=(); cpus=()
  for ((r = 0; r < RUNS; r++)); do
    c0=$(cpu_ticks $WGA_P $WGB_P)
    g=$(iperf_run $s 10.67.0.2 $IPERF "ip netns exec $NSA")
    c1=$(cpu_ticks $WGA_P $WGB_P)
    vals+=($g)
    cpus+=($(python3 -c "g=$g*$DUR/8; print('%.2f' % ((($c1-$c0)/$HZ)/g if g>0 else 0))"))
  done
  R[wg-$s]=$(printf '%s\n' "${vals[@]}" | median)
  R[wg-cpu-$s]=$(printf '%s\n' "${cpus[@]}" | median)
done

echo "tunnel benchmark: medians of $RUNS runs of ${DUR}s; edge cpus $EDGE_CPUS, site cpus $SITE_CPUS, target cpus $TGT_CPUS, load cpus $LOAD_CPUS"
printf '%-28s %14s %14s %8s\n' "" "pellar" "wireguard-go" "ratio"
for s in 1 $STREAMS; do
  printf '%-28s %14s %14s %8s\n' "TCP $s stream(s), Gbit/s" "${R[pellar-$s]}" "${R[wg-$s]}" \
    "$(python3 -c "print('%.2f' % (${R[pellar-$s]}/${R[wg-$s]}) if ${R[wg-$s]} > 0 else 'n/a')")"
  printf '%-28s %14s %14s %8s\n' "  CPU s per GB (both ends)" "${R[pellar-cpu-$s]}" "${R[wg-cpu-$s]}" \
    "$(python3 -c "print('%.2f' % (${R[pellar-cpu-$s]}/${R[wg-cpu-$s]}) if ${R[wg-cpu-$s]} > 0 else 'n/a')")"
done
printf '%-28s %14s %14s\n' "first round trip, ms" "$FIRST_PELLAR_MS" "$FIRST_WG_MS"
echo "(first round trip: from starting the site / configuring the peer to the first echo, polling"
echo " with 2 s socat attempts, so it includes process start and is an upper bound)"
