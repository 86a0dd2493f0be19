#!/usr/bin/env bash
# vantoro-regserver against Debian's nginx on loopback, under the same load client.
#
# The peer: nginx answers the same POST /wowinfo.php with a fixed "Success" over TLS 1.2/1.3
# with the same P-256 certificate and key, one worker per CPU. That is the least any HTTPS
# server must do for this request (accept, handshake, read the form, answer), so the ratio
# shows what the server's own work costs on top: checking the form and committing it to
# its database before answering (once on disk, once on tmpfs).
# Why the comparison is fair: the same client (regserver-load, fresh TLS per request) drives
# both; the runs alternate in pairs (server, nginx, then nginx, server, ...) in one
# invocation, so a pair's two runs see the same machine load and slow drift cancels out;
# each pair gives its own ratio and the median and range of those ratios are printed, not
# one server's figure beside another's from a different moment. CPU per request is read
# from /proc for the server process and for nginx's master and workers together.
#   bash bench/regserver-vs-nginx.sh [BUILD_DIR]      (default build/linux-bench)
# Environment: BENCH_SECONDS (10) per run, BENCH_PAIRS (3) pairs per database place,
# BENCH_CLIENTS (50), REGSERVER_ARGS extra server options. Builds nothing: build
# vantoro-regserver and regserver-load first, optimised as the packages are:
#   cmake --preset linux-release -B build/linux-bench -DVANTORO_BUILD_BENCH=ON
# The last line holds the median ratios (server / nginx) only.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/linux-bench}" && pwd)
bin=$build/bin
seconds=${BENCH_SECONDS:-10}
clients=${BENCH_CLIENTS:-50}
pairs=${BENCH_PAIRS:-3}
for p in vantoro-regserver regserver-load; do
  [[ -x $bin/$p ]] || { echo "missing $bin/$p: build it first" >&2; exit 2; }
done
nginx=$(command -v nginx || echo /usr/sbin/nginx)
if [[ ! -x $nginx ]]; then
  echo "skipped: nginx, the peer, is not installed (scripts/setup.sh installs nginx-light)"
  exit 0
fi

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
echo "$(nproc) CPUs; load $(cut -d' ' -f1-3 /proc/loadavg); $clients clients, $seconds s per run," \
  "$pairs pairs per database place"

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
measure() {  # measure LABEL PORT DB PIDS...: one load run; rate and CPU ms per request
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
    case $line in
      clients*|latency*|database*|*wrong-answer*) echo "  [$name] $line" ;;
    esac
  done <<<"$out"
  # "clients N, T s, A attempts (R/s), F failed, ..."
  local attempts requests_per_s failed
  attempts=$(echo "$out" | sed -n 's/^clients [0-9]*, [0-9.]* s, \([0-9]*\) attempts.*/\1/p')
  requests_per_s=$(echo "$out" | sed -n 's/.* attempts (\([0-9]*\)\/s).*/\1/p')
  failed=$(echo "$out" | sed -n 's/.*\/s), \([0-9]*\) failed.*/\1/p')
  rate[$name]=${requests_per_s:-0}
  cpu[$name]=$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n="${attempts:-0}" \
    'BEGIN { printf "%.4f", (n > 0 ? t * 1000 / hz / n : 0) }')
  printf '%-24s %8s requests/s  %8s ms CPU/request  (%s requests, %s failed; load %s)\n' \
    "$name" "${rate[$name]}" "${cpu[$name]}" "${attempts:-0}" "${failed:-?}" \
    "$(cut -d' ' -f1 /proc/loadavg)"
}

wait_listening() {  # wait_listening PORT: until something listens there (10 s at most)
  for _ in $(seq 100); do
    ss -Hltn "sport = :$1" | grep -q . && return 0
    sleep 0.1
  done
  return 1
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
wait_listening "$nginx_port" || { echo "nginx did not start" >&2; exit 2; }
mapfile -t nginx_procs < <(echo "$nginx_pid"; pgrep -P "$nginx_pid")
echo "peer: nginx $("$nginx" -v 2>&1 | sed 's/.*\///'), ${#nginx_procs[@]} processes"

declare -A server_port=() server_pid=()
start_server() {  # start_server PLACE FOLDER: the Release server with its database in FOLDER
  local place=$1 dir=$2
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
  server_port[$place]=$(head -n1 "$dir/port" 2>/dev/null)
  [[ -n ${server_port[$place]} ]] || { echo "server did not start" >&2; exit 2; }
  server_pid[$place]=$pid
}
start_server disk "$disk"
start_server tmpfs "$shm"
declare -A place_dir=([disk]="$disk" [tmpfs]="$shm")

# Each pair: one server run and one nginx run back to back, the order turned every round.
declare -A ratios_rate=() ratios_cpu=()
for ((round = 1; round <= pairs; round++)); do
  for place in disk tmpfs; do
    s_label="regserver-$place#$round"
    n_label="nginx($place)#$round"
    run_s() {
      measure "$s_label" "${server_port[$place]}" "${place_dir[$place]}/reg.db" \
        "${server_pid[$place]}"
    }
    run_n() { measure "$n_label" "$nginx_port" "" "${nginx_procs[@]}"; }
    if ((round % 2 == 1)); then run_s; run_n; else run_n; run_s; fi
    r=$(awk -v a="${rate[$s_label]}" -v b="${rate[$n_label]}" \
      'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')
    c=$(awk -v a="${cpu[$s_label]}" -v b="${cpu[$n_label]}" \
      'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')
    ratios_rate[$place]+="$r "
    ratios_cpu[$place]+="$c "
    echo "  pair $round on $place: requests/s ${r}x, CPU/request ${c}x"
  done
done

summary() {  # summary RATIO...: "median M (range LO-HI)"
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
    END { m = (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)
          printf "%.2fx (%.2f-%.2f)", m, v[1], v[NR] }'
}

echo "=== server / nginx over $pairs pairs: median (range); load now $(cut -d' ' -f1-3 /proc/loadavg)"
echo "    (aim on disk: requests/s at least 0.9x, CPU/request at most 1.1x)"
last=""
for place in disk tmpfs; do
  read -r -a rr <<<"${ratios_rate[$place]}"
  read -r -a cc <<<"${ratios_cpu[$place]}"
  printf '%-16s requests/s %s   CPU/request %s\n' "regserver-$place" "$(summary "${rr[@]}")" \
    "$(summary "${cc[@]}")"
  last+="$place requests/s $(summary "${rr[@]}" | cut -d' ' -f1) CPU/request $(summary "${cc[@]}" | cut -d' ' -f1); "
done
echo "ratios to nginx (median): ${last%; }"
