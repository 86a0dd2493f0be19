#!/usr/bin/env bash
# Load, abuse and soak bench of vantoro-regserver on loopback.
#   bash bench/regserver-bench.sh [BUILD_DIR]      (default build/linux)
# Environment: BENCH_SECONDS (60) per load run, BENCH_SOAK_CYCLES (1000),
# BENCH_RUNS (the runs to do, default "load-50 load-400 abuse soak"),
# REGSERVER_ARGS extra server options (limits, threads), BENCH_KEY ec (default) or rsa.
# Fails when any run had a failed attempt or a database that is not exact. Builds nothing: build the targets vantoro-regserver, vantoro-test-make-certs,
# regserver-load and regserver-soak first.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/linux}" && pwd)
bin=$build/bin
seconds=${BENCH_SECONDS:-60}
cycles=${BENCH_SOAK_CYCLES:-1000}
for p in vantoro-regserver vantoro-test-make-certs regserver-load regserver-soak; do
  [[ -x $bin/$p ]] || { echo "missing $bin/$p: build it first" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/regserver-bench.XXXXXX")
server_pid=
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Every honest client and abusive connection holds a descriptor on both sides.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
echo "descriptor limit $(ulimit -n); $(nproc) CPUs; load $(cut -d' ' -f1-3 /proc/loadavg)"

# The certificates are made now and never kept. BENCH_KEY=ec (the default): a P-256 CA
# and server key, as the server's own --self-signed mode and most public CAs issue today;
# BENCH_KEY=rsa: the project's RSA-2048 test issuer. The handshake's signature is most of
# what a fresh connection costs the server, so the figures name the key they were made with.
key_kind=${BENCH_KEY:-ec}
if [[ $key_kind == rsa ]]; then
  "$bin/vantoro-test-make-certs" "$work/certs" >/dev/null || exit 2
else
  mkdir -p "$work/certs"
  (
    cd "$work/certs" || exit 2
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key \
      -out ca.pem -days 2 -subj "/CN=bench CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" &&
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key \
        -out server.csr -subj "/CN=localhost" &&
      openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
        -out server.pem -extfile <(printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" \
          "extendedKeyUsage=serverAuth")
  ) >/dev/null 2>&1 || { echo "cannot make the bench's certificates" >&2; exit 2; }
fi
chmod 600 "$work/certs/server.key"  # the server refuses a key others can read
echo "server key: $key_kind"

# As root the server drops to an unprivileged user, who must reach its database folder.
user_args=()
if [[ $(id -u) -eq 0 ]]; then
  user_args=(--user nobody)
  chown nobody "$work"
fi

start_server() {  # start_server NAME [OPTIONS...]: a fresh database and log per run
  local name=$1
  shift
  rm -f "$work/port"
  # shellcheck disable=SC2086
  "$bin/vantoro-regserver" --listen 127.0.0.1:0 --cert "$work/certs/server.pem" \
    --key "$work/certs/server.key" --db "$work/$name.db" --log "$work/$name.log" \
    --port-file "$work/port" "${user_args[@]}" "$@" ${REGSERVER_ARGS:-} &
  server_pid=$!
  for _ in $(seq 100); do
    [[ -s $work/port ]] && break
    sleep 0.1
  done
  port=$(head -n1 "$work/port" 2>/dev/null) || { echo "server did not start" >&2; exit 2; }
}

stop_server() {
  kill "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
  server_pid=
}

results=()
status=0
run() {  # run NAME ARGS...: one load run against a fresh server
  local name=$1
  shift
  echo "=== $name"
  start_server "$name"
  "$bin/regserver-load" --port "$port" --ca "$work/certs/ca.pem" --db "$work/$name.db" \
    --pid "$server_pid" "$@" | tee "$work/$name.out"
  [[ ${PIPESTATUS[0]} -eq 0 ]] || status=1
  results+=("$name: $(grep '^RESULT' "$work/$name.out" | cut -d' ' -f2-)")
  stop_server
}

soak() {
  echo "=== soak"
  # One client address does every cycle back to back: the per-address rate limit is off,
  # since the soak is about the client stack and the server's steadiness.
  start_server soak --rate-burst 0
  SSL_CERT_FILE=$work/certs/ca.pem "$bin/regserver-soak" --port "$port" --db "$work/soak.db" \
    --pid "$server_pid" --cycles "$cycles" | tee "$work/soak.out"
  [[ ${PIPESTATUS[0]} -eq 0 ]] || status=1
  results+=("$(grep '^RESULT' "$work/soak.out" | cut -d' ' -f2-)")
  stop_server
}

for what in ${BENCH_RUNS:-load-50 load-400 abuse soak}; do
  case $what in
    load-50) run load-50 --clients 50 --seconds "$seconds" ;;
    load-400) run load-400 --clients 400 --seconds "$seconds" ;;
    abuse)
      run abuse --clients 20 --seconds "$seconds" --slowloris 500 --silent-tls 500 \
        --half-done 500
      ;;
    soak) soak ;;
    *) echo "unknown run $what" >&2 ;;
  esac
done

echo "=== summary"
printf '%s\n' "${results[@]}"
exit "$status"
