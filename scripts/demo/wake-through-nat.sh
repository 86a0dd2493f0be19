#!/usr/bin/env bash
# The whole wake loop through NAT, in network namespaces made here and removed at the end:
#   home LAN (a bridge in the router): the computer 198.51.100.10 and the wake proxy
#   198.51.100.2; the router masquerades to the internet side as 203.0.113.1; the
#   registration server is 203.0.113.5 and has no route to the home LAN.
# The computer runs the real power command with the proxy controller library; its
# stand-in logind stays asleep until a magic packet for its MAC reaches its interface.
# The proxy is killed outright while the computer sleeps and started again: the wake must
# still come through. Checks every step, prints the timeline, exits 0 only when all held
# (77: cannot run here).
# Usage (as root): wake-through-nat.sh BIN_DIR [brd|nobrd]
#   nobrd: the proxy's LAN address is set without a broadcast address ("ip addr add A/24")
set -uo pipefail
bin=$(cd "${1:?build bin folder}" && pwd)
brd=${2:-brd}
repo=$(cd "$(dirname "$0")/../.." && pwd)

[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)"; exit 77; }
for tool in ip nft /usr/bin/dbus-daemon /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 77; }
done
/usr/bin/python3 -c 'import dbusmock' 2>/dev/null || { echo "python3-dbusmock is missing"; exit 77; }
for program in vantoro-regserver vantoro-wakeproxy proxy-sleep proxy/libVantoroDLL.so; do
  [ -e "$bin/$program" ] || { echo "$bin/$program is not built"; exit 1; }
done

suffix=$$
C=wpc$suffix P=wpp$suffix R=wpr$suffix S=wps$suffix
state=$(mktemp -d /tmp/wake-through-nat.XXXXXX)
pids=()
failures=0
id="den-pc-$suffix"
mac=02:00:5e:63:64:0a
key=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')

cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null && wait "${pids[i]}" 2>/dev/null
  done
  for ns in "$C" "$P" "$R" "$S"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "/etc/netns/$C"
  [ "${KEEP_STATE:-0}" = 1 ] || rm -rf "$state"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

t0=$(date +%s.%N)
timeline=()
mark() {  # mark TEXT: one line of the timeline, seconds since the start
  local now
  now=$(date +%s.%N)
  timeline+=("$(awk -v a="$now" -v b="$t0" -v t="$1" 'BEGIN { printf "%7.2f s  %s", a - b, t }')")
}
check() {  # check DESCRIPTION COMMAND...: one checked fact
  if "${@:2}"; then
    echo "ok: $1"
  else
    echo "FAIL: $1"
    failures=$((failures + 1))
  fi
}
wait_for() {  # wait_for SECONDS COMMAND...: true once COMMAND succeeds
  local deadline=$(($(date +%s) + $1))
  while [ "$(date +%s)" -le "$deadline" ]; do
    "${@:2}" && return 0
    sleep 0.1
  done
  return 1
}
has() { grep -q -- "$2" "$1" 2>/dev/null; }
# Background processes are started with ip netns exec itself (it execs the program), so
# $! is the program and cleanup stops it.
in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# ---- the networks
for ns in "$C" "$P" "$R" "$S"; do
  ip netns add "$ns" && ip -n "$ns" link set lo up || exit 1
done
ip -n "$R" link add br0 type bridge
ip -n "$R" addr add 198.51.100.1/24 dev br0
ip -n "$R" link set br0 up
ip link add c0 netns "$C" address "$mac" type veth peer name rc0 netns "$R"
ip link add p0 netns "$P" type veth peer name rp0 netns "$R"
ip link add wan netns "$R" type veth peer name s0 netns "$S"
ip -n "$R" link set rc0 master br0 up
ip -n "$R" link set rp0 master br0 up
ip -n "$C" addr add 198.51.100.10/24 dev c0
ip -n "$C" link set c0 up
ip -n "$C" route add default via 198.51.100.1
if [ "$brd" = nobrd ]; then
  ip -n "$P" addr add 198.51.100.2/24 dev p0
