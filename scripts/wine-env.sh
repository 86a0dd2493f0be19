# shellcheck shell=bash
# Sourced: a 64-bit Wine prefix of the build's own, booted once, with its server kept
# alive for the run so that each test program starts quickly.
#   . scripts/wine-env.sh build/windows
_vantoro_build=${1:?build folder}
WINEPREFIX="$(cd "$_vantoro_build" && pwd)/wineprefix"
export WINEPREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
export WINELOADER=/usr/lib/wine/wine64
export WINESERVER=/usr/lib/wine/wineserver64
[ -x "$WINESERVER" ] || WINESERVER=/usr/lib/wine/wineserver
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  "$WINELOADER" wineboot -i >/dev/null 2>&1 || true
fi
"$WINESERVER" -p >/dev/null 2>&1 || true
# Start the prefix's services here, detached from any pipe: started by the first test
# instead, they would inherit ctest's output pipe and ctest would wait for them forever.
"$WINELOADER" wineboot </dev/null >/dev/null 2>&1 || true
unset _vantoro_build
