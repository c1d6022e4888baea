# Shared parts of the relay benchmarks, sourced by tcp.sh, udp.sh and tls.sh: where the binaries
# are, the core sets, starting processes (each in its own process group, all stopped by the exit
# trap), pellar under the dev control plane, readiness waits, CPU accounting, medians and the
# result table.

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$BENCH_DIR/.." && pwd)
BIN=${PELLAR_BIN:-$ROOT/build/release/bin}
RUNS=${RUNS:-3}             # runs per measurement; the median is reported
DUR=${DUR:-3}               # seconds per measurement
RELAY_THREADS=${RELAY_THREADS:-2}   # relay cores: pellar's I/O threads, haproxy's nbthread, nginx's workers
PELLAR_EXE=${PELLAR_EXE:-$BIN/pellar}   # another pellar binary to measure (a variant)
TOKEN=bench-token
PORT_BASE=${PORT_BASE:-$((10000 + ($$ % 200) * 100))}   # 100 ports per run, below the ephemeral range

for b in pellar corvane-dev echosrv udpecho connrate udpload idleconns tlsecho tlsrate; do
  [ -x "$BIN/$b" ] || { echo "missing $BIN/$b: cmake -S . -B build/release -G Ninja -DPELLAR_TESTS=OFF -DPELLAR_BENCH=ON && cmake --build build/release" >&2; exit 2; }
done

WORK=$(mktemp -d /tmp/pellar-bench.XXXXXX)
PIDS=()

cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill -TERM -- "-$p" 2>/dev/null || true; done
  [ ${#PIDS[@]} -gt 0 ] && sleep 0.3
  for p in "${PIDS[@]}"; do kill -KILL -- "-$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Core sets: the same share for each party: RELAY_THREADS cores (default two) each for the relay,
# the target and the load (one each for target and load below 6 cores). Below 4 cores nothing is
# pinned.
# TARGET_CORES and LOAD_CORES set the two counts instead (for example 4 and 9 on 15 cores: the
# direct path then has far more cores than the relay).
cpu_list() {
  local out=() part a b
  IFS=, read -ra parts <<<"$(awk '/Cpus_allowed_list/ {print $2}' /proc/self/status)"
  for part in "${parts[@]}"; do
    a=${part%-*}; b=${part#*-}
    for ((i = a; i <= b; i++)); do out+=("$i"); done
  done
  echo "${out[@]}"
}
read -ra CPUS <<<"$(cpu_list)"
NCPU=${#CPUS[@]}
join() { local IFS=,; echo "$*"; }
if [ "$NCPU" -ge 4 ]; then
  nrelay=$RELAY_THREADS
  share=$(( NCPU >= 3 * nrelay ? nrelay : NCPU >= 6 ? 2 : 1 ))
  ntarget=${TARGET_CORES:-$share}
  nload=${LOAD_CORES:-$share}
  if [ $((nrelay + ntarget + nload)) -gt "$NCPU" ] || [ "$ntarget" -lt 1 ] || [ "$nload" -lt 1 ]; then
    echo "TARGET_CORES=$ntarget LOAD_CORES=$nload do not fit beside $nrelay relay cores in $NCPU" >&2; exit 2
  fi
  RELAY_CPUS=$(join "${CPUS[@]:0:nrelay}")
  TARGET_CPUS=$(join "${CPUS[@]:nrelay:ntarget}")
  LOAD_CPUS=$(join "${CPUS[@]:nrelay+ntarget:nload}")
  ON_RELAY=(taskset -c "$RELAY_CPUS")
  ON_TARGET=(taskset -c "$TARGET_CPUS")
  ON_LOAD=(taskset -c "$LOAD_CPUS")
  PINNING="relay cpus $RELAY_CPUS, target cpus $TARGET_CPUS, load cpus $LOAD_CPUS"
else
  ON_RELAY=(); ON_TARGET=(); ON_LOAD=()
  PINNING="no pinning ($NCPU cpus)"
fi
count_cpus() { local IFS=,; set -- $1; echo $#; }
NTARGET=$( [ "$NCPU" -ge 4 ] && count_cpus "$TARGET_CPUS" || echo "$NCPU")
NLOAD=$( [ "$NCPU" -ge 4 ] && count_cpus "$LOAD_CPUS" || echo "$NCPU")

# spawn NAME CMD...: starts CMD in its own process group (so its children stop with it), output
# in $WORK/NAME.log; the pid goes to SPAWNED and to the cleanup list.
spawn() {
  local name=$1; shift
  setsid "$@" >"$WORK/$name.log" 2>&1 &
  SPAWNED=$!
  PIDS+=("$SPAWNED")
}

# stop PID: stops one spawned process group and waits for it.
stop() {
  kill -TERM -- "-$1" 2>/dev/null || true
  local i
  for ((i = 0; i < 50; i++)); do kill -0 "$1" 2>/dev/null || break; sleep 0.05; done
  kill -KILL -- "-$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  local keep=() p
  for p in "${PIDS[@]}"; do [ "$p" != "$1" ] && keep+=("$p"); done
  PIDS=("${keep[@]}")
}

# wait_listen tcp|udp PORT...: waits up to 10 s until every port has a socket bound.
wait_listen() {
  local proto=$1 port i; shift
  for port in "$@"; do
    for ((i = 0; i < 200; i++)); do
      if [ "$proto" = tcp ]; then
        [ -n "$(ss -Hltn "sport = :$port")" ] && break
      else
        [ -n "$(ss -Hlun "sport = :$port")" ] && break
      fi
      sleep 0.05
    done
    [ "$i" -lt 200 ] || { echo "nothing listens on $proto port $port" >&2; tail -n 5 "$WORK"/*.log >&2; exit 1; }
  done
}

# start_pellar MAPPINGS_JSON PORTS_PROTO PORT...: serves an EdgeConfig with the given mappings
# from corvane-dev and starts pellar on the relay cores; waits for the listeners. CPORT (default
# PORT_BASE+99) is corvane-dev's port and PELLAR_ENV (NAME=value ...) pellar's extra environment,
# so that two agents (busy polling on and off) can run side by side.
start_pellar() {
  local maps=$1 proto=$2; shift 2
  local dir="$WORK/pellar.$RANDOM"
  mkdir -p "$dir"
  printf '{"version":1,"edgeId":"bench","mappings":[%s],"local":["home"]}\n' "$maps" >"$dir/edge.json"
  local cport=${CPORT:-$((PORT_BASE + 99))}
  spawn corvane "$BIN/corvane-dev" -config "$dir/edge.json" -token "$TOKEN" -listen "127.0.0.1:$cport" -data "$dir/corvane"
  CORVANE_PID=$SPAWNED
  wait_listen tcp "$cport"
  spawn pellar env ${PELLAR_ENV:-} "${ON_RELAY[@]}" "$PELLAR_EXE" -corvane "http://127.0.0.1:$cport" -token "$TOKEN" -data "$dir/data"
  RELAY_PID=$SPAWNED
  wait_listen "$proto" "$@"
}
stop_pellar() {
  stop "$RELAY_PID"
  stop "$CORVANE_PID"
}
# tcp_mapping ID PORT TARGET_PORT: one "tcp" mapping JSON.
tcp_mapping() {
  printf '{"id":"%s","proto":"tcp","bindIp":"127.0.0.1","port":%d,"targets":[{"siteId":"home","host":"127.0.0.1","port":%d}],"enabled":true,"healthSeconds":-1}' "$1" "$2" "$3"
}

# busy_ticks PID...: user+system clock ticks of the processes, of their living children and of
# the children they have reaped (socat forks one per connection); the relay's own CPU use, other
# programs on the relay cores do not count.
busy_ticks() {
  local total=0 p c
  for p in "$@"; do
    for c in $p $(pgrep -P "$p"); do
      [ -r "/proc/$c/stat" ] || continue
      total=$((total + $(awk '{print $14 + $15 + $16 + $17}' "/proc/$c/stat")))
    done
  done
  echo "$total"
}
CLK_TCK=$(getconf CLK_TCK)

# measure NAME RELAY_PID CMD...: runs CMD (which prints one figure), appends the figure to
# R[NAME] and the relay's CPU use in cores to C[NAME].
declare -A R C
measure() {
  local name=$1 pid=$2 t0 t1 v s0 s1; shift 2
  t0=$(busy_ticks "$pid"); s0=$(date +%s.%N)
  v=$("$@")
  t1=$(busy_ticks "$pid"); s1=$(date +%s.%N)
  R[$name]+="$v "
  C[$name]+="$(awk -v t=$((t1 - t0)) -v hz="$CLK_TCK" -v a="$s0" -v b="$s1" 'BEGIN { printf "%.2f", t / hz / (b - a) }') "
}
med() { median ${R[$1]}; }
cpu() { [ -n "${C[$1]:-}" ] && median ${C[$1]} || echo "-"; }

# kv KEY LINE: the value of KEY=value in a tool's output line.
kv() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0 || a == "" || b == "") print "-"; else printf "%.2f", a / b }'; }

# The result table: one row per metric, columns given by the script.
ROWS=()
row() { ROWS+=("$(printf '%s\t' "$@")"); }
print_table() {
  printf '%s\n' "$@" "${ROWS[@]}" | awk -F'\t' '
    { for (i = 1; i <= NF; i++) { c[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } if (NF > n) n = NF }
    END { for (r = 1; r <= NR; r++) { line = ""; for (i = 1; i <= n; i++) line = line sprintf("%-" w[i] "s  ", c[r, i]); print line } }'
}

# A script that pins its own processes (BENCH_OWN_CORES=1) prints its own line instead.
[ -n "${BENCH_OWN_CORES:-}" ] || echo "# $(basename "$0"): $PINNING; $RELAY_THREADS relay threads; pellar busy poll ${PELLAR_BUSY_POLL:-0} us; median of $RUNS runs of ${DUR}s" >&2
