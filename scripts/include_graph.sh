#!/bin/bash
# Prints the include graph by folder: one "from -> to  count" line per edge between folders,
# so a layer that reaches the wrong way, or two folders that include each other, shows at a
# glance. Usage: scripts/include_graph.sh [depth]; depth 1 (default) groups by top-level folder
# (tests/ by its subfolder), depth 2 shows the platform and toolkit folders too (ui/qt, arming/linux).
set -euo pipefail
depth=${1:-1}
cd "$(dirname "$0")/.."

folder() {
  local dir n=$depth
  dir=$(dirname "$1")
  [ "${dir%%/*}" = tests ] && n=$((depth + 1))
  echo "$dir" | cut -d/ -f1-"$n"
}

git ls-files '*.h' '*.cpp' '*.rc' | while read -r file; do
  from=$(folder "$file")
  sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file" |
    while read -r target; do
      case "$target" in */*) ;; *) continue ;; esac
      to=$(folder "$target")
      [ "$from" = "$to" ] || echo "$from $to"
    done
done | sort | uniq -c | awk '{ printf "%-26s -> %-26s %s\n", $2, $3, $1 }'
