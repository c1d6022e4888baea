#!/usr/bin/env bash
# Mail egress throughput: 10 KiB messages straight to a receiving server (aiosmtpd), through the
# whole path a site application uses (SMTP to pellar-site -smtp -> the WireGuard tunnel -> pellar's
# mail egress, DKIM signing on, rate limit raised -> the same server), and through the agent's
# mail egress spoken directly by the load tool (the agent inside it), in one run, with the ratios,
# the latency, the CPU per message and the agents' memory: pellar's before and after each of three
# bursts of the path and, by place, at the end, 65 s after the last burst (when the rate table's
# minute is over; -end 0 skips that wait). pellar serves a few mappings and two mail policies
# beside the measured one, as a real edge would.
#
#   flock /work/wt/bench.lock bash bench/mail.sh [-n 2000] [-c 100] [-size 10240]
#
# Cores: SINK_CORES (default 2) the receiving server, AGENT_CORES (default 3-4) the load tool and
# the agent inside it, EDGE_CORES (default 5-6) pellar, SITE_CORES (default 7-8) pellar-site.
# Arguments pass through to mailrate.
set -euo pipefail
BENCH_OWN_CORES=1 source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"   # BIN, spawn, the exit trap that stops everything
for b in mailrate pellar-site; do
  [ -x "$BIN/$b" ] || { echo "missing $BIN/$b: cmake -S . -B build/release -G Ninja -DPELLAR_TESTS=OFF -DPELLAR_BENCH=ON && cmake --build build/release" >&2; exit 2; }
done
SINK_CORES=${SINK_CORES:-2}
AGENT_CORES=${AGENT_CORES:-3-4}
EDGE_CORES=${EDGE_CORES:-5-6}
SITE_CORES=${SITE_CORES:-7-8}
SITE_EXE=${SITE_EXE:-$BIN/pellar-site}   # with PELLAR_EXE (lib.sh): other binaries to measure (a variant)
PY=/usr/bin/python3
DIR=$WORK
read -r SINK_PORT CV WG SUBMIT M0 M1 M2 M3 <<<"$($PY -c '
import socket
ss = [socket.socket() for _ in range(8)]
for s in ss: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in ss])')"

spawn sink taskset -c "$SINK_CORES" $PY "$ROOT/tests/fixtures/mailsink.py" --port "$SINK_PORT" --out "$DIR/out"
SINK=$SPAWNED
for _ in $(seq 1 100); do grep -q ready "$DIR/sink.log" 2>/dev/null && break; sleep 0.1; done

# The edge: its configuration from the dev control plane; the measured policy is the second of three.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$DIR/dkim.pem" 2>/dev/null
"$SITE_EXE" -key "$DIR/site.key" -print-public-key >"$DIR/site.pub"
$PY - "$DIR" "$SINK_PORT" $M0 $M1 $M2 $M3 <<'EOF'
import json, sys
d, sink, ports = sys.argv[1], int(sys.argv[2]), [int(p) for p in sys.argv[3:]]
key = open(d + "/dkim.pem").read()
site = open(d + "/site.pub").read().strip()
def mapping(i):
    return {"id": "m%d" % i, "proto": "tcp", "bindIp": "127.0.0.1", "port": ports[i], "enabled": True,
            "targets": [{"siteId": "s1", "host": "127.0.0.1", "port": 9}], "healthSeconds": -1}
def policy(pid, siteid, rate, dkim):
    return {"id": pid, "siteId": siteid, "heloName": "edge.example.com", "smarthost": "127.0.0.1:%d" % sink,
            "ratePerMinute": rate, "dkim": dkim}
signer = [{"keyId": "k1", "domain": "example.com", "selector": "sel", "privateKey": key, "publicKey": ""}]
cfg = {"version": 1, "edgeId": "bench", "local": ["home"], "tunnelIp": "10.66.0.1",
       "peers": [{"siteId": "s1", "publicKey": site, "ip": "10.66.0.2"},
                 {"siteId": "s2", "publicKey": site[::-1], "ip": "10.66.0.3"}],
       "mappings": [mapping(i) for i in range(4)],
       "mailEgress": [policy("other", "s2", 60, []), policy("bench", "s1", 1 << 30, signer),
                      policy("spare", "s1", 60, signer)]}
json.dump(cfg, open(d + "/edge.json", "w"))
EOF
spawn corvane "$BIN/corvane-dev" -config "$DIR/edge.json" -token bench -listen "127.0.0.1:$CV" -data "$DIR/cv"
sleep 0.5
spawn pellar env PELLAR_MAIL_ALLOW_PRIVATE=1 taskset -c "$EDGE_CORES" "$PELLAR_EXE" -corvane "http://127.0.0.1:$CV" -token bench \
  -data "$DIR/pd" -tunnel "127.0.0.1:$WG" -env "$DIR/none.env"
EDGE=$SPAWNED
for _ in $(seq 1 100); do grep -q "WireGuard up at" "$DIR/pellar.log" && break; sleep 0.1; done
EDGEPUB=$(sed -n 's/.*WireGuard public key \([^,]*\),.*/\1/p' "$DIR/pellar.log" | head -1)
spawn site taskset -c "$SITE_CORES" "$SITE_EXE" -edge "127.0.0.1:$WG" -edge-key "$EDGEPUB" -edge-ip 10.66.0.1 \
  -ip 10.66.0.2 -key "$DIR/site.key" -smtp "127.0.0.1:$SUBMIT" -mail-policy bench
SITE=$SPAWNED
# One message through the whole path before measuring (the tunnel's handshake).
$PY - "$SUBMIT" <<'EOF' || { echo "the path does not deliver:"; tail -5 "$DIR"/pellar.log "$DIR"/site.log; exit 1; } >&2
import smtplib, sys, time
end = time.time() + 30
while True:
    try:
        with smtplib.SMTP("127.0.0.1", int(sys.argv[1]), timeout=10) as c:
            c.sendmail("app@example.com", ["user@example.net"], "From: app@example.com\r\nSubject: warm\r\n\r\nx\r\n")
        break
    except (smtplib.SMTPException, OSError):
        if time.time() > end: raise
        time.sleep(0.3)
EOF
echo "cores: server $SINK_CORES, load (and the agent inside it) $AGENT_CORES, pellar $EDGE_CORES, pellar-site $SITE_CORES"
taskset -c "$AGENT_CORES" "$BIN/mailrate" -sink "127.0.0.1:$SINK_PORT" -sink-dir "$DIR/out" -sink-pid "$SINK" \
  -submit "127.0.0.1:$SUBMIT" -edge-pid "$EDGE" -site-pid "$SITE" "$@" 2>/dev/null
