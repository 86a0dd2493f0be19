#!/usr/bin/env bash
# The sleep agent's hold on a sleep: from logind's PrepareForSleep(true) to its delay
# inhibitor let go, beside its peer, a bare HTTPS POST of the same body to the same loopback
# server. Runs the agent as its tests do (stand-in logind on a private bus, scripted server
# on 127.0.0.1:443), so it needs root.
#   bash bench/sleep-agent-bench.sh [PAIRS]      (default 40)
#
# The peer is fair because that POST is the one step of a sleep the agent cannot leave out:
# same body, server, certificate and TLS library, a fresh connection each time, made from a
# process that is already running, as the agent's is. The ratio is what the rest of the
# agent's work adds to it. Sleeps and POSTs alternate in pairs, the order turned round every
# other pair, and each pair gives one ratio of times and one of CPU; every figure is
# median [lowest-highest], and the last line holds the ratios.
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

echo "$(nproc) CPUs; load at the start: $(cat /proc/loadavg)"
# Debian's python3 has dbusmock; the stand-in's own chatter is left out.
figures=$(PATH=/usr/bin:$PATH "$build/bin/sleep-agent-bench" "$sleeps" 2>/dev/null \
  | grep -Ev '^[0-9]{10}\.')
# The figures end with their ratios, so the load of the run comes before them.
echo "load at the end: $(cat /proc/loadavg)"
echo "$figures"
