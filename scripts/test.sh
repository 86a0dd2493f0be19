#!/usr/bin/env bash
# Builds both targets and runs every test: Linux, Linux under AddressSanitizer and
# UndefinedBehaviorSanitizer, the libFuzzer targets, Windows x86_64 under 64-bit Wine;
# the i686 Windows build is compiled and linked (these machines cannot run 32-bit
# programs).
# Each preset's tests run as `ctest --preset NAME`: their environment (sanitizer options,
# Wine's settings), parallelism and JUnit file are in CMakePresets.json's testPresets; the
# Windows tests get their display from xvfb-run here. While one preset's tests run, the
# next preset builds at the lowest priority, so it only takes the CPU the tests leave idle.
# Ends with the line "N passed, N failed" and fails when anything failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root" || exit 1

bash scripts/setup.sh || { echo "0 passed, 1 failed"; exit 1; }

failed_steps=()
builds=()
timings=()
declare -A build_pid=() build_start=()

timed() {  # timed NAME COMMAND...: runs it and notes its wall time
  local name=$1 start=$SECONDS status
  shift
  echo "=== $name"
  "$@"
  status=$?
  timings+=("$(printf '%5d s  %s' $((SECONDS - start)) "$name")")
  return "$status"
}

start_build() {  # start_build PRESET [nice]: configure and build, in the background
  local preset=$1
  local -a prefix=()
  [ "${2:-}" = nice ] && prefix=(nice -n 19)
  echo "=== build $preset (started${2:+ at low priority})"
  build_start[$preset]=$SECONDS
  {
    "${prefix[@]}" cmake --preset "$preset" &&
      "${prefix[@]}" cmake --build --preset "$preset" -j2
  } >"build/logs/$preset.log" 2>&1 &
  build_pid[$preset]=$!
}

finish_build() {  # finish_build PRESET: waits for its build; fails (noted) when it failed
  local preset=$1 status
  wait "${build_pid[$preset]}"
  status=$?
  timings+=("$(printf '%5d s  %s' $((SECONDS - build_start[$preset])) "build $preset")")
  if [ "$status" -ne 0 ]; then
    tail -n 60 "build/logs/$preset.log"
    failed_steps+=("--failed-step=build $preset")
    return 1
  fi
}

run_ctest() {  # run_ctest PRESET [launcher...]: the preset's tests, results in its build folder
  local preset=$1 dir=build/$1
  shift
  rm -rf "$dir/test-results" "$dir/ctest-junit.xml"
  timed "test $preset" "$@" ctest --preset "$preset"
  builds+=("$dir")
}

mkdir -p build/logs

# One formatter configuration, clean shell scripts and no folders that include each other,
# counted like tests in the summary.
checks=()
check() {  # check NAME COMMAND...
  local name=$1
  shift
  echo "=== check $name"
  if "$@"; then
    checks+=("--check=$name:passed")
  else
    checks+=("--check=$name:failed")
  fi
}
check clang-format sh -c 'git ls-files -z "*.cpp" "*.h" | xargs -0 clang-format --dry-run --Werror'
check shellcheck sh -c 'git ls-files -z "*.sh" .ci/run | xargs -0 shellcheck'
check include-loops bash scripts/include_graph.sh --check 2

start_build linux
finish_build linux
linux=$?

start_build linux-asan nice
[ "$linux" = 0 ] && run_ctest linux
finish_build linux-asan
asan=$?

start_build fuzz nice
[ "$asan" = 0 ] && run_ctest linux-asan
finish_build fuzz
fuzz=$?

# The libFuzzer targets, each for a short run over its committed seeds.
start_build windows nice
[ "$fuzz" = 0 ] && run_ctest fuzz
finish_build windows
windows=$?

start_build windows-x86 nice
if [ "$windows" = 0 ]; then
  # shellcheck source=/dev/null
  . scripts/wine-env.sh
  run_ctest windows xvfb-run -a -s "-screen 0 1280x1024x24"
  "$WINESERVER" -k >/dev/null 2>&1 || true
fi
finish_build windows-x86

# Last, alone: the packages installed, run and purged as an operator would.
if [ "$linux" = 0 ]; then
  mkdir -p build/linux-install
  run_ctest linux-install
fi

echo "=== timings"
printf '%s\n' "${timings[@]}" "$(printf '%5d s  %s' "$SECONDS" "all")"
echo "=== summary"
python3 scripts/summarize.py "${builds[@]}" "${failed_steps[@]}" "${checks[@]}"
