#!/usr/bin/env bash
# Starts VantoroSample in a complete local setting, so the whole power command can be
# tried without the vendor's hardware or server:
#   - the registration server vantoro-regserver on https://localhost (127.0.0.1:443) with
#     a CA of its own, trusted by the application through SSL_CERT_FILE;
#   - the substitute controller library (libVantoroDLL.so) on the loader path;
#   - a driver entry naming the loopback interface, behind VANTORO_SYSROOT;
#   - where the machine has no logind (containers, CI), a stand-in on a private system
#     bus whose Suspend "sleeps" a few seconds and resumes.
# The application is built in build/demo with the Server field preset to "localhost".
# Everything started here is stopped when the application exits.
set -euo pipefail

usage() {
  cat <<'TXT'
usage: bash scripts/demo.sh [--xvfb] [--press-sleep] [--fake-sleep] [--id ID]
  --xvfb         without a display, run inside a virtual one (xvfb-run)
  --press-sleep  press Sleep by itself (xdotool): type the ID, press Sleep, wait for the
                 withdrawal, save screenshots, close the dialog; for CI and a quick look
  --fake-sleep   use the stand-in logind even where this machine has a real one
  --id ID        the identifier --press-sleep types (default demo-pc)
Needs root: the registration server listens on port 443.
TXT
}

root=$(cd "$(dirname "$0")/.." && pwd)
args=("$@")
xvfb=0
press_sleep=0
fake_sleep=0
demo_id=demo-pc
while [ $# -gt 0 ]; do
  case $1 in
    --xvfb) xvfb=1 ;;
    --press-sleep) press_sleep=1 ;;
    --fake-sleep) fake_sleep=1 ;;
    --id) demo_id=${2:?--id needs a value}; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
  shift
done

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: the registration server listens on 127.0.0.1:443, a port below 1024, so the" >&2
  echo "demo needs root (the application asks for administrator rights on Windows too):" >&2
  echo "  sudo bash scripts/run.sh $*" >&2
  exit 1
fi

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  if [ "$xvfb" -eq 1 ] && [ -z "${VANTORO_DEMO_IN_XVFB:-}" ]; then
    rest=()
    for a in "${args[@]}"; do [ "$a" = --xvfb ] || rest+=("$a"); done
    VANTORO_DEMO_IN_XVFB=1 exec xvfb-run -a -s "-screen 0 1024x768x24" \
      bash "$0" ${rest[@]+"${rest[@]}"}
  fi
  echo "demo: there is no display. Run the demo in a virtual one, where it presses Sleep" >&2
  echo "by itself and saves screenshots of the dialog:" >&2
  echo "  xvfb-run -a bash scripts/run.sh --press-sleep     (or: bash scripts/run.sh --xvfb --press-sleep)" >&2
  echo "or start it from a desktop session (sudo keeps DISPLAY with: sudo --preserve-env=DISPLAY,XAUTHORITY)." >&2
  exit 1
fi
if [ "$press_sleep" -eq 1 ] && ! command -v xdotool >/dev/null; then
  echo "demo: --press-sleep needs xdotool (bash scripts/setup.sh installs it)" >&2
  exit 1
fi

# shellcheck source=scripts/demo/lib.sh
. "$root/scripts/demo/lib.sh"

build=$root/build/demo
mkdir -p "$root/build"
demo_build "$build" VantoroSample VantoroDLL vantoro-regserver || exit 1

state=$(mktemp -d /tmp/vantoro-demo.XXXXXX)
app_pid=
finish() {
  local rc=$?
  if [ -n "$app_pid" ]; then
    if kill "$app_pid" 2>/dev/null; then wait "$app_pid" 2>/dev/null || true; fi
  fi
  demo_stop_all
  if [ -s "${DEMO_SERVER_LOG:-/nonexistent}" ]; then
    echo "---- registration server log ($DEMO_SERVER_LOG)"
    cat "$DEMO_SERVER_LOG"
  fi
  echo "demo: everything it started is stopped; its files stay in $state"
  exit "$rc"
}
trap finish EXIT
trap 'exit 130' INT TERM

