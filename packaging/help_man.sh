#!/bin/sh
# A man page from a program's --help as the installed program shows it: run with
# VANTORO_SYSROOT set to an empty root holding only the package's own settings files, so
# neither the build machine's /etc nor a missing file changes the defaults shown; the
# root's path is then taken out of the page again.
# usage: help_man.sh OUT SECTION SUMMARY VERSION PROGRAM [SOURCE=/etc/INSTALLED/PATH]...
set -eu
out=$1 section=$2 summary=$3 version=$4 program=$5
shift 5
# No '-' in the root's path: help2man writes a dash as "\-", which the sed below would miss.
root=$(mktemp -d /tmp/vantoromanXXXXXX)
trap 'rm -rf "$root"' EXIT
for pair in "$@"; do
  mkdir -p "$root$(dirname "${pair#*=}")"
  cp "${pair%%=*}" "$root${pair#*=}"
done
env -u VANTORO_REGSERVER_CONFIG VANTORO_SYSROOT="$root" \
  help2man --no-info --version-string="$version" --section="$section" --name="$summary" \
  --output="$out.tmp" "$program"
sed "s|$root||g" "$out.tmp" >"$out"
rm -f "$out.tmp"
if grep -q "$root" "$out"; then
  echo "help_man.sh: $out still names $root" >&2
  exit 1
fi
