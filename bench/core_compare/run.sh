#!/usr/bin/env bash
# Runs the two minimal HTTPS cores (Asio/Beast and libevent) through the same loopback load
# with regserver-load: honest fresh-TLS clients alone, then beside slowloris connections.
#   bash bench/core_compare/run.sh BUILD_DIR
# Environment: CORE_SECONDS (15) of honest load per run, CORE_CLIENTS (50),
# CORE_SLOWLORIS (200) dripping connections, CORE_DRIP (2) seconds between their bytes.
# Builds nothing: build core-asio, core-libevent and regserver-load first (a Release build,
# so the header-only Asio/Beast is optimised as the prebuilt libevent is).
set -uo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
bin=$build/bin
seconds=${CORE_SECONDS:-15}
clients=${CORE_CLIENTS:-50}
slowloris=${CORE_SLOWLORIS:-200}
drip=${CORE_DRIP:-2}
for p in core-asio core-libevent regserver-load; do
  [[ -x $bin/$p ]] || { echo "missing $bin/$p: build it first" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/core-compare.XXXXXX")
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
echo "$(nproc) CPUs (shared); load $(cut -d' ' -f1-3 /proc/loadavg); $seconds s per run"

# One ECDSA P-256 CA and a server certificate for "localhost", made now and never kept.
mk() { openssl "$@" >/dev/null 2>&1 || { echo "openssl $1 failed" >&2; exit 2; }; }
mk ecparam -name prime256v1 -genkey -noout -out "$work/ca.key"
mk req -x509 -new -key "$work/ca.key" -subj /CN=core-compare-ca -days 1 -out "$work/ca.pem" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
mk ecparam -name prime256v1 -genkey -noout -out "$work/server.key"
mk req -new -key "$work/server.key" -subj /CN=localhost -out "$work/server.csr"
printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n' >"$work/ext"
mk x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 1 -extfile "$work/ext" -out "$work/server.pem"

summary=()
run() {  # run SERVER NAME LOAD_ARGS...
  local server=$1 name=$2
  shift 2
  rm -f "$work/port"
  "$bin/$server" "$work/server.pem" "$work/server.key" "$work/port" &
  server_pid=$!
  for _ in $(seq 50); do
    [[ -s $work/port ]] && break
    sleep 0.1
  done
  local port
  port=$(cat "$work/port" 2>/dev/null) || { echo "$server did not start" >&2; exit 2; }
  echo "=== $server $name"
  "$bin/regserver-load" --port "$port" --ca "$work/ca.pem" --pid "$server_pid" "$@" \
    | tee "$work/out"
  local status=/proc/$server_pid/status
  local hwm threads
  hwm=$(awk '/^VmHWM/ {print $2}' "$status")
  threads=$(awk '/^Threads/ {print $2}' "$status")
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null
  server_pid=
  # regserver-load divides by the whole run, abuse head start included; honest seconds here.
  local attempts failed p50 p99 dropped
  attempts=$(sed -n 's/^RESULT.* attempts=\([0-9]*\).*/\1/p' "$work/out")
  failed=$(sed -n 's/^RESULT.* failed=\([0-9]*\).*/\1/p' "$work/out")
  p50=$(sed -n 's/^RESULT.* p50=\([0-9.]*\).*/\1/p' "$work/out")
  p99=$(sed -n 's/^RESULT.* p99=\([0-9.]*\).*/\1/p' "$work/out")
  dropped=$(sed -n 's/^abuse slowloris .*dropped by server \([0-9]*\).*/\1/p' "$work/out")
  summary+=("$(printf '%-14s %-9s %7.0f %8s %8s %7s %9s %7s %s' "$server" "$name" \
    "$(echo "$attempts / $seconds" | bc -l)" "$p50" "$p99" "$failed" "$hwm" "$threads" \
    "${dropped:--}")")
}

head_start=$((seconds / 3 < 5 ? seconds / 3 : 5))
for server in core-asio core-libevent; do
  run "$server" load --clients "$clients" --seconds "$seconds"
  # regserver-load gives the abuse a head start of min(5, total/4) before honest clients.
  run "$server" slowloris --clients "$clients" --seconds "$((seconds + head_start))" \
    --slowloris "$slowloris" --drip-seconds "$drip"
done

echo
echo "server         run       req/s    p50 ms   p99 ms  failed  VmHWM KiB threads slowloris-cut"
printf '%s\n' "${summary[@]}"
