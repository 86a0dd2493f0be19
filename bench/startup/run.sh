#!/usr/bin/env bash
# Start-up of the Release tool beside its peer: time to the first window, CPU (user + system)
# and PSS at that moment.
#   bash bench/startup/run.sh [ROUNDS]      (default 40)
#
# The peer is startup-reference-dialog: a minimal Qt 6 Widgets dialog (a label, a line edit
# and a button) built -O2, as the Release tool is. It is fair because it pays every cost any
# Qt dialog pays to show its first window (the loader and Qt's libraries, the xcb platform
# plugin, fontconfig, the first font and the window's map) and nothing else, so the ratio is
# what the tool adds beyond a bare Qt dialog. Both run on the same Xvfb display, session bus
# and environment; they take turns in rounds, the order turned round every other round, and
# each round's pair gives one ratio. Every figure is printed as median [lowest-highest]; the
# last line holds the ratios.
#
# Builds its own folder (build/bench-release) with the linux-release preset's flags. The
# tool runs with the substitute controller library on the loader path, as it runs without
# the hardware. BENCH_ALSO="PROGRAM..." adds other builds of the tool (an older one, to
# compare), each taking its turn in every round. BENCH_PROFILE=1 also prints the loader's
# statistics and a system-call summary of one start of each, before the figures.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=${1:-40}
build=$root/build/bench-release
bin=$build/bin

if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake --preset linux-release -B "$build" -DVANTORO_BUILD_BENCH=ON -DVANTORO_BUILD_TESTS=ON \
    >/dev/null
fi
cmake --build "$build" --target VantoroSample VantoroDLL startup-reference-dialog first-window \
  -j2 >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/startup-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
# A driver entry naming the loopback interface (the demo's fixture), so the dialog opens
# as on a supported computer, with no message box in front of it.
entry="$work/sysroot/etc/vantoro/Class/{4D36E972-E325-11CE-BFC1-08002BE10318}/0000"
mkdir -p "$entry" "$work/runtime"
printf '\x08\x00\x00\x00' >"$entry/QzHwCapability"
printf 'lo\0' >"$entry/NetCfgInstanceId"
chmod 700 "$work/runtime"

# A session bus, as a desktop has: without one, Qt would start its own for each program.
run_on_display() {
  dbus-run-session -- env LD_LIBRARY_PATH="$bin" VANTORO_SYSROOT="$work/sysroot" XDG_RUNTIME_DIR="$work/runtime" \
    QT_QPA_PLATFORM=xcb \
    xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "$@"
}

programs=(-- "$bin/startup-reference-dialog" -- "$bin/VantoroSample")
for other in ${BENCH_ALSO:-}; do
  programs+=(-- "$other")
done

if [[ ${BENCH_PROFILE:-0} == 1 ]]; then
  for program in startup-reference-dialog VantoroSample; do
    echo "== $program: shared objects $(LD_LIBRARY_PATH=$bin ldd "$bin/$program" | wc -l)"
    # The first window is not waited for here: the process is ended after 3 s.
    # The program's own figures are the last block (timeout is counted first).
    run_on_display timeout 3 env LD_DEBUG=statistics "$bin/$program" 2>&1 \
      | grep -E 'total startup time|relocations' | sed 's/^ *[0-9]*: *//' | tail -n 4 || true
    run_on_display strace -f -c -o "$work/$program.strace" timeout 3 "$bin/$program" \
      >/dev/null 2>&1 || true
    head -n 12 "$work/$program.strace"
  done
fi

echo "$(nproc) CPUs; load at the start: $(cat /proc/loadavg)"
figures=$(run_on_display "$bin/first-window" "$runs" 20000 "${programs[@]}")
# The figures end with their ratios, so the load of the run comes before them.
echo "load at the end: $(cat /proc/loadavg)"
echo "$figures"
