#!/usr/bin/env bash
# Builds both targets and runs every test: Linux, Linux under AddressSanitizer and
# UndefinedBehaviorSanitizer, Windows x86_64 under 64-bit Wine; the i686 Windows build
# is compiled and linked (these machines cannot run 32-bit programs).
# Ends with the line "N passed, N failed" and fails when anything failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root" || exit 1

bash scripts/setup.sh || { echo "0 passed, 1 failed"; exit 1; }

# Debian's python3 has dbusmock; another one may come first on PATH.
export PATH="/usr/bin:$PATH"
export CTEST_OUTPUT_ON_FAILURE=1
failed_steps=()
builds=()

step() {  # step NAME COMMAND...
  echo "=== $1"
  shift
  "$@"
}

build_preset() {  # build_preset PRESET
  local preset=$1
  if ! step "configure $preset" cmake --preset "$preset" >"build/logs/$preset.log" 2>&1 ||
     ! step "build $preset" cmake --build --preset "$preset" >>"build/logs/$preset.log" 2>&1; then
    tail -n 60 "build/logs/$preset.log"
    failed_steps+=("--failed-step=build $preset")
    return 1
  fi
}

run_ctest() {  # run_ctest BUILD_DIR [launcher...]
  local dir=$1
  shift
  rm -rf "$dir/test-results" "$dir/ctest-junit.xml"
  (cd "$dir" && "$@" ctest --output-junit ctest-junit.xml --timeout 900)
  builds+=("$dir")
}

mkdir -p build/logs

# One formatter configuration and clean shell scripts, counted like tests in the summary.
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
if build_preset linux; then
  step "test linux" run_ctest build/linux
fi

if build_preset linux-asan; then
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  step "test linux-asan" run_ctest build/linux-asan
  unset ASAN_OPTIONS UBSAN_OPTIONS
fi

if build_preset windows; then
  # shellcheck source=/dev/null
  . scripts/wine-env.sh build/windows
  step "test windows (wine64)" run_ctest build/windows xvfb-run -a -s "-screen 0 1280x1024x24"
  "$WINESERVER" -k >/dev/null 2>&1 || true
fi

build_preset windows-x86 || true

echo "=== summary"
python3 scripts/summarize.py "${builds[@]}" "${failed_steps[@]}" "${checks[@]}"
