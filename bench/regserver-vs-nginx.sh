#!/usr/bin/env bash
# vantoro-regserver beside Debian's nginx on loopback, under the same load client: nginx
# answers the same POST /wowinfo.php with a fixed "Success" over TLS with the same P-256
# certificate; the server registers and withdraws for real, its database once on disk and
# once on tmpfs. Prints requests/s and CPU time per request of each server process (from
# /proc: the server's own, nginx's master and workers together) and both as ratios to
# nginx's.
#   bash bench/regserver-vs-nginx.sh [BUILD_DIR]      (default build/linux-bench)
# Environment: BENCH_SECONDS (20) per run, BENCH_CLIENTS (50), REGSERVER_ARGS extra server
# options. Builds nothing: build vantoro-regserver and regserver-load first, optimised as the
# packages are: cmake --preset linux-release -B build/linux-bench -DVANTORO_BUILD_BENCH=ON
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/linux-bench}" && pwd)
bin=$build/bin
seconds=${BENCH_SECONDS:-20}
clients=${BENCH_CLIENTS:-50}
for p in vantoro-regserver regserver-load; do
  [[ -x $bin/$p ]] || { echo "missing $bin/$p: build it first" >&2; exit 2; }
done
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x $nginx ]] || { echo "nginx is not installed (scripts/setup.sh installs nginx-light)" >&2; exit 2; }

disk=$(mktemp -d "${TMPDIR:-/tmp}/regserver-vs-nginx.XXXXXX")
shm=$(mktemp -d /dev/shm/regserver-vs-nginx.XXXXXX)
pids=()
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$disk" "$shm"
}
trap cleanup EXIT INT TERM
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
echo "$(nproc) CPUs; load $(cut -d' ' -f1-3 /proc/loadavg); $clients clients, $seconds s per run"

# A P-256 CA and server key, as the server's own --self-signed mode makes.
mkdir -p "$disk/certs"
(
  cd "$disk/certs" || exit 2
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key \
    -out ca.pem -days 2 -subj "/CN=bench CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key \
      -out server.csr -subj "/CN=localhost" &&
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -out server.pem -extfile <(printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" \
        "extendedKeyUsage=serverAuth")
) >/dev/null 2>&1 || { echo "cannot make the bench's certificates" >&2; exit 2; }
chmod 600 "$disk/certs/server.key"
user_args=()
if [[ $(id -u) -eq 0 ]]; then
  user_args=(--user nobody)
  chown nobody "$disk" "$shm"
fi

free_port() {  # a loopback TCP port nobody listens on now
  local p
  for _ in $(seq 50); do
    p=$((20000 + RANDOM % 20000))
    ss -Hltn "sport = :$p" | grep -q . || { echo "$p"; return 0; }
  done
  return 1
}

cpu_ticks() {  # cpu_ticks PID...: user+system clock ticks of those processes, summed
  local total=0 pid fields
  for pid in "$@"; do
    # Fields after the command's closing parenthesis: utime and stime are the 12th and 13th.
    fields=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
    read -r -a f <<<"$fields"
    total=$((total + f[11] + f[12]))
  done
  echo "$total"
}

declare -A rate=() cpu=()
measure() {  # measure NAME PORT DB PIDS...: one load run; rate and CPU ms per request
  local name=$1 port=$2 db=$3
  shift 3
  local -a watched=("$@") db_args=()
  [[ -n $db ]] && db_args=(--db "$db")
  local before after out
  before=$(cpu_ticks "${watched[@]}")
  out=$("$bin/regserver-load" --port "$port" --ca "$disk/certs/ca.pem" "${db_args[@]}" \
    --clients "$clients" --seconds "$seconds")
  after=$(cpu_ticks "${watched[@]}")
  local line
  while IFS= read -r line; do
    echo "  [$name] $line"
  done <<<"$out"
  # "clients N, T s, A attempts (R/s), F failed, ..."
  local attempts requests_per_s failed
  attempts=$(echo "$out" | sed -n 's/^clients [0-9]*, [0-9.]* s, \([0-9]*\) attempts.*/\1/p')
  requests_per_s=$(echo "$out" | sed -n 's/.* attempts (\([0-9]*\)\/s).*/\1/p')
  failed=$(echo "$out" | sed -n 's/.*\/s), \([0-9]*\) failed.*/\1/p')
  rate[$name]=$requests_per_s
  cpu[$name]=$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n="$attempts" \
    'BEGIN { printf "%.4f", (n > 0 ? t * 1000 / hz / n : 0) }')
  printf '%-22s %8s requests/s  %8s ms CPU/request  (%s requests, %s failed)\n' "$name" \
    "${rate[$name]}" "${cpu[$name]}" "$attempts" "$failed"
}

