#!/bin/bash
# The Windows DHCP records in a network namespace whose only interface is loopback, where
# GetAdaptersInfo finds no adapter at all: that is an empty list, not a failure. Wine runs
# on a copy of the build's prefix, so its own server and services start inside the
# namespace and no other test's Wine is disturbed.
# usage: win32_loopback_only_test.sh ADAPTER_TESTS_EXE PREFIX
set -u
exe=$1
prefix=${WINEPREFIX:-$2}
loader=${WINELOADER:-/usr/lib/wine/wine64}
server=${WINESERVER:-/usr/lib/wine/wineserver64}
[ -x "$server" ] || server=/usr/lib/wine/wineserver
[ "$(id -u)" = 0 ] || { echo "SKIP: a network namespace needs root"; exit 77; }
if ! command -v unshare >/dev/null || ! command -v ip >/dev/null; then
  echo "SKIP: no unshare/ip"
  exit 77
fi
[ -f "$prefix/system.reg" ] || { echo "SKIP: no booted Wine prefix at $prefix"; exit 77; }
tmp=$(mktemp -d /tmp/vantoro-lo-only.XXXXXX)
trap 'WINEPREFIX="$tmp/prefix" "$server" -k 2>/dev/null; rm -rf "$tmp"' EXIT
cp -a "$prefix" "$tmp/prefix"
# The inner script gets its paths as arguments, expanded by the inner shell.
# shellcheck disable=SC2016
unshare --net bash -c '
  ip link set lo up
  echo "interfaces in the namespace: $(ip -o link | cut -d: -f2 | tr -d " " | tr "\n" " ")"
  WINEPREFIX="$1" WINEDEBUG=-all "$2" "$3" --gtest_filter="Win32DhcpRecords.*"
' _ "$tmp/prefix" "$loader" "$exe"
