#!/bin/bash
# Prints the include graph by folder: one "from -> to  count" line per edge between folders,
# so a layer that reaches the wrong way, or two folders that include each other, shows at a
# glance. Usage: scripts/include_graph.sh [--check] [depth]; depth 1 (default) groups by
# top-level folder (tests/ by its subfolder), depth 2 shows the platform and toolkit folders
# too (ui/qt, arming/linux, regserver/pg). With --check it prints only the folders that form
# a loop (two that include each other, or a longer ring: one including back up the floors)
# and fails when there is one.
set -euo pipefail
check=false
if [ "${1:-}" = --check ]; then
  check=true
  shift
fi
depth=${1:-1}
cd "$(dirname "$0")/.."

folder() {
  local dir n=$depth
  dir=$(dirname "$1")
  [ "${dir%%/*}" = tests ] && n=$((depth + 1))
  echo "$dir" | cut -d/ -f1-"$n"
}

edges() {
  git ls-files '*.h' '*.cpp' '*.rc' | while read -r file; do
    from=$(folder "$file")
    sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file" |
      while read -r target; do
        case "$target" in */*) ;; *) continue ;; esac
        to=$(folder "$target")
        [ "$from" = "$to" ] || echo "$from $to"
      done
  done
}

if ! $check; then
  edges | sort | uniq -c | awk '{ printf "%-26s -> %-26s %s\n", $2, $3, $1 }'
  exit 0
fi
# tsort orders the folders so that each comes before what it includes, and names the
# members of every loop it has to break on the way.
if ! loops=$(edges | sort -u | tsort 2>&1 >/dev/null); then
  echo "include loops among folders (depth $depth), one a line:"
  echo "$loops" | awk '/input contains a loop/ { if (ring != "") print ring; ring = ""; next }
    { sub(/^tsort: /, ""); ring = ring == "" ? $0 : ring " -> " $0 }
    END { if (ring != "") print ring }'
  exit 1
fi
echo "no include loop among folders (depth $depth)"