else
  ip -n "$P" addr add 198.51.100.2/24 broadcast 198.51.100.255 dev p0
fi
ip -n "$P" link set p0 up
ip -n "$P" route add default via 198.51.100.1
ip -n "$R" addr add 203.0.113.1/24 dev wan
ip -n "$R" link set wan up
ip -n "$S" addr add 203.0.113.5/24 dev s0
ip -n "$S" link set s0 up
in_ns "$R" sysctl -qw net.ipv4.ip_forward=1
in_ns "$R" nft -f - <<'NFT' || exit 1
table ip nat {
  chain postrouting {
    type nat hook postrouting priority srcnat;
    oifname "wan" masquerade
  }
}
NFT
# The computer finds the server by name; ip netns exec mounts this file over /etc/hosts.
mkdir -p "/etc/netns/$C"
printf '127.0.0.1 localhost\n203.0.113.5 wake.test\n' >"/etc/netns/$C/hosts"
mark "namespaces laid: home 198.51.100.0/24 behind router 203.0.113.1, server 203.0.113.5"

# ---- the registration server on the internet side; it drops to nobody after binding,
# so its folder is nobody's
chown nobody "$state"
chmod 0755 "$state"
ip netns exec "$S" "$bin/vantoro-regserver" serve --listen 203.0.113.5:443 --self-signed "$state/ca" \
  --name wake.test --db "$state/registrations.db" --log "$state/server.log" \
  --admin-socket "$state/admin.sock" --udp-listen 203.0.113.5:18970 --user nobody \
  >"$state/server.out" 2>&1 &
pids+=($!)
wait_for 10 has "$state/server.log" 'listening on' || { cat "$state/server.out"; exit 1; }
mark "registration server up (HTTPS 203.0.113.5:443, rendezvous UDP 18970)"
list() { "$bin/vantoro-regserver" list --admin-socket "$state/admin.sock"; }

# ---- the wake proxy on the home LAN
printf 'key = %s\n' "$key" >"$state/wakeproxy.key"
chmod 600 "$state/wakeproxy.key"
# Records the arming message as it crosses the LAN, to replay it later.
ip netns exec "$P" /usr/bin/python3 - p0 "$state/captured-arming" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(0x0800))
s.bind((sys.argv[1], 0))
s.settimeout(120)
while True:
    frame = s.recv(65535)
    ip = frame[14:]
    if ip[9] != 17:
        continue
    udp = ip[(ip[0] & 15) * 4:]
    payload = udp[8:int.from_bytes(udp[4:6], 'big')]
    if int.from_bytes(udp[2:4], 'big') == 18972 and len(payload) > 100:
        open(sys.argv[2], 'w').write(payload.hex())
        break
PY
pids+=($!)
start_proxy() {
  ip netns exec "$P" "$bin/vantoro-wakeproxy" --listen 198.51.100.2:18972 --key-file "$state/wakeproxy.key" \
    --lan-interface p0 --keepalive-interval 2 --state-dir "$state/proxy-state" >>"$state/proxy.log" 2>&1 &
  proxy_pid=$!
  pids+=("$proxy_pid")
}
start_proxy
wait_for 10 has "$state/proxy.log" 'listening on' || { cat "$state/proxy.log"; exit 1; }
mark "wake proxy up on 198.51.100.2:18972, LAN interface p0 (address set with $brd)"

# ---- the computer: its fixture tree, a private system bus and the stand-in logind
sysroot=$state/sysroot
entry="$sysroot/etc/vantoro/Class/{4D36E972-E325-11CE-BFC1-08002BE10318}/0000"
mkdir -p "$entry"
printf '\x08\x00\x00\x00' >"$entry/QzHwCapability"
printf 'c0\0' >"$entry/NetCfgInstanceId"
(umask 077 && printf 'proxy = 198.51.100.2:18972\nkey = %s\n' "$key" >"$sysroot/etc/vantoro/wakeproxy.conf")
cat >"$state/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$state/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/>
    <allow send_destination="*"/><allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
