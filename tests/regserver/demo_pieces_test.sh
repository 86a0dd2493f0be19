#!/usr/bin/env bash
# The demo's own pieces, headless: the registration server on 127.0.0.1:443 with its own
# CA, the driver entry for the loopback interface, the stand-in logind on a private
# system bus (scripts/demo/lib.sh), and one press of Sleep (demo-sleep) through the
# substitute controller. It must end with the registration withdrawn and the server's
# log showing the registration, then the withdrawal.
# usage: demo_pieces_test.sh REPO BIN_DIR    (exit 77: skipped, not root)
set -uo pipefail
repo=$1
bin=$2
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the registration server needs root for port 443"
  exit 77
fi
# shellcheck source=scripts/demo/lib.sh
. "$repo/scripts/demo/lib.sh"
state=$(mktemp -d /tmp/demo-pieces.XXXXXX)
trap 'demo_stop_all; rm -rf "$state"' EXIT

fail() {
  echo "FAILED: $*"
  for f in server.log server.out logind-events controller.log run.err; do
    [ -e "$state/$f" ] && { echo "---- $f"; cat "$state/$f"; }
  done
  exit 1
}

demo_make_sysroot "$state/sysroot"
demo_start_server "$bin/vantoro-regserver" "$state" || fail "server"
demo_start_logind "$repo" "$state" 1500 || fail "stand-in logind"
export LD_LIBRARY_PATH=$bin${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
export VANTORO_SYSROOT=$state/sysroot
export VANTORO_SUBSTITUTE_LOG=$state/controller.log

"$bin/demo-sleep" localhost "ci-pc" 2>"$state/run.err" || fail "the power command showed a message"
cat "$state/run.err"

grep -q 'register id="ci-pc" ack -> Success (stored)' "$DEMO_SERVER_LOG" || fail "no registration logged"
grep -q 'withdraw id="ci-pc" -> Success (removed)' "$DEMO_SERVER_LOG" || fail "no withdrawal logged"
order=$(grep -o -e 'register id="ci-pc"' -e 'withdraw id="ci-pc"' "$DEMO_SERVER_LOG" | tr '\n' '|')
[ "$order" = 'register id="ci-pc"|withdraw id="ci-pc"|' ] || fail "log order: $order"
[ "$(cat "$DEMO_LOGIND_EVENTS")" = $'Suspend False\nPrepareForSleep true\nPrepareForSleep false' ] ||
  fail "logind saw: $(cat "$DEMO_LOGIND_EVENTS")"
grep -q '^VantoroKAP ' "$state/controller.log" || fail "the controller was not armed"
demo_stop_all   # the database is closed before it is read
left=$(/usr/bin/python3 -c 'import sqlite3, sys
print(sqlite3.connect(sys.argv[1]).execute("SELECT COUNT(*) FROM registrations").fetchone()[0])' \
  "$DEMO_SERVER_DB") || fail "cannot read the database"
[ "$left" = 0 ] || fail "$left registration(s) left in the database"
echo "---- server log"
cat "$DEMO_SERVER_LOG"
echo "passed: registered, slept, resumed, withdrawn; nothing left on the server"
