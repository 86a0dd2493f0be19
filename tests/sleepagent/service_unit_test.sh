#!/bin/bash
# The sleep agent's systemd unit: systemd's own checker accepts it (with ExecStart pointed
# at the program just built, since the checker wants an executable there), it keeps its
# confinement, and systemd's exposure score for it stays low.
# usage: service_unit_test.sh UNIT PROGRAM
set -euo pipefail
# shellcheck source=tests/support/unit_checks.sh
. "$(dirname "$0")/../support/unit_checks.sh"
unit=$1
program=$2
command -v systemd-analyze >/dev/null || { echo "SKIP: no systemd-analyze"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
copy=$work/vantoro-sleep-agent.service
sed "s|/usr/bin/vantoro-sleep-agent|$program|" "$unit" >"$copy"
grep -qx "ExecStart=$program" "$copy" || { echo "FAIL: ExecStart does not run the program"; exit 1; }

unit_verify "$copy" --man=no

# What the unit promises, each on a line of its own: no capability at all, one folder
# written, the address families the agent needs and no others.
unit_promises "$copy" CapabilityBoundingSet= AmbientCapabilities= NoNewPrivileges=yes \
               StateDirectory=vantoro-sleep-agent StateDirectoryMode=0700 UMask=0077 \
               ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
               "RestrictAddressFamilies=AF_UNIX AF_INET AF_NETLINK" \
               SystemCallFilter=@system-service
if [ "$(grep -c '^AmbientCapabilities=\|^CapabilityBoundingSet=\|^ReadWritePaths=' "$copy")" != 2 ]; then
    echo "FAIL: a capability or a writable path came in through another line"
    exit 1
fi

# systemd's exposure score (0 safest, 10 unsafe).
unit_exposure_low "$copy"
echo "PASS"
