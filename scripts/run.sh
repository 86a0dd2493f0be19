#!/usr/bin/env bash
# Builds the Linux application and starts it. With the local demo setting in place
# (registration server, substitute controller, stand-in logind) it runs through
# scripts/demo.sh; otherwise the application starts on its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
# --nat: the wake loop through a home router's NAT in network namespaces (as root):
# arm and sleep a computer behind the router, wake it through the server, print the timeline.
if [ "${1:-}" = "--nat" ]; then
  cmake --preset linux >/dev/null
  cmake --build --preset linux --target vantoro-regserver vantoro-wakeproxy VantoroProxyDLL proxy-sleep
  exec bash scripts/demo/wake-through-nat.sh build/linux/bin
fi
if [ -x scripts/demo.sh ]; then
  exec bash scripts/demo.sh "$@"
fi
cmake --preset linux >/dev/null
cmake --build --preset linux --target VantoroSample VantoroDLL
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: run it in a virtual one with"
  echo "  xvfb-run -a env LD_LIBRARY_PATH=$root/build/linux/bin $root/build/linux/bin/VantoroSample"
  exit 1
fi
LD_LIBRARY_PATH="$root/build/linux/bin${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" exec build/linux/bin/VantoroSample
