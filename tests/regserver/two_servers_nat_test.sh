#!/usr/bin/env bash
# Two registration servers on one PostgreSQL, end to end, in network namespaces this test
# makes and removes:
#   home LAN (a bridge in the router): the computer 198.51.100.10 and the wake proxy
#   198.51.100.2; the router masquerades to the internet side as 203.0.113.1, where
#   server 1 is 203.0.113.10 and server 2 is 203.0.113.20. Both keep their registrations
#   in one PostgreSQL, reached on a Unix socket in a folder every namespace sees.
# The computer's name for the servers, wake.test, resolves to both (server 1 first): the
# tool registers over HTTPS through the first address libcurl connects to (server 1) and
# arms the controller with the last address of the host list (server 2), so its
# keep-alives go to server 2. A wake asked for on server 1 must reach it from server 2;
# once server 2 stops, server 1 shows its machine unreachable after the reachable window
# and goes on registering. Prints the timeline; exits 0 only when every check held.
# Usage: two_servers_nat_test.sh SOURCE_DIR BIN_DIR. Root only (77: cannot run here).
set -uo pipefail
src=$1
bin=$2
# shellcheck source=tests/support/netns.sh
. "$src/tests/support/netns.sh"
# shellcheck source=tests/support/pg_server.sh
. "$src/tests/support/pg_server.sh"
netns_require
for tool in /usr/bin/dbus-daemon /usr/bin/python3; do
  [ -x "$tool" ] || { echo "SKIP: $tool is not installed"; exit 77; }
done
/usr/bin/python3 -c 'import dbusmock' 2>/dev/null || { echo "SKIP: python3-dbusmock is missing"; exit 77; }
compgen -G '/usr/lib/postgresql/*/bin/initdb' >/dev/null || { echo "SKIP: PostgreSQL is not installed"; exit 77; }
for program in vantoro-regserver vantoro-wakeproxy proxy-sleep proxy/libVantoroDLL.so; do
  [ -e "$bin/$program" ] || { echo "FAIL: $bin/$program is not built"; exit 1; }
done
netns_init

server=$bin/vantoro-regserver
peer=$src/tests/regserver/rendezvous_peer.py
work=$(mktemp -d /tmp/vt-two-servers.XXXXXX)
mac=02:00:5e:63:64:0b
key=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
window=4 # seconds a machine counts as reachable after its latest keep-alive
pids=()
server_pid=()
home_ns="" proxy_ns="" router_ns="" s1_ns="" s2_ns=""

cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null && wait "${pids[i]}" 2>/dev/null
  done
  pg_stop
  netns_cleanup
  [ -n "$home_ns" ] && rm -rf "/etc/netns/$home_ns"
  [ "${KEEP_STATE:-0}" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

t0=$(date +%s.%N)
timeline=()
failures=0
mark() { # mark TEXT: one line of the timeline, seconds since the start
  timeline+=("$(awk -v a="$(date +%s.%N)" -v b="$t0" -v t="$1" 'BEGIN { printf "%7.2f s  %s", a - b, t }')")
}
check() { # check DESCRIPTION COMMAND...: one checked fact
  if "${@:2}"; then
    echo "ok: $1"
  else
    echo "FAIL: $1"
    failures=$((failures + 1))
  fi
}
abort() { # abort TEXT: a step the rest depends on failed
  echo "FAIL: $1"
  for f in s1/server.log s1/server.out s2/server.log s2/server.out proxy.log computer.log \
    pg/server.log; do
    [ -s "$work/$f" ] && { echo "---- $f"; cat "$work/$f"; }
  done
  exit 1
}
wait_for() { # wait_for SECONDS COMMAND...: true once COMMAND succeeds
  local deadline=$(($(date +%s) + $1))
  while [ "$(date +%s)" -le "$deadline" ]; do
    "${@:2}" && return 0
    sleep 0.1
  done
  return 1
}
has() { grep -q -- "$2" "$1" 2>/dev/null; }
hasnt() { ! grep -q -- "$2" "$1" 2>/dev/null; }
count() { grep -c -- "$2" "$1" 2>/dev/null; }

# ---- the networks
netns_create home home_ns || abort "namespace"
netns_create proxy proxy_ns || abort "namespace"
netns_create router router_ns || abort "namespace"
netns_create s1 s1_ns || abort "namespace"
netns_create s2 s2_ns || abort "namespace"
netns_veth "$home_ns" c0 "$router_ns" rc0 || abort "veth"
netns_veth "$proxy_ns" p0 "$router_ns" rp0 || abort "veth"
netns_veth "$s1_ns" s0 "$router_ns" w1 || abort "veth"
netns_veth "$s2_ns" s0 "$router_ns" w2 || abort "veth"
ip -n "$home_ns" link set c0 address "$mac" || abort "MAC"
netns_bridge "$router_ns" br0 rc0 rp0 || abort "home bridge"
netns_bridge "$router_ns" wan w1 w2 || abort "internet bridge"
netns_addr "$router_ns" br0 198.51.100.1/24 || abort "address"
netns_addr "$router_ns" wan 203.0.113.1/24 || abort "address"
netns_addr "$home_ns" c0 198.51.100.10/24 || abort "address"
ip -n "$proxy_ns" addr add 198.51.100.2/24 broadcast 198.51.100.255 dev p0 || abort "address"
ip -n "$proxy_ns" link set p0 up || abort "link"
netns_addr "$s1_ns" s0 203.0.113.10/24 || abort "address"
netns_addr "$s2_ns" s0 203.0.113.20/24 || abort "address"
netns_route "$home_ns" 198.51.100.1 || abort "route"
netns_route "$proxy_ns" 198.51.100.1 || abort "route"
netns_router "$router_ns" wan || abort "masquerade"
# One name, both servers: ip netns exec mounts this file over /etc/hosts, and with
# "multi on" the resolver gives every line's address, in the file's order.
mkdir -p "/etc/netns/$home_ns"
printf '127.0.0.1 localhost\n203.0.113.10 wake.test\n203.0.113.20 wake.test\n' \
  >"/etc/netns/$home_ns/hosts"
mark "namespaces laid: home 198.51.100.0/24 behind 203.0.113.1; server 1 203.0.113.10, server 2 203.0.113.20; wake.test names both"

# ---- PostgreSQL on a Unix socket in our folder; the servers drop to nobody, so their
# folders are nobody's
chown nobody "$work"
chmod 0755 "$work"
mkdir -p "$work/pg" "$work/s1/db" "$work/s2/db"
chown nobody "$work/s1" "$work/s2" "$work/s1/db" "$work/s2/db"
pg_start "$work/pg" || abort "PostgreSQL did not start"
store=$(pg_new_database vantoro) || abort "CREATE DATABASE"
mark "PostgreSQL up on a Unix socket in $work/pg"

start_server() { # start_server N ADDRESS NAMESPACE
  local n=$1 address=$2 ns=$3
  ip netns exec "$ns" "$server" serve --listen "$address:443" --self-signed "$work/s$n/ca" \
    --name wake.test --name "$address" --db "$work/s$n/db/reg.db" --store "$store" \
    --log "$work/s$n/server.log" --admin-socket "$work/s$n/run/admin.sock" --user nobody \
    --reachable-window "$window" --persist-interval 1 >"$work/s$n/server.out" 2>&1 &
  server_pid[n]=$!
  pids+=("${server_pid[n]}")
  started() { has "$work/s$n/server.log" 'rendezvous on udp' || ! kill -0 "${server_pid[n]}"; }
  wait_for 20 started
  kill -0 "${server_pid[n]}" || abort "server $n did not start"
  has "$work/s$n/server.log" 'database in PostgreSQL' || abort "server $n is not on PostgreSQL"
}
start_server 1 203.0.113.10 "$s1_ns"
start_server 2 203.0.113.20 "$s2_ns"
# The computer trusts both servers' own CAs.
cat "$work/s1/ca/ca.pem" "$work/s2/ca/ca.pem" >"$work/cas.pem"
mark "server 1 and server 2 up, both on the one database"
list() { "$server" list --admin-socket "$work/s$1/run/admin.sock"; }

# ---- the wake proxy on the home LAN
printf 'key = %s\n' "$key" >"$work/wakeproxy.key"
chmod 600 "$work/wakeproxy.key"
ip netns exec "$proxy_ns" "$bin/vantoro-wakeproxy" --listen 198.51.100.2:18972 \
  --key-file "$work/wakeproxy.key" --lan-interface p0 --keepalive-interval 1 \
  --state-dir "$work/proxy-state" >>"$work/proxy.log" 2>&1 &
pids+=($!)
wait_for 10 has "$work/proxy.log" 'listening on' || abort "the wake proxy did not start"

# ---- the computer: its fixture tree, a private system bus and the stand-in logind
sysroot=$work/sysroot
entry="$sysroot/etc/vantoro/Class/{4D36E972-E325-11CE-BFC1-08002BE10318}/0000"
mkdir -p "$entry"
printf '\x08\x00\x00\x00' >"$entry/QzHwCapability"
printf 'c0\0' >"$entry/NetCfgInstanceId"
(umask 077 && printf 'proxy = 198.51.100.2:18972\nkey = %s\n' "$key" >"$sysroot/etc/vantoro/wakeproxy.conf")
cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/>
    <allow send_destination="*"/><allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
/usr/bin/dbus-daemon --config-file="$work/bus.conf" --nofork --nosyslog >"$work/dbus.out" 2>&1 &
pids+=($!)
wait_for 10 test -S "$work/system_bus_socket" || abort "no private bus"
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/system_bus_socket
# The stand-in logind lives in the computer's namespace: it listens there for the packet.
ip netns exec "$home_ns" /usr/bin/python3 -m dbusmock --system --template logind >"$work/logind.out" 2>&1 &
pids+=($!)
events=$work/logind-events
: >"$events"
WAKE_MAC=${mac//:/} /usr/bin/python3 "$src/tests/support/logind_standin.py" magic "$events" ||
  abort "stand-in logind"
mark "wake proxy up on 198.51.100.2:18972; the computer's stand-in logind ready"

press_sleep() { # press_sleep ID: the power command as Sleep runs it, in the background
  ip netns exec "$home_ns" timeout 120 env LD_LIBRARY_PATH="$bin/proxy" \
    VANTORO_SYSROOT="$sysroot" SSL_CERT_FILE="$work/cas.pem" "$bin/proxy-sleep" wake.test "$1" \
    >"$work/computer-$1.log" 2>&1 &
  computer_pid=$!
  pids+=("$computer_pid")
}
row() { list "$1" | grep "^$2 "; }
reachable_on() { # reachable_on SERVER ID: listed with the router's address and "yes"
  row "$1" "$2" | grep -Eq " 203\.0\.113\.1:[0-9]+ .* yes$"
}
unreachable_on() { row "$1" "$2" | grep -Eq " no$"; }

# ---- the first press: registered through server 1, armed with server 2
id=home-pc-$$
press_sleep "$id"
check "the computer armed the proxy and slept" wait_for 30 has "$events" 'PrepareForSleep true'
mark "computer 198.51.100.10 ($mac) pressed Sleep with ID $id; asleep"
check "the registration went through server 1" \
  has "$work/s1/server.log" "register id=\"$id\" ack -> Success (stored)"
check "server 2 took no registration" hasnt "$work/s2/server.log" "register id=\"$id\""
check "the controller was armed with server 2, the last address of the list" \
  wait_for 10 has "$work/proxy.log" "first keep-alive for $mac sent to 203.0.113.20:18970"
check "server 2 acknowledged the keep-alives through the NAT" \
  wait_for 10 has "$work/proxy.log" "keep-alives for $mac acknowledged"
check "server 2 lists the machine reachable at the router's address" wait_for 10 reachable_on 2 "$id"
endpoint=$(row 2 "$id" | grep -oE '203\.0\.113\.1:[0-9]+')
mark "registered through server 1; keep-alives to server 2 acknowledged from $endpoint"
check "server 1 lists it reachable at the same endpoint too" wait_for 10 reachable_on 1 "$id"
check "server 1's row names that endpoint" eval "row 1 '$id' | grep -q -- ' $endpoint '"
list 1 >"$work/list-1-before.txt"
list 2 >"$work/list-2-before.txt"

# ---- the wake, asked for on server 1
"$server" wake --admin-socket "$work/s1/run/admin.sock" "$id" >"$work/wake.out" 2>&1
check "vantoro-regserver wake $id on server 1 succeeded" test $? -eq 0
mark "server 1: $(head -n 1 "$work/wake.out")"
check "the wake pattern reached the proxy from server 2" \
  wait_for 10 has "$work/proxy.log" "wake pattern for $mac received from 203.0.113.20:18970"
check "nothing reached the proxy from another address" \
  hasnt "$work/proxy.log" "ignored a datagram for $mac from"
check "the magic packet reached the computer" wait_for 5 has "$events" 'magic packet from 198.51.100.2'
mark "proxy received the wake pattern from 203.0.113.20:18970; magic packet on the LAN"
check "the computer resumed" wait_for 5 has "$events" 'PrepareForSleep false'
# Still asleep: nothing will wake it, and its status says so.
has "$events" 'PrepareForSleep false' || kill "$computer_pid"
wait "$computer_pid"
check "the power command ended without a message" test $? -eq 0
check "the wake code said the server woke it" has "$work/computer-$id.log" 'GetVantoroWakeupCode -> 1'
check "the withdrawal went through server 1" \
  wait_for 5 has "$work/s1/server.log" "withdraw id=\"$id\" -> Success (removed)"
check "server 2 took no withdrawal" hasnt "$work/s2/server.log" "withdraw id=\"$id\""
"$server" list --history "$id" --admin-socket "$work/s1/run/admin.sock" >"$work/history.txt" 2>&1
mark "computer resumed; registration withdrawn through server 1"

# ---- the second press; then server 2 stops
id2=home-pc2-$$
sleeps_before=$(count "$events" 'PrepareForSleep true')
asleep_again() { [ "$(count "$events" 'PrepareForSleep true')" -gt "$sleeps_before" ]; }
press_sleep "$id2"
check "the computer slept again" wait_for 30 asleep_again
check "its registration went through server 1" \
  has "$work/s1/server.log" "register id=\"$id2\" ack -> Success (stored)"
acked_twice() { [ "$(count "$work/proxy.log" "keep-alives for $mac acknowledged")" -ge 2 ]; }
check "server 2 acknowledged its keep-alives" wait_for 10 acked_twice
check "server 1 lists it reachable" wait_for 10 reachable_on 1 "$id2"
mark "pressed Sleep again with ID $id2: through server 1, keeping alive with server 2"

kill -TERM "${server_pid[2]}"
wait "${server_pid[2]}"
check "server 2 stopped cleanly on SIGTERM" test $? -eq 0
mark "server 2 stopped"
check "the proxy noticed the acknowledgements stop" \
  wait_for $((window + 10)) has "$work/proxy.log" "no acknowledgement for $mac from 203.0.113.20:18970"
check "server 1 shows the machine unreachable after the window" \
  wait_for $((window + 10)) unreachable_on 1 "$id2"
list 1 >"$work/list-1-after.txt"
mark "server 1: $id2 unreachable"
"$server" wake --admin-socket "$work/s1/run/admin.sock" "$id2" >"$work/wake2.out" 2>&1
check "a wake of it on server 1 is refused as unreachable (exit 3)" test $? -eq 3
id3=after-$$
answer=$(ip netns exec "$home_ns" /usr/bin/python3 "$peer" register https://wake.test/wowinfo.php \
  "$work/cas.pem" "$id3" Kq7Wm3Xp9Lr2Tn5V Wd4Hs8Jf1Gb6Nc0M 2>&1)
check "a new registration through server 1 succeeded" test "$answer" = Success
check "server 1 stored it" has "$work/s1/server.log" "register id=\"$id3\""
check "server 1 lists it" eval "list 1 | grep -q '^$id3 '"
mark "server 1 registered $id3 with server 2 down"

echo
echo "== timeline"
printf '%s\n' "${timeline[@]}"
echo
echo "== server 1: vantoro-regserver list, while asleep"
cat "$work/list-1-before.txt"
echo "== server 2: vantoro-regserver list, while asleep"
cat "$work/list-2-before.txt"
echo "== server 1: vantoro-regserver wake $id"
cat "$work/wake.out"
echo "== server 1: vantoro-regserver list --history $id"
cat "$work/history.txt"
echo "== server 1: vantoro-regserver list, server 2 stopped"
cat "$work/list-1-after.txt"
echo "== server 1: vantoro-regserver wake $id2, server 2 stopped"
cat "$work/wake2.out"
echo "== wake proxy log"
cat "$work/proxy.log"
echo
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  for f in s1/server.log s2/server.log "computer-$id.log" "computer-$id2.log"; do
    echo "---- $f"
    cat "$work/$f"
  done
  exit 1
fi
echo "PASS"
