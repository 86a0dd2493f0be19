# shellcheck shell=bash
# Checks of a systemd unit file shared by the programs' unit tests (source it from bash).
#
#   unit_verify COPY [ARG...]      systemd-analyze verify accepts COPY with no warning
#   unit_promises COPY SETTING...  each SETTING stands in COPY as a line of its own
#   unit_exposure_low COPY         systemd's exposure score for COPY is 2.0 or less

unit_verify() {
  local copy=$1 out
  shift
  out=$(mktemp)
  if ! systemd-analyze verify "$@" "$copy" >"$out" 2>&1 || [ -s "$out" ]; then
    cat "$out"
    rm -f "$out"
    echo "FAIL: systemd-analyze verify refused the unit or warned"
    exit 1
  fi
  rm -f "$out"
}

unit_promises() {
  local copy=$1 setting
  shift
  for setting in "$@"; do
    if ! grep -qx "$setting" "$copy"; then
      echo "FAIL: the unit lacks $setting"
      exit 1
    fi
  done
}

# 0 safest, 10 unsafe.
unit_exposure_low() {
  local copy=$1 out
  out=$(mktemp)
  if ! systemd-analyze security --offline=yes --threshold=20 "$copy" >"$out" 2>&1; then
    grep -E 'Overall|✗' "$out" || cat "$out"
    rm -f "$out"
    echo "FAIL: exposure above 2.0"
    exit 1
  fi
  grep Overall "$out"
  rm -f "$out"
}
