#!/usr/bin/env bash
# Peer-set cost, pellar's WireGuard device beside wireguard-go in one run: the time to apply N new
# peers (each with a /32 allowed address) and the resident memory they add, as a ratio.
#   bash bench/wgpeers.sh [-peers 1000]
# pellar's side is bench/wgpeers (the device in a process of its own, no traffic). wireguard-go
# runs in a network namespace that this script creates and removes; its peers are set with one
# `wg setconf`, whose time includes starting the wg tool.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=${PELLAR_BIN:-$ROOT/build/release/bin}
N=1000
[ "${1:-}" = "-peers" ] && N=$2
[ -x "$BIN/wgpeers" ] || { echo "missing $BIN/wgpeers: cmake -S . -B build/release -G Ninja -DPELLAR_BENCH=ON && cmake --build build/release" >&2; exit 2; }
command -v wireguard-go >/dev/null && command -v wg >/dev/null || { echo "needs wireguard-go and wireguard-tools" >&2; exit 2; }

NS=pbwg$$
IF=pbwg$$
WORK=$(mktemp -d /tmp/pellar-wgpeers.XXXXXX)
WGPID=
cleanup() {
  [ -n "$WGPID" ] && kill "$WGPID" 2>/dev/null && wait "$WGPID" 2>/dev/null || true
  ip netns del "$NS" 2>/dev/null || true
  rm -f "/var/run/wireguard/$IF.sock"
  rm -rf "$WORK"
}
trap cleanup EXIT
umask 077

ours=$("$BIN/wgpeers" -peers "$N")
ours_ms=$(sed -n 's/.*apply \([0-9.]*\) ms.*/\1/p' <<<"$ours")
ours_b=$(sed -n 's/.*(\([0-9]*\) bytes per peer).*/\1/p' <<<"$ours")

ip netns add "$NS"
ip netns exec "$NS" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$IF" >"$WORK/wg.log" 2>&1 &
WGPID=$!
for _ in $(seq 1 50); do ip netns exec "$NS" wg show "$IF" >/dev/null 2>&1 && break; sleep 0.1; done
wg genkey >"$WORK/key"
python3 - "$WORK/key" "$N" >"$WORK/peers.conf" <<'EOF'
import base64, os, sys
key, n = open(sys.argv[1]).read().strip(), int(sys.argv[2])
print("[Interface]\nPrivateKey = %s\nListenPort = 51999" % key)
for i in range(n):
    print("[Peer]\nPublicKey = %s\nAllowedIPs = 10.%d.%d.%d/32" % (
        base64.b64encode(os.urandom(32)).decode(), 64 + i // 65536, (i // 256) % 256, i % 256))
EOF
head -3 "$WORK/peers.conf" >"$WORK/none.conf"
ip netns exec "$NS" wg setconf "$IF" "$WORK/none.conf"
sleep 0.5
rss() { awk '/VmRSS/{print $2}' "/proc/$WGPID/status"; }
r0=$(rss)
t0=$(date +%s%N)
ip netns exec "$NS" wg setconf "$IF" "$WORK/peers.conf"
t1=$(date +%s%N)
sleep 1
r1=$(rss)
theirs_ms=$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.2f", (b-a)/1e6}')
theirs_b=$(( (r1 - r0) * 1024 / N ))

echo "$N peers"
printf '%-14s apply %8s ms   %6s bytes per peer\n' pellar "$ours_ms" "$ours_b" wireguard-go "$theirs_ms" "$theirs_b"
awk -v a="$ours_ms" -v b="$theirs_ms" -v c="$ours_b" -v d="$theirs_b" \
  'BEGIN{printf "pellar / wireguard-go: apply time %.3f, memory per peer %.3f\n", a/b, c/d}'
