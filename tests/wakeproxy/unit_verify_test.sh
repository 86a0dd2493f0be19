#!/usr/bin/env bash
# The daemon's systemd unit passes systemd-analyze verify, with ExecStart pointed at the
# program just built (verify insists the program exists).
set -euo pipefail
unit=$1
program=$2
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|/usr/bin/vantoro-wakeproxy|$program|" "$unit" >"$dir/vantoro-wakeproxy.service"
grep -q "ExecStart=$program " "$dir/vantoro-wakeproxy.service"
# verify prints problems of the unit itself, and of units it names that this machine
# lacks; only lines about our unit count.
out=$(systemd-analyze verify --man=no "$dir/vantoro-wakeproxy.service" 2>&1) && status=0 || status=$?
echo "$out"
if [ "$status" -ne 0 ] || grep -q "vantoro-wakeproxy.service" <<<"$out"; then
  echo "FAIL: systemd-analyze verify found problems"
  exit 1
fi
# A broken copy must be caught, so the check above is known to bite.
sed 's/^DynamicUser=yes/DynamicUser=perhaps/; s/^Type=exec/Type=sometimes/' "$dir/vantoro-wakeproxy.service" >"$dir/broken.service"
if ! broken=$(systemd-analyze verify --man=no "$dir/broken.service" 2>&1) &&
   grep -q "bad unit file setting" <<<"$broken"; then
  echo "ok: unit verifies; a broken copy is reported"
else
  echo "FAIL: verify did not notice a broken unit"
  exit 1
fi
