# shellcheck shell=bash
# Sourced: the Wine settings of the windows test preset (CMakePresets.json holds the only
# copy), and its 64-bit prefix booted once, with its server kept alive for the run so that
# each test program starts quickly.
#   . scripts/wine-env.sh [build/windows]   (the folder is the preset's; the argument is
#                                            only checked against it)
_vantoro_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
_vantoro_exports=$(/usr/bin/python3 - "$_vantoro_root" windows <<'PY'
import json, os, re, shlex, sys
root, name = sys.argv[1], sys.argv[2]
presets = {p["name"]: p for p in
           json.load(open(os.path.join(root, "CMakePresets.json")))["testPresets"]}
def environment(preset):
    env = {}
    parents = preset.get("inherits", [])
    for parent in [parents] if isinstance(parents, str) else parents:
        env.update(environment(presets[parent]))
    env.update(preset.get("environment", {}))
    return env
for key, value in environment(presets[name]).items():
    if key == "PATH" or value is None:
        continue
    value = value.replace("${sourceDir}", root).replace("${presetName}", name)
    value = re.sub(r"\$penv\{(\w+)\}", lambda m: os.environ.get(m.group(1), ""), value)
    print(f"export {key}={shlex.quote(value)}")
PY
) || return 1
eval "$_vantoro_exports"
if [ -n "${1:-}" ] && [ "$(cd "$1" 2>/dev/null && pwd)/wineprefix" != "$WINEPREFIX" ]; then
  echo "wine-env.sh: the windows test preset's prefix is $WINEPREFIX, not in $1" >&2
fi
unset _vantoro_root _vantoro_exports
[ -x "$WINESERVER" ] || WINESERVER=/usr/lib/wine/wineserver
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  "$WINELOADER" wineboot -i >/dev/null 2>&1 || true
fi
"$WINESERVER" -p >/dev/null 2>&1 || true
# Start the prefix's services here, detached from any pipe: started by the first test
# instead, they would inherit ctest's output pipe and ctest would wait for them forever.
"$WINELOADER" wineboot </dev/null >/dev/null 2>&1 || true