/usr/bin/dbus-daemon --config-file="$state/bus.conf" --nofork --nosyslog >"$state/dbus.out" 2>&1 &
pids+=($!)
wait_for 10 test -S "$state/system_bus_socket" || { echo "no private bus"; exit 1; }
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$state/system_bus_socket
# The logind stand-in lives in the computer's namespace: it listens there for the packet.
ip netns exec "$C" /usr/bin/python3 -m dbusmock --system --template logind >"$state/logind.out" 2>&1 &
pids+=($!)
events=$state/logind-events
: >"$events"
WAKE_MAC=${mac//:/} /usr/bin/python3 "$repo/tests/support/logind_standin.py" magic "$events" ||
  { cat "$state/logind.out"; exit 1; }

computer() {  # computer LOG: the power command as Sleep runs it, with the proxy library
  exec ip netns exec "$C" timeout 120 env LD_LIBRARY_PATH="$bin/proxy" VANTORO_SYSROOT="$sysroot" \
    SSL_CERT_FILE="$state/ca/ca.pem" "$bin/proxy-sleep" wake.test "$id" >"$1" 2>&1
}
(computer "$state/computer.log") &
computer_pid=$!
pids+=("$computer_pid")
mark "computer 198.51.100.10 ($mac) pressed Sleep with ID $id"

check "the proxy library answered VantoroInitSp with 0" \
  wait_for 10 has "$state/computer.log" 'VantoroInitSp -> 0'
check "the computer armed the proxy (VantoroWP 0) and the proxy took it" \
  wait_for 10 has "$state/computer.log" 'VantoroWP -> 0'
has "$state/proxy.log" "armed $mac" && mark "proxy armed for $mac"
check "the computer went to sleep after registering" wait_for 30 has "$events" 'PrepareForSleep true'
mark "computer asleep (PrepareForSleep true)"
check "keep-alives were acknowledged by the server through the NAT" \
  wait_for 10 has "$state/proxy.log" "keep-alives for $mac acknowledged"
mark "keep-alives acknowledged"
reachable() { list | grep -E "^$id .*203\.0\.113\.1:[0-9]+ .* yes$" >/dev/null; }
check "the server saw the keep-alives from the router's public address" wait_for 10 reachable
list >"$state/list-before.txt"
endpoint=$(grep "^$id " "$state/list-before.txt" | grep -oE '203\.0\.113\.1:[0-9]+')

# ---- negatives while it sleeps
# A datagram from the server's own address and port, through the mapping, that is not
# the wake pattern: sent raw, since the server holds its port.
in_ns "$S" /usr/bin/python3 - "${endpoint%:*}" "${endpoint#*:}" <<'PY'
import secrets, socket, struct, sys
alphabet = '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxy'
payload = ''.join(secrets.choice(alphabet) for _ in range(16)).encode()
udp = struct.pack('!HHHH', 18970, int(sys.argv[2]), 8 + len(payload), 0) + payload
header = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                     socket.inet_aton('203.0.113.5'), socket.inet_aton(sys.argv[1]))
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
s.sendto(header + udp, (sys.argv[1], 0))
PY
check "a wrong wake pattern from the server reached the proxy and was ignored" \
  wait_for 5 has "$state/proxy.log" 'neither its wake nor its acknowledgement pattern'
sleep 1
check "the wrong pattern woke nothing" eval "! has '$events' 'magic packet' && ! has '$events' 'PrepareForSleep false'"
mark "wrong wake pattern: ignored, computer still asleep"

check "the arming message was seen on the LAN" wait_for 5 test -s "$state/captured-arming"
armed_before=$(grep -c "armed $mac" "$state/proxy.log")
send_to_proxy() {  # send_to_proxy HEX
  in_ns "$C" /usr/bin/python3 -c 'import socket,sys; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(bytes.fromhex(sys.argv[1]), ("198.51.100.2", 18972))' "$1"
}
captured=$(cat "$state/captured-arming" 2>/dev/null)
send_to_proxy "$captured"
check "a replayed arming was refused" wait_for 5 has "$state/proxy.log" 'replayed (nonce seen before)'
forged=${captured:0:60}$(printf '%02x' $((0x${captured:60:2} ^ 1)))${captured:62}
send_to_proxy "$forged"
check "a forged arming was refused" wait_for 5 has "$state/proxy.log" 'forged or not sealed with the key'
check "neither changed the arming" test "$(grep -c "armed $mac" "$state/proxy.log")" -eq "$armed_before"
mark "replayed and forged armings refused"

