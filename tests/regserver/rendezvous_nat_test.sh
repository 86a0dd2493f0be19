#!/bin/bash
# The rendezvous through a NAT, in network namespaces this test makes and removes:
#   home 198.51.100.10 -- router (masquerades) 203.0.113.1 -- internet: the server 203.0.113.10
# A machine at home registers over HTTPS and keeps alive over UDP; the server sees the
# router's public address, acknowledges through the router's mapping, and a wake asked for
# with `vantoro-regserver wake` comes back through it. A restart keeps the endpoint.
# Usage: rendezvous_nat_test.sh SOURCE_DIR BIN_DIR. Root only (skips otherwise).
set -u
src=$1
bin=$2
. "$src/tests/support/netns.sh"
netns_require
netns_init

python=/usr/bin/python3
peer="$src/tests/regserver/rendezvous_peer.py"
server="$bin/vantoro-regserver"
work=$(mktemp -d /tmp/vt-nat.XXXXXX)
server_pid=
peer_pid=

fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/server.log" ] && sed 's/^/  server: /' "$work/server.log" >&2
  [ -f "$work/peer.log" ] && sed 's/^/  peer: /' "$work/peer.log" >&2
  exit 1
}

cleanup() {
  [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  wait 2>/dev/null
  netns_cleanup
  rm -rf "$work"
}
trap cleanup EXIT

# netns_create sets the variable it is given to the namespace it made.
home_ns="" router_ns="" inet_ns=""
netns_create home home_ns || fail "namespace"
netns_create router router_ns || fail "namespace"
netns_create inet inet_ns || fail "namespace"
netns_veth "$home_ns" h0 "$router_ns" r0 || fail "veth home"
netns_veth "$router_ns" r1 "$inet_ns" i0 || fail "veth internet"
netns_addr "$home_ns" h0 198.51.100.10/24 || fail "address"
netns_addr "$router_ns" r0 198.51.100.1/24 || fail "address"
netns_addr "$router_ns" r1 203.0.113.1/24 || fail "address"
netns_addr "$inet_ns" i0 203.0.113.10/24 || fail "address"
netns_route "$home_ns" 198.51.100.1 || fail "route"
netns_router "$router_ns" r1 || fail "masquerade"

# The server drops to nobody after binding: its folders must be nobody's.
mkdir -p "$work/db"
chown nobody "$work" "$work/db"
chmod 0755 "$work"

start_server() {
  : >"$work/server.log"
  # Default UDP address: the HTTPS address with port 18970.
  ip netns exec "$inet_ns" "$server" serve --listen 203.0.113.10:443 \
    --self-signed "$work/ca" --name 203.0.113.10 --db "$work/db/reg.db" \
    --log "$work/server.log" --admin-socket "$work/run/admin.sock" --user nobody "$@" \
    >>"$work/server.out" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 100); do
    grep -q 'rendezvous on udp' "$work/server.log" 2>/dev/null && return 0
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.out" >&2; fail "server did not start"; }
    sleep 0.1
  done
  fail "server did not start in time"
}

stop_server() {
  kill -TERM "$server_pid"
  wait "$server_pid"
  local rc=$?
  server_pid=
  [ "$rc" = 0 ] || fail "server exit status $rc on SIGTERM"
}

cli() {
  netns_exec "$inet_ns" "$server" "$@" --admin-socket "$work/run/admin.sock"
}

kap=Kq7Wm3Xp9Lr2Tn5V
wkp=Wd4Hs8Jf1Gb6Nc0M
akp=Ak2Pq5Qe8Ry1Us4I

start_server
grep -q 'rendezvous on udp 203.0.113.10:18970' "$work/server.log" || fail "UDP not on the default"
answer=$(netns_exec "$home_ns" "$python" "$peer" register https://203.0.113.10/wowinfo.php \
  "$work/ca/ca.pem" nat-pc "$kap" "$wkp" "$akp") || fail "registration through the NAT"
[ "$answer" = Success ] || fail "registration answered '$answer'"

ip netns exec "$home_ns" "$python" "$peer" keepalive 203.0.113.10 18970 nat-pc "$kap" 30 1 \
  "$work/peer.log" &
peer_pid=$!
for _ in $(seq 1 50); do
  grep -q " $akp\$" "$work/peer.log" 2>/dev/null && break
  sleep 0.1
done
grep -q "^203.0.113.10:18970 $akp\$" "$work/peer.log" || fail "no acknowledgement through the NAT"

echo "--- vantoro-regserver list"
list=$(cli list) || fail "list failed"
echo "$list"
row=$(echo "$list" | grep '^nat-pc ') || fail "nat-pc not listed"
public=$(echo "$row" | grep -o '203\.0\.113\.1:[0-9]*') || fail "endpoint is not the router's: $row"
echo "$row" | grep -q ' on ' || fail "ack not shown on: $row"
echo "$row" | grep -q 'yes$' || fail "not reachable: $row"
echo "$list" | grep -q '198\.51\.100' && fail "the server saw a private address"

echo "--- vantoro-regserver wake nat-pc"
wake=$(cli wake nat-pc) || fail "wake failed: $wake"
echo "$wake"
[ "$wake" = "wake for nat-pc sent to $public (3 datagrams, 1 s apart)" ] || fail "wake said: $wake"
for _ in $(seq 1 50); do
  [ "$(grep -c " $wkp\$" "$work/peer.log")" -ge 3 ] && break
  sleep 0.1
done
[ "$(grep -c "^203.0.113.10:18970 $wkp\$" "$work/peer.log")" = 3 ] ||
  fail "expected three wake datagrams through the NAT"

echo "--- vantoro-regserver wake nobody"
out=$(cli wake nobody 2>&1)
rc=$?
echo "$out (exit $rc)"
if [ "$rc" != 2 ] || [ "$out" != "vantoro-regserver wake: nobody is not registered" ]; then
  fail "unknown ID: $out ($rc)"
fi

# A graceful stop and a start: the endpoint is still known.
kill "$peer_pid"
wait "$peer_pid" 2>/dev/null
peer_pid=
stop_server
start_server --reachable-window 2
echo "--- vantoro-regserver list (after a restart)"
list=$(cli list) || fail "list after restart"
echo "$list"
echo "$list" | grep '^nat-pc ' | grep -q " $public " || fail "endpoint lost in the restart"

# No keep-alive for longer than the window: refused with the reason.
sleep 3
echo "--- vantoro-regserver wake nat-pc (silent)"
out=$(cli wake nat-pc 2>&1)
rc=$?
echo "$out (exit $rc)"
[ "$rc" = 3 ] || fail "wake of a silent machine: exit $rc"
echo "$out" | grep -Eq '^vantoro-regserver wake: nat-pc has sent no valid keep-alive for [0-9]+ s; it cannot be reached$' ||
  fail "wake of a silent machine said: $out"
stop_server
echo "PASS"
