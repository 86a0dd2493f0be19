#!/usr/bin/env bash
# vantoro-regserver on PostgreSQL beside the same server on SQLite, on loopback, in one run:
# registrations per core (register and withdraw requests over fresh TLS connections, each
# stored, from regserver-load) and valid keep-alives per core (keepalive-load: each one
# acknowledged). "Per core" is what was done per CPU-second: for SQLite the server
# process's own CPU; for PostgreSQL the server's plus that of PostgreSQL's postmaster and
# every process it started (the server's backends, WAL writer, checkpointer, ...), from
# /proc/PID/stat. Prints both and PostgreSQL's figures as ratios to SQLite's.
#   bash bench/regserver-pg-vs-sqlite.sh [BUILD_DIR]      (default build/linux-bench)
# Environment: BENCH_SECONDS (15) per run, BENCH_CLIENTS (20), BENCH_MACHINES (500),
# REGSERVER_ARGS extra server options. Builds nothing: build vantoro-regserver,
# regserver-load and keepalive-load first, optimised as the packages are:
#   cmake --preset linux-release -B build/linux-bench -DVANTORO_BUILD_BENCH=ON
# Both databases live in one temporary folder on the same disk, both synchronous.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/linux-bench}" && pwd)
bin=$build/bin
seconds=${BENCH_SECONDS:-15}
clients=${BENCH_CLIENTS:-20}
machines=${BENCH_MACHINES:-500}
for p in vantoro-regserver regserver-load keepalive-load; do
  [[ -x $bin/$p ]] || { echo "missing $bin/$p: build it first" >&2; exit 2; }
done
# shellcheck source=tests/support/pg_server.sh
. "$root/tests/support/pg_server.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/regserver-pg-vs-sqlite.XXXXXX")
pids=()
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  pg_stop
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
echo "$(nproc) CPUs; load $(cut -d' ' -f1-3 /proc/loadavg); $clients clients, $machines machines, $seconds s per run"

user_args=()
if [[ $(id -u) -eq 0 ]]; then
  user_args=(--user nobody)
  chown nobody "$work"
fi
mkdir -p "$work/pg"
pg_start "$work/pg" || { echo "PostgreSQL does not start" >&2; exit 2; }
store=$(pg_new_database vantoro) || { echo "cannot make the database" >&2; exit 2; }
echo "PostgreSQL $("$PG_BIN/postgres" --version | awk '{ print $3 }') on a Unix socket, fsync on"

cpu_ticks() { # cpu_ticks PID...: user+system clock ticks of those processes, summed
  local total=0 pid fields
  for pid in "$@"; do
    # Fields after the command's closing parenthesis: utime and stime are the 12th and 13th.
    fields=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
    read -r -a f <<<"$fields"
    total=$((total + f[11] + f[12]))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)

server_pid=
https_port=
udp_port=
start_server() { # start_server NAME [OPTION...]: the Release server with a folder of its own
  local name=$1
  shift
  local dir=$work/$name
  mkdir -p "$dir"
  [[ $(id -u) -eq 0 ]] && chown nobody "$dir"
  # shellcheck disable=SC2086
  "$bin/vantoro-regserver" --listen 127.0.0.1:0 --udp-listen 127.0.0.1:0 \
    --self-signed "$dir/ca" --name localhost --name 127.0.0.1 --db "$dir/reg.db" \
    --log "$dir/server.log" --port-file "$dir/port" --admin-socket "$dir/run/admin.sock" \
    --rate-burst 0 "${user_args[@]}" "$@" ${REGSERVER_ARGS:-} >"$dir/server.out" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 100); do
    [[ -s $dir/port ]] && grep -q 'rendezvous on udp' "$dir/server.log" 2>/dev/null && break
    sleep 0.1
  done
  https_port=$(head -n1 "$dir/port" 2>/dev/null)
  udp_port=$(sed -n 's/.*rendezvous on udp 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$dir/server.log" | head -n1)
  [[ -n $https_port && -n $udp_port ]] || { cat "$dir/server.out" >&2; echo "$name did not start" >&2; exit 2; }
}
stop_server() {
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null
}

