#!/usr/bin/env bash
# Idle memory of pellar: 100 mappings (90 TCP, 10 UDP, health checks on, targets up) served from
# the development control plane; after IDLE seconds without traffic the resident set (VmRSS) is
# read, with pellar on the relay cores and again on every core of this process (one I/O thread
# per core). Then the same mappings in a configuration of about BIG_MB MiB (long allowedUsers
# lists, carried but not acted on): its peak (VmHWM) and what stays resident after the apply.
# No peer does this job, so the figures are printed against the goal (idle RSS <= 10 MiB).
#
#   bash bench/idlerss.sh        IDLE=10 BIG_MB=55
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

IDLE=${IDLE:-10}
BIG_MB=${BIG_MB:-55}
BIND=127.31.0.2
ECHO=$((PORT_BASE + 98))
UECHO=$((PORT_BASE + 97))
spawn echo "${ON_TARGET[@]}" "$BIN/echosrv" -listen "127.0.0.1:$ECHO" -threads 1
spawn uecho "${ON_TARGET[@]}" "$BIN/udpecho" -listen "127.0.0.1:$UECHO" -threads 1
wait_listen tcp "$ECHO"
wait_listen udp "$UECHO"

# mappings USERS_PER_MAPPING: the 100 mappings as JSON, each with that many allowedUsers.
mappings() {
  python3 - "$1" "$PORT_BASE" "$BIND" "$ECHO" "$UECHO" <<'EOF'
import json, sys
users, base, bind, echo, uecho = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
out = []
for i in range(100):
    udp = i >= 90
    out.append(json.dumps({
        "id": "m%d" % i, "name": "service %d" % i, "proto": "udp" if udp else "tcp", "bindIp": bind,
        "port": base + i, "enabled": True,
        "targets": [{"siteId": "home", "host": "127.0.0.1", "port": uecho if udp else echo}],
        "auth": {"allowedUsers": ["user-%06d@example.com" % u for u in range(users)]},
    }))
print(",".join(out))
EOF
}

# smaps_top PID: where the resident set is, from /proc/PID/smaps: the largest groups (a file's
# mappings together; anonymous memory as heap, thread stacks, malloc arenas and other), in KiB,
# to stderr. "private" is what the process alone holds (relocated or written pages, anonymous
# memory); the rest of a file's pages are the page cache's, shared with other processes.
smaps_top() {
  awk '
    /^[0-9a-f]+-[0-9a-f]+ / {
      split($1, r, "-"); start = r[1]; name = $6; anon = (name == "")
      if (anon) name = "[anon]"
      next
    }
    $1 == "Size:" && anon && name == "[anon]" {
      if ($2 == 8192) name = "[thread stacks]"
      else if (start ~ /000000$/ && $2 <= 65536) name = "[malloc arenas]"
    }
    $1 == "Rss:" { rss[name] += $2; total += $2 }
    $1 == "Anonymous:" { priv[name] += $2 }
    END {
      printf "# smaps: %d KiB resident; largest groups (KiB rss / private):\n", total
      n = 0
      for (k in rss) order[n++] = k
      for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (rss[order[j]] > rss[order[i]]) { t = order[i]; order[i] = order[j]; order[j] = t }
      for (i = 0; i < n && i < 14; i++) printf "#   %7d %7d  %s\n", rss[order[i]], priv[order[i]], order[i]
    }' "/proc/$1/smaps" >&2
}

status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
mib() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }

ports=()
for ((i = 0; i < 90; i++)); do ports+=($((PORT_BASE + i))); done
small=$(mappings 0)
echo "# idlerss: 100 mappings (90 tcp, 10 udp, health checks on), ${IDLE}s idle; goal: idle RSS <= 10 MiB" >&2
printf '%-34s %8s %10s %10s\n' "layout" "threads" "RSS MiB" "peak MiB"
for where in relay all; do
  if [ "$where" = relay ]; then
    label="on the relay cores (${RELAY_CPUS:-all})"
  else
    label="on every core ($NCPU)"
    ON_RELAY=()
  fi
  start_pellar "$small" tcp "${ports[@]}"
  sleep "$IDLE"
  printf '%-34s %8s %10s %10s\n' "$label" "$(status_kb "$RELAY_PID" Threads)" \
    "$(mib "$(status_kb "$RELAY_PID" VmRSS)")" "$(mib "$(status_kb "$RELAY_PID" VmHWM)")"
  [ "$where" = relay ] && smaps_top "$RELAY_PID"
  stop_pellar
done

# About BIG_MB MiB of configuration: 27 bytes per allowedUsers entry, 100 mappings.
users=$((BIG_MB * 1024 * 1024 / 27 / 100))
big=$(mappings "$users")
start_pellar "$big" tcp "${ports[@]}"
sleep "$IDLE"
size=$(stat -c %s "$(ls -td "$WORK"/pellar.*/edge.json | head -n 1)")
printf '%-34s %8s %10s %10s\n' "config of $(mib $((size / 1024))) MiB, on every core" "$(status_kb "$RELAY_PID" Threads)" \
  "$(mib "$(status_kb "$RELAY_PID" VmRSS)")" "$(mib "$(status_kb "$RELAY_PID" VmHWM)")"
stop_pellar
