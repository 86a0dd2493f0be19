#!/bin/bash
# Builds the Windows ZIP (and the installer when makensis is there) from this build tree and
# checks what it holds: VantoroSample.exe with its manifest and version record inside, the
# README line on where VantoroDLL.dll goes, the sleep agent with an example of its settings,
# and no controller library of its own; the installer registers the agent's service and its
# uninstaller removes it.
# usage: windows_zip_test.sh BUILD_DIR
set -u
build=$1
command -v cpack >/dev/null || { echo "SKIP: cpack is missing"; exit 77; }
out=$(mktemp -d /tmp/vantoro-zip.XXXXXX)
trap 'rm -rf "$out"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
  { cat "$out/cpack.log"; echo "FAIL: cpack"; exit 1; }
zip=$(find "$out" -maxdepth 1 -name "*.zip" | sort | head -n1)
[ -n "$zip" ] || { echo "FAIL: no ZIP"; exit 1; }
python3 - "$zip" <<'PY' || failures=$((failures + 1))
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
print("\n".join(names))
top = {n.split("/", 1)[1] for n in names if "/" in n and not n.endswith("/")}
ok = True
for want in ("VantoroSample.exe", "README.txt", "vantoro-sleep-agent.exe",
             "sleep-agent.conf.example"):
    if want not in top:
        print("FAIL: the ZIP lacks", want); ok = False
if any("vantorodll" in n.lower() for n in names):
    print("FAIL: the ZIP carries a controller library"); ok = False
z = zipfile.ZipFile(sys.argv[1])
exe = z.read([n for n in names if n.endswith("/VantoroSample.exe")][0])
readme = z.read([n for n in names if n.endswith("/README.txt")][0]).decode()
if b"requestedExecutionLevel" not in exe:
    print("FAIL: no manifest inside VantoroSample.exe"); ok = False
if "VS_VERSION_INFO".encode("utf-16-le") not in exe:
    print("FAIL: no version record inside VantoroSample.exe"); ok = False
if "VantoroDLL.dll" not in readme or "beside VantoroSample.exe" not in readme:
    print("FAIL: README.txt does not say where VantoroDLL.dll goes"); ok = False
sys.exit(0 if ok else 1)
PY
if command -v makensis >/dev/null; then
  ls "$out"/*.exe >/dev/null 2>&1 || fail "makensis is there but no installer was made"
  script=$(find "$out/_CPack_Packages" -name project.nsi | head -n1)
  # The service's program path quoted inside the quoted binPath, as sc.exe needs it.
  for want in \
    "nsExec::Exec '\"\$SYSDIR\\sc.exe\" create VantoroSleepAgent binPath= \"\\\"\$INSTDIR\\vantoro-sleep-agent.exe\\\"\" start= demand DisplayName= \"Vantoro sleep agent\"'" \
    "nsExec::Exec '\"\$SYSDIR\\sc.exe\" stop VantoroSleepAgent'" \
    "nsExec::Exec '\"\$SYSDIR\\sc.exe\" delete VantoroSleepAgent'"; do
    grep -qF -- "$want" "$script" || fail "the installer script lacks: $want"
  done
fi
[ "$failures" = 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "windows packages: all checks passed"