# pg_procs ENGINE: PostgreSQL's processes whose CPU counts too (none for SQLite).
pg_procs() {
  [[ $1 == postgresql ]] && pg_pids
}

declare -A per_core=()
report() { # report KEY WHAT COUNT SERVER_TICKS TOTAL_TICKS
  local key=$1 what=$2 n=$3 own=$4 all=$5
  per_core[$key]=$(awk -v n="$n" -v t="$all" -v hz="$hz" 'BEGIN { printf "%.0f", (t > 0 ? n * hz / t : 0) }')
  awk -v k="$key" -v w="$what" -v n="$n" -v own="$own" -v all="$all" -v hz="$hz" -v s="$seconds" \
    -v pc="${per_core[$key]}" 'BEGIN {
      printf "%-24s %8d %s in %d s (%.0f/s); CPU %.2f s (server %.2f s, PostgreSQL %.2f s) -> %s per core\n",
        k, n, w, s, n / s, all / hz, own / hz, (all - own) / hz, pc }'
}

registrations() { # registrations ENGINE
  local engine=$1 out attempts failed
  local -a procs
  mapfile -t procs < <(pg_procs "$engine")
  local own0 db0 own1 db1
  own0=$(cpu_ticks "$server_pid")
  db0=$(cpu_ticks "${procs[@]}")
  out=$("$bin/regserver-load" --port "$https_port" --ca "$work/$engine/ca/ca.pem" \
    --clients "$clients" --seconds "$seconds")
  own1=$(cpu_ticks "$server_pid")
  db1=$(cpu_ticks "${procs[@]}")
  # "clients N, T s, A attempts (R/s), F failed, ..."
  attempts=$(echo "$out" | sed -n 's/^clients [0-9]*, [0-9.]* s, \([0-9]*\) attempts.*/\1/p')
  failed=$(echo "$out" | sed -n 's/.*\/s), \([0-9]*\) failed.*/\1/p')
  [[ ${failed:-1} == 0 ]] || echo "  [$engine] $(echo "$out" | head -n 3 | tr '\n' ' ')"
  report "$engine registrations" "requests ($failed failed)" "${attempts:-0}" \
    $((own1 - own0)) $((own1 - own0 + db1 - db0))
}

keepalives() { # keepalives ENGINE
  local engine=$1
  local log=$work/$engine/keepalive-load.out
  "$bin/keepalive-load" --port "$https_port" --udp-port "$udp_port" \
    --ca "$work/$engine/ca/ca.pem" --machines "$machines" --seconds "$seconds" >"$log" 2>&1 &
  local load=$!
  for _ in $(seq 600); do
    grep -q 'keep-alives start' "$log" && break
    kill -0 "$load" 2>/dev/null || break
    sleep 0.05
  done
  local -a procs
  mapfile -t procs < <(pg_procs "$engine")
  local own0 db0 own1 db1
  own0=$(cpu_ticks "$server_pid")
  db0=$(cpu_ticks "${procs[@]}")
  wait "$load" || { cat "$log" >&2; echo "keepalive-load failed" >&2; exit 2; }
  own1=$(cpu_ticks "$server_pid")
  db1=$(cpu_ticks "${procs[@]}")
  local acked
  acked=$(sed -n 's/.* \([0-9]*\) acknowledged.*/\1/p' "$log")
  report "$engine keep-alives" "valid keep-alives" "${acked:-0}" $((own1 - own0)) \
    $((own1 - own0 + db1 - db0))
}

for engine in sqlite postgresql; do
  if [[ $engine == postgresql ]]; then
    start_server "$engine" --store "$store"
  else
    start_server "$engine"
  fi
  registrations "$engine"
  keepalives "$engine"
  stop_server
done

echo "=== PostgreSQL / SQLite per core (aim >= 0.8 on both)"
awk -v a="${per_core[postgresql registrations]}" -v b="${per_core[sqlite registrations]}" \
  -v c="${per_core[postgresql keep-alives]}" -v d="${per_core[sqlite keep-alives]}" 'BEGIN {
    printf "registrations %.2fx   keep-alives %.2fx\n", (b > 0 ? a / b : 0), (d > 0 ? c / d : 0) }'
