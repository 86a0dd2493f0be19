#!/bin/bash
# Every program the packages ship, and every command of the server, answers --help and
# --version with 0 and a usage error with 2; the help names every option an operator needs;
# and each man page made from a --help shows that help's options and the installed
# defaults (the server's database, the settings file and init-tls's folder as the package
# puts them), never the build machine's.
# usage: command_lines_test.sh BUILD_DIR
set -u
build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
bin=$build/bin
for program in vantoro-regserver vantoro-wakeproxy vantoro-wol-setup vantoro-sleep-agent; do
  [ -x "$bin/$program" ] || { echo "SKIP: $bin/$program is not built"; exit 77; }
done
work=$(mktemp -d /tmp/vantoro-command-lines.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# No settings of this machine's (an installed server's, an agent's) reach the programs;
# the commands that would write run in a folder of their own.
export VANTORO_SYSROOT=$work/root
mkdir -p "$VANTORO_SYSROOT" "$work/cwd"
cd "$work/cwd" || exit 1
version=$(sed -n 's/^project([^)]*VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")

# status | program and arguments (split on spaces). --help and --version are added for
# every line with status h (a program or command whose help and version are asked).
runs=0
while IFS='|' read -r want line; do
  [ -n "$want" ] || continue
  read -ra words <<<"$line"
  program=${words[0]}
  cases=()
  if [ "$want" = h ]; then
    cases+=("0|--help" "0|--version")
  else
    cases+=("$want|")
  fi
  for c in "${cases[@]}"; do
    status=${c%%|*}
    extra=${c#*|}
    args=("${words[@]:1}")
    [ -z "$extra" ] || args+=("$extra")
    # Standard input closed: nothing may wait for a password.
    timeout 20 "$bin/$program" "${args[@]}" </dev/null >"$work/out" 2>&1
    got=$?
    runs=$((runs + 1))
    shown="$program ${args[*]}"
    if [ "$got" != "$status" ]; then
      fail "$shown: exit status $got, not $status"
      sed 's/^/  | /' "$work/out" | head -n 5
    elif [ "$extra" = --version ] && ! grep -qx "$program $version" "$work/out"; then
      fail "$shown: printed $(head -c 200 "$work/out"), not \"$program $version\""
    elif [ "$extra" = --help ] && ! grep -qi 'usage' "$work/out"; then
      fail "$shown: printed no usage"
    elif [ "$status" = 2 ] && [ ! -s "$work/out" ]; then
      fail "$shown: a usage error said nothing"
    fi
  done
done <<'TABLE'
h|vantoro-regserver
h|vantoro-regserver serve
h|vantoro-regserver list
h|vantoro-regserver wake
h|vantoro-regserver token
h|vantoro-regserver token add
h|vantoro-regserver token list
h|vantoro-regserver token revoke
h|vantoro-regserver schedule
h|vantoro-regserver schedule add
h|vantoro-regserver schedule list
h|vantoro-regserver schedule remove
h|vantoro-regserver operator
h|vantoro-regserver operator add
h|vantoro-regserver operator remove
h|vantoro-regserver operator passwd
h|vantoro-regserver operator list
h|vantoro-regserver operator totp
h|vantoro-regserver passwd
h|vantoro-regserver init-tls
2|vantoro-regserver
2|vantoro-regserver --no-such-option
2|vantoro-regserver no-such-command
2|vantoro-regserver serve --threads 0
2|vantoro-regserver serve --listen 127.0.0.1
2|vantoro-regserver list --no-such-option
2|vantoro-regserver list --history
2|vantoro-regserver wake
2|vantoro-regserver wake a b
2|vantoro-regserver token
2|vantoro-regserver token add
2|vantoro-regserver token add bad/name
2|vantoro-regserver token add ok --machine
2|vantoro-regserver token list --no-such-option
2|vantoro-regserver token revoke
2|vantoro-regserver schedule
2|vantoro-regserver schedule add desk-1 --days foo --at 07:30 --zone UTC
2|vantoro-regserver schedule add desk-1 --days daily --at 25:00 --zone UTC
2|vantoro-regserver schedule add desk-1 --days daily --at 07:30 --zone Mars/Olympus
2|vantoro-regserver schedule add desk-1 --days daily --at 07:30
2|vantoro-regserver schedule list --no-such-option
2|vantoro-regserver schedule remove
2|vantoro-regserver schedule remove first
2|vantoro-regserver operator
2|vantoro-regserver operator add
2|vantoro-regserver operator add bad/name
2|vantoro-regserver operator remove
2|vantoro-regserver operator passwd
2|vantoro-regserver operator list --no-such-option
2|vantoro-regserver operator totp
2|vantoro-regserver operator totp admin --off=maybe
2|vantoro-regserver passwd --no-such-option
2|vantoro-regserver init-tls
2|vantoro-regserver init-tls --name
h|vantoro-wakeproxy
h|vantoro-wakeproxy add-client
2|vantoro-wakeproxy --no-such-option
2|vantoro-wakeproxy --listen nowhere
2|vantoro-wakeproxy --keepalive-interval 0
2|vantoro-wakeproxy --wake-port 70000
2|vantoro-wakeproxy add-client
2|vantoro-wakeproxy add-client a b
h|vantoro-wol-setup
2|vantoro-wol-setup
2|vantoro-wol-setup eth0 eth1
2|vantoro-wol-setup --no-such-option
h|vantoro-sleep-agent
2|vantoro-sleep-agent --no-such-option
2|vantoro-sleep-agent --config
2|vantoro-sleep-agent --check --no-such-option
TABLE
echo "$runs command lines run"

# What the help says: every option an operator needs, where the operator looks for it.
helps() { # helps "PROGRAM ARGS" TEXT...: each TEXT is in PROGRAM ARGS --help
  local command=$1 text
  shift
  # shellcheck disable=SC2086 # the program and its arguments, split on spaces
  $command --help >"$work/help" 2>&1
  for text in "$@"; do
    grep -qF -- "$text" "$work/help" || fail "\"$command --help\" does not say \"$text\""
  done
}
helps "$bin/vantoro-regserver" "--read-only" "--machine" "--days" "--at" "--zone" "--off" \
  "init-tls" "Exit status:"
helps "$bin/vantoro-regserver token add" "--read-only" "--machine" "--admin-socket"
helps "$bin/vantoro-regserver schedule add" "--days" "--at" "--zone"
helps "$bin/vantoro-regserver operator totp" "--off" "--db"
helps "$bin/vantoro-wakeproxy" "add-client" "Exit status:"
helps "$bin/vantoro-wakeproxy add-client" "--key-file" "/etc/vantoro/wakeproxy.key"
helps "$bin/vantoro-wol-setup" "Exit status:" "/etc/vantoro/Class/" \
  "/etc/systemd/network/50-vantoro-wol-IFACE.link" "802-3-ethernet.wake-on-lan"
helps "$bin/vantoro-sleep-agent" "Exit status:"

# The man pages: every option the program's help names, and the installed defaults.
# A page's text without roff's escapes: help2man writes a dash as "\-" and a path as
# "\fI\,PATH\/\fP".
plain() { sed -e 's/\\f[BIRP]//g' -e 's/\\[,/]//g' -e 's/\\-/-/g' "$1"; }
page_has_options() { # page_has_options PAGE "PROGRAM ARGS"
  local page=$1 option text
  text=$(plain "$page")
  # shellcheck disable=SC2086 # the program and its arguments, split on spaces
  for option in $($2 --help 2>&1 | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
    grep -qF -- "$option" <<<"$text" || fail "$page lacks $option, which \"$2 --help\" shows"
  done
}
for page_program in "1 vantoro-regserver" "8 vantoro-wakeproxy" "8 vantoro-wol-setup" \
  "8 vantoro-sleep-agent"; do
  read -r section program <<<"$page_program"
  page=$build/packaging/$program.$section
  if [ ! -f "$page" ]; then
    fail "no man page $page"
    continue
  fi
  page_has_options "$page" "$bin/$program"
  ! grep -qE '/nonexistent|/tmp/vantoroman|/tmp/|'"$build" "$page" ||
    fail "$page names a folder of the build machine: $(grep -E '/nonexistent|/tmp/|'"$build" "$page" | head -n 2)"
done
page_has_options "$build/packaging/vantoro-regserver.1" "$bin/vantoro-regserver token add"
page_has_options "$build/packaging/vantoro-regserver.1" "$bin/vantoro-regserver schedule add"
page_has_options "$build/packaging/vantoro-wakeproxy.8" "$bin/vantoro-wakeproxy add-client"
# The defaults an installed server shows.
server_page=$(plain "$build/packaging/vantoro-regserver.1")
while IFS='|' read -r what text; do
  grep -qF -- "$text" <<<"$server_page" || fail "vantoro-regserver.1 does not show $what ($text)"
done <<'TABLE'
serve's database, the one the package's settings name|database of the registrations (default /var/lib/vantoro-regserver/registrations.db;
passwd's database|the server's database (default /var/lib/vantoro-regserver/registrations.db)
the admin socket|(default /run/vantoro-regserver/admin.sock)
init-tls's folder|where the files go (default /etc/vantoro-regserver)
the settings file|come from /etc/vantoro-regserver/regserver.conf when it exists
TABLE
! grep -qF 'default registrations.db' <<<"$server_page" ||
  fail "vantoro-regserver.1 still shows a database in the current folder"

echo "$failures failed"
[ "$failures" -eq 0 ]
