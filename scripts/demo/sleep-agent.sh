#!/usr/bin/env bash
# The sleep agent on one machine: the registration server on https://localhost with a CA
# of its own, the substitute controller, a driver entry naming the loopback interface, and
# a stand-in logind with delay inhibitors on a private system bus. One sleep is announced
# as when a lid closes, the computer "sleeps" four seconds and resumes; then the agent's
# lines are printed with the time each was written, beside what logind and the server saw.
# Exits 0 only when the sleep was armed, registered, let go and withdrawn.
# Usage (as root, for port 443): sleep-agent.sh BIN_DIR
set -uo pipefail
bin=$(cd "${1:?build bin folder}" && pwd)
repo=$(cd "$(dirname "$0")/../.." && pwd)

[ "$(id -u)" -eq 0 ] || { echo "needs root (the server listens on 127.0.0.1:443)"; exit 77; }
/usr/bin/python3 -c 'import dbusmock' 2>/dev/null || { echo "python3-dbusmock is missing"; exit 77; }
for program in vantoro-regserver vantoro-sleep-agent libVantoroDLL.so; do
  [ -e "$bin/$program" ] || { echo "$bin/$program is not built"; exit 1; }
done

# shellcheck source=scripts/demo/lib.sh
. "$repo/scripts/demo/lib.sh"

state=$(mktemp -d /tmp/vantoro-agent-demo.XXXXXX)
agent_pid=
# shellcheck disable=SC2317 # run by the EXIT trap
finish() {
  local rc=$?
  if [ -n "$agent_pid" ]; then
    if kill "$agent_pid" 2>/dev/null; then wait "$agent_pid" 2>/dev/null || true; fi
  fi
  demo_stop_all
  echo "demo: everything it started is stopped; its files stay in $state"
  exit "$rc"
}
trap finish EXIT
trap 'exit 130' INT TERM

demo_make_sysroot "$state/sysroot"
demo_start_server "$bin/vantoro-regserver" "$state" || exit 1
demo_start_logind "$repo" "$state" 4000 inhibit || exit 1
export VANTORO_SYSROOT=$state/sysroot
export VANTORO_SUBSTITUTE_LOG=$state/controller.log
export LD_LIBRARY_PATH=$bin${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
printf 'server = localhost\nid = agent-demo-pc\nack = yes\n' >"$state/sysroot/etc/vantoro/sleep-agent.conf"
chmod 600 "$state/sysroot/etc/vantoro/sleep-agent.conf"

# Each line of the agent, with the moment it arrived.
stamp() {
  local line
  while IFS= read -r line; do
    printf '%s  %s\n' "$(date +%H:%M:%S.%3N)" "$line"
  done
}
"$bin/vantoro-sleep-agent" 2> >(stamp >"$state/agent.log") &
agent_pid=$!

wait_for() { # FILE TEXT COUNT: up to 30 s
  local i
  for i in $(seq 1 300); do
    [ "$(grep -cF -- "$2" "$1" 2>/dev/null)" -ge "$3" ] && return 0
    kill -0 "$agent_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
wait_for "$state/agent.log" 'waiting for a sleep' 1 || { cat "$state/agent.log"; exit 1; }
demo_say "the lid closes: the stand-in logind announces a sleep"
/usr/bin/python3 - <<'PY'
import dbus
logind = dbus.SystemBus().get_object('org.freedesktop.login1', '/org/freedesktop/login1')
dbus.Interface(logind, 'org.vantoro.LogindStandin').AnnounceSleep()
PY
ok=1
wait_for "$state/agent.log" 'holding a delay inhibitor' 2 || ok=0
kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
agent_pid=
sleep 0.2

echo "---- the agent's timeline ($state/agent.log)"
cat "$state/agent.log"
echo "---- stand-in logind ($DEMO_LOGIND_EVENTS)"
cat "$DEMO_LOGIND_EVENTS"
echo "---- registration server ($DEMO_SERVER_LOG)"
cat "$DEMO_SERVER_LOG"
echo "---- controller ($VANTORO_SUBSTITUTE_LOG)"
cat "$VANTORO_SUBSTITUTE_LOG"
if [ "$ok" -eq 1 ] && grep -q 'armed and registered; inhibitor released' "$state/agent.log" &&
   grep -q 'withdrawn: "agent-demo-pc"' "$state/agent.log" &&
   grep -q 'sleep goes on: no delay inhibitor held' "$DEMO_LOGIND_EVENTS"; then
  demo_say "armed and registered before the sleep, withdrawn after the resume."
  exit 0
fi
demo_say "the sleep was not armed, registered and withdrawn as it should be"
exit 1
