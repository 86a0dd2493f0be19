#!/bin/bash
# The sleep agent's systemd unit: systemd's own checker accepts it (with ExecStart pointed
# at the program just built, since the checker wants an executable there), it keeps its
# confinement, and systemd's exposure score for it stays low.
# usage: service_unit_test.sh UNIT PROGRAM
set -euo pipefail
unit=$1
program=$2
command -v systemd-analyze >/dev/null || { echo "SKIP: no systemd-analyze"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
copy=$work/vantoro-sleep-agent.service
sed "s|/usr/bin/vantoro-sleep-agent|$program|" "$unit" >"$copy"
grep -qx "ExecStart=$program" "$copy" || { echo "FAIL: ExecStart does not run the program"; exit 1; }

if ! systemd-analyze verify --man=no "$copy" >"$work/verify.out" 2>&1 || [ -s "$work/verify.out" ]; then
    cat "$work/verify.out"
    echo "FAIL: systemd-analyze verify refused the unit or warned"
    exit 1
fi

# What the unit promises, each on a line of its own: no capability at all, one folder
# written, the address families the agent needs and no others.
for setting in CapabilityBoundingSet= AmbientCapabilities= NoNewPrivileges=yes \
               StateDirectory=vantoro-sleep-agent StateDirectoryMode=0700 UMask=0077 \
               ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
               "RestrictAddressFamilies=AF_UNIX AF_INET AF_NETLINK" \
               SystemCallFilter=@system-service; do
    if ! grep -qx "$setting" "$copy"; then
        echo "FAIL: the unit lacks $setting"
        exit 1
    fi
done
if [ "$(grep -c '^AmbientCapabilities=\|^CapabilityBoundingSet=\|^ReadWritePaths=' "$copy")" != 2 ]; then
    echo "FAIL: a capability or a writable path came in through another line"
    exit 1
fi

# systemd's exposure score (0 safest, 10 unsafe).
if ! systemd-analyze security --offline=yes --threshold=20 "$copy" >"$work/security.out" 2>&1; then
    grep -E 'Overall|✗' "$work/security.out" || cat "$work/security.out"
    echo "FAIL: exposure above 2.0"
    exit 1
fi
grep Overall "$work/security.out"
echo "PASS"
