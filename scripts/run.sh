#!/usr/bin/env bash
# Builds the Linux application and starts it in the local demo setting (registration
# server, substitute controller, stand-in logind): see scripts/demo.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
# shellcheck source=scripts/demo/lib.sh
. scripts/demo/lib.sh
# Every demo builds in the same tree, so each reuses what another built.
build=build/demo
# --nat: the wake loop through a home router's NAT in network namespaces (as root):
# arm and sleep a computer behind the router, wake it through the server, print the timeline.
if [ "${1:-}" = "--nat" ]; then
  demo_build "$build" vantoro-regserver vantoro-wakeproxy VantoroProxyDLL proxy-sleep
  exec bash scripts/demo/wake-through-nat.sh "$build/bin"
fi
# --agent: the sleep agent arms and registers a sleep that logind announces (the stand-in
# on a private bus), and withdraws after the resume; prints the agent's timeline.
if [ "${1:-}" = "--agent" ]; then
  demo_build "$build" vantoro-regserver vantoro-sleep-agent VantoroDLL
  exec bash scripts/demo/sleep-agent.sh "$build/bin"
fi
exec bash scripts/demo.sh "$@"