# nginx: a private configuration, nothing of the system's.
nginx_port=$(free_port) || exit 2
mkdir -p "$disk/nginx"
nginx_user=""
[[ $(id -u) -eq 0 ]] && nginx_user="user nobody nogroup;"
cat >"$disk/nginx/nginx.conf" <<CONF
$nginx_user
worker_processes $(nproc);
pid $disk/nginx/nginx.pid;
error_log $disk/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log $disk/nginx/access.log;
  client_body_temp_path $disk/nginx/body;
  proxy_temp_path $disk/nginx/proxy;
  fastcgi_temp_path $disk/nginx/fastcgi;
  uwsgi_temp_path $disk/nginx/uwsgi;
  scgi_temp_path $disk/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $disk/certs/server.pem;
    ssl_certificate_key $disk/certs/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    location = /wowinfo.php {
      default_type text/plain;
      return 200 "Success";
    }
  }
}
CONF
"$nginx" -p "$disk/nginx" -c "$disk/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
pids+=("$nginx_pid")
for _ in $(seq 100); do
  ss -Hltn "sport = :$nginx_port" | grep -q . && break
  sleep 0.1
done
mapfile -t nginx_procs < <(echo "$nginx_pid"; pgrep -P "$nginx_pid")
echo "=== nginx $("$nginx" -v 2>&1 | sed 's/.*\///'), ${#nginx_procs[@]} processes"
measure nginx "$nginx_port" "" "${nginx_procs[@]}"
kill "$nginx_pid"
wait "$nginx_pid" 2>/dev/null

run_server() {  # run_server NAME FOLDER: the Release server with its database in FOLDER
  local name=$1 dir=$2
  rm -f "$dir/port"
  # shellcheck disable=SC2086
  "$bin/vantoro-regserver" --listen 127.0.0.1:0 --udp-listen 127.0.0.1:0 \
    --cert "$disk/certs/server.pem" --key "$disk/certs/server.key" --db "$dir/reg.db" \
    --log "$dir/server.log" --port-file "$dir/port" --admin-socket "$dir/admin.sock" \
    --rate-burst 0 "${user_args[@]}" ${REGSERVER_ARGS:-} &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do
    [[ -s $dir/port ]] && break
    sleep 0.1
  done
  local port
  port=$(head -n1 "$dir/port" 2>/dev/null) || { echo "server did not start" >&2; exit 2; }
  echo "=== $name"
  measure "$name" "$port" "$dir/reg.db" "$pid"
  kill "$pid"
  wait "$pid" 2>/dev/null
}
run_server regserver-disk "$disk"
run_server regserver-tmpfs "$shm"

echo "=== ratios to nginx (aim: requests/s at least 0.8x on disk, CPU/request at most 1.3x)"
for name in regserver-disk regserver-tmpfs; do
  awk -v n="$name" -v r="${rate[$name]}" -v rn="${rate[nginx]}" -v c="${cpu[$name]}" \
    -v cn="${cpu[nginx]}" 'BEGIN {
      printf "%-22s requests/s %.2fx   CPU/request %.2fx\n", n, (rn > 0 ? r / rn : 0),
        (cn > 0 ? c / cn : 0) }'
done
