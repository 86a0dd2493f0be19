#!/bin/bash
# The server's systemd unit: systemd's own checker accepts it (with ExecStart pointed at
# the program just built, since the checker wants an executable there), it keeps its
# hardening, and systemd's exposure score for it stays low.
# usage: service_unit_test.sh UNIT PROGRAM
set -euo pipefail
# shellcheck source=tests/support/unit_checks.sh
. "$(dirname "$0")/../support/unit_checks.sh"
unit=$1
program=$2
command -v systemd-analyze >/dev/null || { echo "SKIP: no systemd-analyze"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
copy=$work/vantoro-regserver.service
sed "s|/usr/bin/vantoro-regserver|$program|" "$unit" >"$copy"
grep -q "^ExecStart=$program serve" "$copy" || { echo "FAIL: ExecStart does not run the program's serve"; exit 1; }

unit_verify "$copy"

# What the unit promises, each on a line of its own.
unit_promises "$copy" DynamicUser=yes StateDirectory=vantoro-regserver \
               RuntimeDirectory=vantoro-regserver AmbientCapabilities=CAP_NET_BIND_SERVICE \
               CapabilityBoundingSet=CAP_NET_BIND_SERVICE NoNewPrivileges=yes \
               ProtectSystem=strict ProtectHome=yes PrivateTmp=yes UMask=0077
# No other capability may sneak in through a second line.
if [ "$(grep -c '^AmbientCapabilities=\|^CapabilityBoundingSet=' "$copy")" != 2 ]; then
    echo "FAIL: more capability lines than the one bind capability"
    exit 1
fi

# systemd's own exposure score (0 safest, 10 unsafe): the unit must stay well hardened.
unit_exposure_low "$copy"

# The program takes the unit's command line: with the credentials absent it must stop at
# the files (exit 1), not at its options (exit 2, a usage error).
mapfile -t argv < <(sed -n '/^ExecStart=/,/[^\\]$/p' "$copy" | sed 's/^ExecStart=//; s/\\$//' |
                     tr -s ' \n' '\n' | grep -v '^$' | sed "s|%d|$work/no-credentials|")
set +e
timeout 20 "${argv[@]}" >"$work/run.out" 2>&1
code=$?
set -e
if [ "$code" != 1 ] || grep -qi 'not expected\|unknown option\|run with --help' "$work/run.out"; then
    cat "$work/run.out"
    echo "FAIL: the program did not take the unit's options (exit $code)"
    exit 1
fi
echo "the unit's command line parses: $(head -1 "$work/run.out")"
echo "PASS"
