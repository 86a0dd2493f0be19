#!/usr/bin/env bash
# The sleep agent's hold on a sleep: from logind's PrepareForSleep(true) to its delay
# inhibitor let go, as medians beside a bare HTTPS POST of the same body to the same
# loopback server, and their ratio. Runs the agent as its tests do (stand-in logind on a
# private bus, scripted server on 127.0.0.1:443), so it needs root.
#   bash bench/sleep-agent-bench.sh [SLEEPS]      (default 40)
# Builds its own folder (build/bench-release) with the linux-release preset's flags.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sleeps=${1:-40}
build=$root/build/bench-release

if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake --preset linux-release -B "$build" -DVANTORO_BUILD_BENCH=ON -DVANTORO_BUILD_TESTS=ON \
    >/dev/null
fi
cmake --build "$build" --target sleep-agent-bench -j2 >/dev/null

echo "$(nproc) CPUs; load $(cut -d' ' -f1-3 /proc/loadavg)"
# Debian's python3 has dbusmock; the stand-in's own chatter is left out.
PATH=/usr/bin:$PATH "$build/bin/sleep-agent-bench" "$sleeps" 2>/dev/null | grep -Ev '^[0-9]{10}\.'