demo_make_sysroot "$state/sysroot"
demo_start_server "$build/bin/vantoro-regserver" "$state"
if [ "$fake_sleep" -eq 1 ] || ! demo_has_logind; then
  demo_start_logind "$root" "$state" 4000
else
  demo_say "this machine has logind: Sleep REALLY suspends it (and Shutdown powers it off)."
  demo_say "Use --fake-sleep to keep the computer awake."
fi

export LD_LIBRARY_PATH=$build/bin${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
export VANTORO_SYSROOT=$state/sysroot
export VANTORO_SUBSTITUTE_LOG=$state/controller.log
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR=$state/runtime
  # Only the runtime folder itself needs to be private; its parent is the demo's own.
  # shellcheck disable=SC2174
  mkdir -m 700 -p "$XDG_RUNTIME_DIR"
fi

# The ID goes to the server in the locale's character set: a UTF-8 one, so that an ID
# beyond ASCII arrives as typed rather than as question marks.
case "$(locale charmap 2>/dev/null)" in
  UTF-8) ;;
  *) export LC_ALL=C.UTF-8 ;;
esac

app=$build/bin/VantoroSample
if [ "$press_sleep" -eq 0 ]; then
  demo_say "starting VantoroSample: type an ID (up to 28 bytes), then press Sleep."
  "$app" &
  app_pid=$!
  wait "$app_pid" || true
  app_pid=
  exit 0
fi

# --press-sleep: drive the dialog as a person would.
"$app" >"$state/app.out" 2>&1 &
app_pid=$!
window=
for _ in $(seq 1 100); do
  window=$(xdotool search --onlyvisible --name '^VantoroSample$' 2>/dev/null | head -n 1) || true
  [ -n "$window" ] && break
  sleep 0.1
done
if [ -z "$window" ]; then
  demo_say "the dialog did not appear"
  cat "$state/app.out" >&2
  exit 1
fi
sleep 1
# Without a window manager the keyboard follows the pointer: click into the ID field (its
# place in the dialog's fixed layout), type, tick the check box, and press Return, which
# the default button Sleep takes.
xdotool mousemove --window "$window" 145 66 click 1
sleep 0.3
xdotool type --delay 20 "$demo_id"
xdotool mousemove --window "$window" 37 97 click 1
xdotool mousemove --window "$window" 145 66
sleep 0.5
import -window root "$state/dialog-before-sleep.png"
xdotool key Return
for _ in $(seq 1 600); do
  grep -q 'withdraw id=' "$DEMO_SERVER_LOG" && break
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
sleep 1
import -window root "$state/dialog-after-resume.png"
demo_say "screenshots: $state/dialog-before-sleep.png $state/dialog-after-resume.png"
xdotool key Escape   # Exit
for _ in $(seq 1 50); do
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
wait "$app_pid" 2>/dev/null || true
app_pid=
if [ -n "${DEMO_LOGIND_EVENTS:-}" ]; then
  echo "---- stand-in logind ($DEMO_LOGIND_EVENTS)"
  cat "$DEMO_LOGIND_EVENTS"
fi
echo "---- VantoroSample's own lines"
cat "$state/app.out"
# The application names the ID as typed (UTF-8); the server's log escapes bytes beyond
# ASCII, so it only has to show that a withdrawal succeeded.
if ! grep -qF "withdrawn: \"$demo_id\"" "$state/app.out" ||
   ! grep -q 'withdraw id=".*" -> Success (removed)' "$DEMO_SERVER_LOG"; then
  demo_say "the run did not end with the registration withdrawn"
  cat "$state/app.out" >&2
  exit 1
fi
demo_say "armed, registered, slept, resumed, withdrawn."
