# shellcheck shell=bash
# Pieces of the local demo setting, shared by scripts/demo.sh and its CI test
# (tests/regserver/demo_pieces_test.sh). Source it from bash; every function says what it
# sets. Processes started here are recorded in DEMO_PIDS and stopped by demo_stop_all.

DEMO_PIDS=()
# The class key of network adapters, under which the driver entries live.
DEMO_NET_CLASS='{4D36E972-E325-11CE-BFC1-08002BE10318}'

demo_say() { echo "demo: $*" >&2; }

# demo_build DIR TARGET...: builds the targets in DIR, the one tree every demo shares (made
# with the linux preset, the Server field preset to localhost), so a second demo reuses
# what the first built. Prints the build's progress at every tenth of its steps; the whole
# output goes to DIR.log, whose end is shown when the build fails.
demo_build() {
  local dir=$1 log=$1.log
  shift
  mkdir -p "$(dirname "$dir")"
  demo_say "building $* in $dir (whole log: $log)"
  if ! cmake --preset linux -B "$dir" -DVANTORO_DEFAULT_SERVER=localhost >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    demo_say "configuring the build failed (whole log: $log)"
    return 1
  fi
  cmake --build "$dir" --target "$@" 2>&1 | tee -a "$log" | awk '
    /^ninja: no work to do/ { print "demo: build: already up to date" > "/dev/stderr" }
    match($0, /^\[[0-9]+\/[0-9]+\]/) {
      split(substr($0, 2, RLENGTH - 2), step, "/")
      tenth = int(step[1] * 10 / step[2])
      if (tenth > shown) {
        shown = tenth
        printf "demo: build: step %d of %d\n", step[1], step[2] > "/dev/stderr"
        fflush("/dev/stderr")
      }
    }'
  if [ "${PIPESTATUS[0]}" -ne 0 ]; then
    tail -n 40 "$log" >&2
    demo_say "the build failed (whole log: $log)"
    return 1
  fi
}

# demo_make_sysroot DIR: a fixture tree with one driver entry whose adapter is the
# loopback interface and whose capability value has the wake-controller bit (0x8) set.
demo_make_sysroot() {
  local entry="$1/etc/vantoro/Class/$DEMO_NET_CLASS/0000"
  mkdir -p "$entry"
  printf '\x08\x00\x00\x00' >"$entry/QzHwCapability"
  printf 'lo\0' >"$entry/NetCfgInstanceId"
}

# demo_start_server PROGRAM STATE_DIR [LISTEN]: the registration server with its own CA,
# on LISTEN (default 127.0.0.1:443), database and log in STATE_DIR. Exports SSL_CERT_FILE
# (the CA the client must trust); sets DEMO_SERVER_LOG and DEMO_SERVER_DB.
demo_start_server() {
  local program=$1 state=$2 listen=${3:-127.0.0.1:443}
  DEMO_SERVER_LOG=$state/server.log
  DEMO_SERVER_DB=$state/registrations.db
  : >"$DEMO_SERVER_LOG"
  # Started as root (for port 443) the server gives root up after binding: it becomes
  # "nobody", which every Debian system has, and keeps its database in a folder of its own.
  local drop=()
  if [ "$(id -u)" -eq 0 ]; then
    drop=(--user nobody)
    mkdir -p "$state/db"
    chmod o+x "$state" # the way to its own folder, nothing more
    chown nobody: "$state/db"
    DEMO_SERVER_DB=$state/db/registrations.db
  fi
  "$program" --listen "$listen" --self-signed "$state/ca" --name localhost --name 127.0.0.1 \
    --db "$DEMO_SERVER_DB" --log "$DEMO_SERVER_LOG" --admin-socket "$state/run/admin.sock" \
    "${drop[@]}" >"$state/server.out" 2>&1 &
  local pid=$!
  DEMO_PIDS+=("$pid")
  local i
  for i in $(seq 1 100); do
    if grep -q 'listening on' "$DEMO_SERVER_LOG" 2>/dev/null; then
      export SSL_CERT_FILE=$state/ca/ca.pem
      demo_say "registration server on https://$listen (log $DEMO_SERVER_LOG)"
      return 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      demo_say "the registration server did not start:"
      cat "$state/server.out" >&2
      return 1
    fi
    sleep 0.1
  done
  demo_say "the registration server did not come up within 10 s"
  return 1
}

# demo_has_logind: true when the system bus has logind (then Sleep really suspends).
demo_has_logind() {
  /usr/bin/python3 - <<'PY' 2>/dev/null
import sys
import dbus
bus = dbus.SystemBus()
name = 'org.freedesktop.login1'
sys.exit(0 if bus.name_has_owner(name) or name in bus.list_activatable_names() else 1)
PY
}

# demo_start_logind REPO STATE_DIR [RESUME_MS] [MODE]: a private system bus with a stand-in
# logind whose Suspend and Hibernate send PrepareForSleep(true), wait RESUME_MS
# (default 4000), then send PrepareForSleep(false). Exports DBUS_SYSTEM_BUS_ADDRESS;
# every call is appended to DEMO_LOGIND_EVENTS. MODE "inhibit" adds delay inhibitors
# (see tests/support/logind_standin.py); the default is "resume".
demo_start_logind() {
  local repo=$1 state=$2 resume_ms=${3:-4000} mode=${4:-resume}
  local socket=$state/system_bus_socket
  DEMO_LOGIND_EVENTS=$state/logind-events
  : >"$DEMO_LOGIND_EVENTS"
  cat >"$state/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/>
    <allow send_destination="*"/><allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
  /usr/bin/dbus-daemon --config-file="$state/bus.conf" --nofork --nosyslog \
    >"$state/dbus.out" 2>&1 &
  DEMO_PIDS+=("$!")
  local i
  for i in $(seq 1 100); do
    [ -S "$socket" ] && break
    sleep 0.1
  done
  if [ ! -S "$socket" ]; then
    demo_say "the private system bus did not start"
    return 1
  fi
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$socket
  /usr/bin/python3 -m dbusmock --system --template logind >"$state/logind.out" 2>&1 &
  DEMO_PIDS+=("$!")
  if ! RESUME_DELAY_MS=$resume_ms /usr/bin/python3 "$repo/tests/support/logind_standin.py" \
      "$mode" "$DEMO_LOGIND_EVENTS"; then
    demo_say "the stand-in logind did not start (python3-dbusmock under /usr/bin/python3):"
    cat "$state/logind.out" >&2
    return 1
  fi
  demo_say "stand-in logind on a private system bus: Sleep 'sleeps' ${resume_ms} ms, then resumes"
}

# demo_stop_all: stops every process started above, newest first, and reaps it.
demo_stop_all() {
  local i pid
  for ((i = ${#DEMO_PIDS[@]} - 1; i >= 0; i--)); do
    pid=${DEMO_PIDS[i]}
    if kill "$pid" 2>/dev/null; then wait "$pid" 2>/dev/null || true; fi
  done
  DEMO_PIDS=()
}