# ---- the proxy killed outright while the computer sleeps, and started again
kill -KILL "$proxy_pid"
wait "$proxy_pid" 2>/dev/null
start_proxy
check "the restarted proxy resumed the arming" wait_for 10 has "$state/proxy.log" "resumed the arming of $mac"
acked_twice() { [ "$(grep -c "keep-alives for $mac acknowledged" "$state/proxy.log")" -ge 2 ]; }
check "the server acknowledged the resumed keep-alives" wait_for 10 acked_twice
check "they kept their port, so the server's endpoint for the computer is unchanged" \
  eval "list | grep -q -- ' $endpoint '"
replays_before=$(grep -c 'replayed (nonce seen before)' "$state/proxy.log")
more_replays() { [ "$(grep -c 'replayed (nonce seen before)' "$state/proxy.log")" -gt "$replays_before" ]; }
send_to_proxy "$captured"
check "the recorded arming replayed to the restarted proxy was refused" wait_for 5 more_replays
mark "proxy killed with SIGKILL and restarted: arming resumed, replay still refused"

# ---- the wake
"$bin/vantoro-regserver" wake --admin-socket "$state/admin.sock" "$id" >"$state/wake.out" 2>&1
check "vantoro-regserver wake $id succeeded" test $? -eq 0
mark "server: $(head -n 1 "$state/wake.out")"
check "the wake crossed the NAT to the proxy" wait_for 10 has "$state/proxy.log" "wake pattern for $mac received"
mark "proxy received the wake pattern"
check "the proxy sent the magic packet on the LAN" \
  wait_for 5 has "$state/proxy.log" "magic packet for $mac sent 3 times to 198.51.100.255:9"
check "the magic packet reached the computer's interface" wait_for 5 has "$events" 'magic packet from 198.51.100.2'
mark "magic packet sent by the proxy and seen by the computer"
check "the computer resumed" wait_for 5 has "$events" 'PrepareForSleep false'
mark "computer resumed (PrepareForSleep false)"
wait "$computer_pid"
computer_status=$?
check "the power command ended without a message" test "$computer_status" -eq 0
check "the wake code said the server woke it" has "$state/computer.log" 'GetVantoroWakeupCode -> 1'
check "the proxy ended the arming after reporting the wake" has "$state/proxy.log" "arming of $mac ended"
list >"$state/list-after.txt"
check "the registration was withdrawn" eval "! grep -q '^$id ' '$state/list-after.txt'"
mark "registration withdrawn; wake code 1"

# ---- the proxy gone: the controller refuses, as with no controller at all
kill "$proxy_pid"
wait "$proxy_pid" 2>/dev/null
(computer "$state/computer-no-proxy.log")
status=$?
check "with the proxy gone VantoroInitSp is non-zero and the user sees \"No support\"" \
  eval "[ $status -eq 3 ] && grep -q 'VantoroInitSp -> 2' '$state/computer-no-proxy.log' && grep -q 'message: No support' '$state/computer-no-proxy.log'"
mark "proxy stopped: VantoroInitSp refused, \"No support\""

echo
echo "== timeline"
printf '%s\n' "${timeline[@]}"
echo
echo "== vantoro-regserver list, while asleep"
cat "$state/list-before.txt"
echo "== vantoro-regserver list, after the wake"
cat "$state/list-after.txt"
echo "== vantoro-regserver wake"
cat "$state/wake.out"
echo "== wake proxy log"
cat "$state/proxy.log"
echo "== computer"
cat "$state/computer.log"
echo
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; server log:"
  cat "$state/server.log"
  exit 1
fi
echo "all checks held"
