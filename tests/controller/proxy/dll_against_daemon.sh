#!/usr/bin/env bash
# The Windows proxy DLL under 64-bit Wine against the Linux vantoro-wakeproxy on loopback.
# Usage: dll_against_daemon.sh CHECK_EXE DLL WAKEPROXY
# Skips (77) when the Linux daemon has not been built.
set -uo pipefail
check_exe=$1 dll=$2 wakeproxy=$3
[ -x "$wakeproxy" ] || { echo "the Linux build's vantoro-wakeproxy is not there: $wakeproxy"; exit 77; }
: "${WINELOADER:=/usr/lib/wine/wine64}"
dir=$(mktemp -d)
daemon=
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  if [ -n "$daemon" ] && kill "$daemon" 2>/dev/null; then wait "$daemon" 2>/dev/null; fi
  rm -rf "$dir"
}
trap cleanup EXIT
key=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
printf 'key = %s\n' "$key" >"$dir/wakeproxy.key"
chmod 600 "$dir/wakeproxy.key"
# A port for the magic packets, free a moment ago; the check program binds it next.
magic_port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$wakeproxy" --listen 127.0.0.1:0 --key-file "$dir/wakeproxy.key" --keepalive-interval 0.5 \
  --wake-address 127.0.0.1 --wake-port "$magic_port" --state-dir "$dir/state" >"$dir/proxy.log" 2>&1 &
daemon=$!
for _ in $(seq 1 100); do
  grep -q 'listening on' "$dir/proxy.log" && break
  sleep 0.1
done
port=$(grep -oE 'listening on 127\.0\.0\.1:[0-9]+' "$dir/proxy.log" | grep -oE '[0-9]+$')
[ -n "$port" ] || { cat "$dir/proxy.log"; exit 1; }
cp "$dll" "$dir/VantoroDLL.dll"
printf 'proxy = 127.0.0.1:%s\nkey = %s\n' "$port" "$key" >"$dir/wakeproxy.conf"
# It holds the key: the library refuses a file others may read (Wine reads the mode).
chmod 600 "$dir/wakeproxy.conf"
"$WINELOADER" "$check_exe" "$dir/VantoroDLL.dll" "$magic_port"
status=$?
echo "== vantoro-wakeproxy log"
cat "$dir/proxy.log"
exit "$status"
