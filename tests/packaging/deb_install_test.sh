#!/bin/bash
# The operator's whole path from the packages, step by step as README.md states it, in a
# private mount, PID and network namespace whose /etc, /var, /usr and /run are overlays in
# a temporary folder: the machine itself is never touched. Every command an operator types
# is taken from the README (a line the README does not hold fails the test), with this
# test's names in place of the README's examples; the path is printed at the end.
#
# The server: apt install, init-tls, the first operator, the unit's ExecStart run as systemd
# would (its user, capabilities, credentials, runtime folder), the CA trusted the README's
# way, a console login (curl; and Chromium when it is installed), list. The wake proxy:
# apt install, add-client, its settings file edited in place, its unit. The computer (the
# same machine here): the sleep agent's and the substitute's packages, the proxy library's
# settings, the driver entry, the agent's settings, its --check and its unit; a sleep
# announced by a stand-in logind on a private system bus, armed through the proxy, a wake
# from the server that the proxy turns into a magic packet, the resume and the withdrawal.
# Then every package purged as the README says, which must leave nothing behind.
# usage: deb_install_test.sh BUILD_DIR
set -u
if [ "${1:-}" != --inside ]; then
  build=$1
  [ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root for its namespaces"; exit 77; }
  for tool in cpack dpkg apt unshare setpriv curl systemd-sysusers deb-systemd-helper \
    update-ca-certificates help2man /usr/bin/dbus-daemon; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
  done
  /usr/bin/python3 -c 'import dbusmock' 2>/dev/null ||
    { echo "SKIP: python3-dbusmock is not installed"; exit 77; }
  [ -x "$build/bin/vantoro-regserver" ] || { echo "SKIP: no server in this build"; exit 77; }
  out=$(mktemp -d /tmp/vantoro-install.XXXXXX)
  trap 'rm -rf "$out"' EXIT
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out/debs" >"$out/cpack.log" 2>&1 ||
    { cat "$out/cpack.log"; echo "FAIL: cpack"; exit 1; }
  unshare --mount --pid --fork --net bash "$0" --inside "$out"
  exit $?
fi

work=$2
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
readme=$repo/README.md
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { # check DESCRIPTION COMMAND...: one named check
  if "${@:2}"; then echo "ok: $1"; else fail "$1"; fi
}
# The machine's own trust only, as on a fresh Debian: no bundle named in the environment.
unset SSL_CERT_FILE SSL_CERT_DIR CURL_CA_BUNDLE REQUESTS_CA_BUNDLE

# The private system: every folder a package writes to is an overlay on a tmpfs.
mount --make-rprivate /
mkdir -p "$work/layers"
mount -t tmpfs tmpfs "$work/layers" || { echo "FAIL: tmpfs"; exit 1; }
for dir in etc var usr; do
  mkdir -p "$work/layers/$dir/upper" "$work/layers/$dir/work"
  mount -t overlay overlay \
    -o "lowerdir=/$dir,upperdir=$work/layers/$dir/upper,workdir=$work/layers/$dir/work" "/$dir" ||
    { echo "FAIL: overlay on /$dir"; exit 1; }
done
# No systemd runs here: the maintainer scripts enable units but start none.
mount -t tmpfs tmpfs /run
mount -t proc proc /proc
ip link set lo up
# The computer's wired adapter and the proxy's LAN: one end of a veth pair of the
# namespace's own (the other end is the LAN's wire).
lan=lan0
mac=02:00:5e:00:53:0a
if ! { ip link add "$lan" type veth peer name "${lan}wire" && ip link set "$lan" address "$mac" &&
  ip addr add 198.51.100.10/24 brd + dev "$lan" && ip link set "${lan}wire" up &&
  ip link set "$lan" up; }; then
  echo "FAIL: the LAN interface"
  exit 1
fi

# The README's steps. `step LINE [FROM TO]...` runs a command line the README holds, with
# FROM replaced by TO (this test's names for the README's examples); `says LINE` is a step
# this namespace cannot run itself (systemctl: no systemd here), done as systemd would.
path_log=$work/operator-path.txt
: >"$path_log"
step_dir=
says() {
  grep -qF -- "$1" "$readme" || { fail "the README does not say: $1"; return 1; }
}
step() {
  local line=$1 command
  shift
  says "$line" || return 1
  command=$line
  while [ "$#" -ge 2 ]; do
    command=${command//"$1"/"$2"}
    shift 2
  done
  if [ "$(pwd)" != "$step_dir" ]; then
    step_dir=$(pwd)
    printf '$ cd %s\n' "$step_dir" >>"$path_log"
  fi
  # A key typed into a file is the operator's secret: the path shows its shape only.
  printf '$ %s\n' "$command" | sed 's/[0-9a-f]\{64\}/<64 hex digits>/g' >>"$path_log"
  bash -c "$command"
}
as_systemd() {
  says "$1" && printf '$ %s    (done here as systemd would)\n' "$1" >>"$path_log"
}
# The README's package lines name the release build's folder; here the packages are in
# the current folder. apt asks before it removes a package: the test answers as an operator
# does, with "Y" on its standard input.
from_build=("sudo apt" "apt" "./build/linux-release/packages/" "./")

shown() { sed 's/^/  | /' "$@"; }  # what a step printed, as the operator sees it
owner() { stat -L -c '%U %a' "$1" 2>/dev/null; }
has_user() { getent passwd "$1" >/dev/null; }
has() { grep -qF -- "$2" "$1" 2>/dev/null; }
lacks() { ! has "$@"; }
wait_for() { # wait_for SECONDS COMMAND...: true once COMMAND is, polled every 0.1 s
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    "${@:2}" && return 0
    sleep 0.1
  done
  return 1
}

# The unit's ExecStart as one line, %d and ${VAR} filled in, its User= and WorkingDirectory=.
unit_file() { echo "/lib/systemd/system/$1.service"; }
unit_value() { sed -n "s/^$2=//p" "$(unit_file "$1")" | tail -n1; }
exec_start() {
  sed -e ':a' -e '/\\$/N; s/\\\n//; ta' "$(unit_file "$1")" |
    sed -n 's/^ExecStart=//p' | tr -s ' '
}
# run_unit UNIT LOG: starts the unit's program as systemd would, in the background: as its
# User= (root without one) with its ambient capabilities, bounding set, NoNewPrivileges=
# and Environment= (its drop-ins' too); its credentials are the files LoadCredential=
# names, readable by its user.
run_unit() {
  local unit=$1 log=$2 user creds line name source command runtime caps bounding=
  user=$(unit_value "$unit" User)
  # Where systemd puts them too, a folder the unit's user can reach.
  creds=/run/credentials/$unit.service
  install -d -m 0755 /run/credentials
  install -d -m 0500 -o "${user:-root}" "$creds"
  while IFS= read -r line; do
    name=${line%%:*}
    source=${line#*:}
    install -m 0400 -o "${user:-root}" "$source" "$creds/$name"
  done < <(sed -n 's/^LoadCredential=//p' "$(unit_file "$unit")")
  runtime=$(unit_value "$unit" RuntimeDirectory)
  [ -z "$runtime" ] || install -d -m 0700 -o "${user:-root}" "/run/$runtime"
  # Its state folder, when no package script made it.
  local state mode
  state=$(unit_value "$unit" StateDirectory)
  mode=$(unit_value "$unit" StateDirectoryMode)
  [ -z "$state" ] || [ -e "/var/lib/$state" ] ||
    install -d -m "${mode:-0755}" -o "${user:-root}" "/var/lib/$state"
  # systemd opens /var/lib/private to the service within its own namespace.
  [ ! -d /var/lib/private ] || chmod 0755 /var/lib/private
  command=$(exec_start "$unit")
  command=${command//%d/$creds}
  command=${command//\$\{CREDENTIALS_DIRECTORY\}/$creds}
  # Its EnvironmentFile= settings, as systemd reads them (a leading "-": may be missing).
  local file key value
  while IFS= read -r file; do
    file=${file#-}
    [ -f "$file" ] || continue
    while IFS='=' read -r key value; do
      case "$key" in '' | '#'*) continue ;; esac
      command=${command//\$\{$key\}/$value}
    done <"$file"
  done < <(sed -n 's/^EnvironmentFile=//p' "$(unit_file "$unit")")
  # Capabilities as setpriv names them: cap_net_raw -> net_raw.
  caps=$(unit_value "$unit" AmbientCapabilities | tr 'A-Z ' 'a-z\n' | sed 's/^cap_//' |
    paste -sd, -)
  # A CapabilityBoundingSet= line, even an empty one, leaves only the capabilities it names.
  if grep -q '^CapabilityBoundingSet=' "$(unit_file "$unit")"; then
    bounding=-all$(unit_value "$unit" CapabilityBoundingSet | tr 'A-Z ' 'a-z\n' |
      sed -n 's/^cap_/,+/p' | tr -d '\n')
  fi
  local -a privileges=() environment=()
  [ "$(unit_value "$unit" NoNewPrivileges)" != yes ] || privileges+=(--no-new-privs)
  while IFS= read -r line; do
    environment+=("$line")
  done < <(cat "$(unit_file "$unit")" "/etc/systemd/system/$unit.service.d/"*.conf 2>/dev/null |
    sed -n 's/^Environment=//p')
  if [ -n "$user" ]; then
    privileges+=(--reuid="$user" --regid="$user" --init-groups)
  fi
  [ -z "$caps" ] || privileges+=(--inh-caps="+${caps//,/,+}" --ambient-caps="+${caps//,/,+}")
  [ -z "${bounding:-}" ] || privileges+=(--bounding-set="$bounding")
  (
    cd "$(unit_value "$unit" WorkingDirectory || true)" 2>/dev/null || cd /
    umask 0077
    # shellcheck disable=SC2086 # the unit's command line, split as systemd splits it
    exec setpriv "${privileges[@]}" env CREDENTIALS_DIRECTORY="$creds" "${environment[@]}" \
      $command >"$log" 2>&1
  ) &
  pids+=("$!")
}
pids=()
deb() { find "$work/debs" -maxdepth 1 -name "$1_*.deb" | sort | head -n1; }
for package in vantoro-regserver vantoro-wakeproxy vantoro-sleep-agent vantoro-sample-substitute; do
  [ -n "$(deb "$package")" ] || { echo "FAIL: no package $package"; exit 1; }
done

# ---- The server.
cd "$work/debs" || exit 1
step "sudo apt install ./build/linux-release/packages/vantoro-regserver_*.deb" "${from_build[@]}" \
  <<<Y >"$work/apt-server.log" 2>&1 || { cat "$work/apt-server.log"; fail "apt install the server"; }
while IFS='|' read -r what path want; do
  check "$what: $path is $want" [ "$(owner "$path")" = "$want" ]
done <<'TABLE'
server state folder|/var/lib/vantoro-regserver|vantoro-regserver 700
server settings folder|/etc/vantoro-regserver|root 755
server settings file|/etc/vantoro-regserver/regserver.conf|root 644
TABLE
check "vantoro-regserver enabled" \
  [ -L /etc/systemd/system/multi-user.target.wants/vantoro-regserver.service ]
check "vantoro-regserver has a system user" has_user vantoro-regserver

# The man page is the installed program's help, with the installed defaults.
page_matches() { # page_matches SECTION PROGRAM
  local page=/usr/share/man/man$1/$2.$1.gz summary version
  summary=$(zcat "$page" | sed -n '/^\.SH NAME/{n;p;q}' | sed -e 's/^.* \\- //' -e 's/\\-/-/g')
  version=$($2 --version | awk '{print $NF}')
  help2man --no-info --version-string="$version" --section="$1" --name="$summary" \
    --output="$work/$2.$1" "$2" 2>/dev/null &&
    diff <(zcat "$page" | grep -v '^\.TH') <(grep -v '^\.TH' "$work/$2.$1") >"$work/$2.diff"
}
check "man vantoro-regserver is what the installed program's --help says" \
  page_matches 1 vantoro-regserver
[ ! -s "$work/vantoro-regserver.diff" ] || head -n 20 "$work/vantoro-regserver.diff"
man_text=$(MANWIDTH=200 man -l /usr/share/man/man1/vantoro-regserver.1.gz 2>/dev/null)
check "man vantoro-regserver shows the installed database as --db's default" \
  grep -q 'default /var/lib/vantoro-regserver/registrations.db' <<<"$man_text"

# The certificate, and the first operator, from a folder that is not the server's.
mkdir -p "$work/elsewhere"
cd "$work/elsewhere" || exit 1
step "vantoro-regserver init-tls --name wake.example.net" wake.example.net localhost \
  >"$work/init-tls.log" 2>&1 || { cat "$work/init-tls.log"; fail "init-tls"; }
shown "$work/init-tls.log"
while IFS='|' read -r path want; do
  check "init-tls: $path is $want" [ "$(owner "$path")" = "$want" ]
done <<'TABLE'
/etc/vantoro-regserver/ca.pem|root 644
/etc/vantoro-regserver/server.pem|root 644
/etc/vantoro-regserver/server.key|root 600
TABLE
check "init-tls printed the Debian trust command" \
  has "$work/init-tls.log" "cp /etc/vantoro-regserver/ca.pem /usr/local/share/ca-certificates/vantoro-localhost.crt && update-ca-certificates"
check "init-tls printed the Windows trust command" \
  has "$work/init-tls.log" "certutil -addstore Root ca.pem"
password=install-test-password
step "vantoro-regserver operator add admin" <<<"$password" >"$work/operator.log" 2>&1 ||
  { cat "$work/operator.log"; fail "operator add"; }
shown "$work/operator.log"
check "operator add wrote the server's database, the server user's, 0600" \
  [ "$(owner /var/lib/vantoro-regserver/registrations.db)" = "vantoro-regserver 600" ]
check "operator add wrote nothing in the current folder" [ -z "$(ls -A "$work/elsewhere")" ]

as_systemd "systemctl start vantoro-regserver"
run_unit vantoro-regserver "$work/server.log"
answers() { curl -s -o /dev/null --cacert /etc/vantoro-regserver/ca.pem https://localhost/admin/; }
check "the server answers on https://localhost/ as its unit starts it" wait_for 10 answers
shown "$work/server.log"
check "the start-up line says an operator can log in and how to add one" has "$work/server.log" \
  "web console: 1 operator can log in; add another with: vantoro-regserver operator add NAME"
check "the start-up line gives no stale password advice" lacks "$work/server.log" "no password yet"
check "the server runs as vantoro-regserver" \
  [ "$(ps -o user= -C vantoro-regserver | head -n1)" = vantoro-regserver ]

# Clients trust the local CA; this machine is one (the sleep agent below).
untrusted() { ! curl -s -o /dev/null https://localhost/admin/; }
check "curl does not trust the local CA before the README's step" untrusted
step "cp /etc/vantoro-regserver/ca.pem /usr/local/share/ca-certificates/vantoro-wake.example.net.crt && update-ca-certificates" \
  wake.example.net localhost >"$work/trust.log" 2>&1 || { cat "$work/trust.log"; fail "trusting the CA"; }
check "with the README's step the system trusts the server (curl, no --cacert)" \
  curl -s -o /dev/null https://localhost/admin/
# A line of the CA's own, to look for in the system's bundle after the purge.
ca_line=$(sed -n 2p /etc/vantoro-regserver/ca.pem)
check "the system's bundle holds the local CA" grep -qF -- "$ca_line" /etc/ssl/certs/ca-certificates.crt

jar=$work/cookies
curl -s -c "$jar" -o "$work/login.html" -H 'Origin: https://localhost' \
  --data-urlencode "name=admin" --data-urlencode "password=$password" \
  https://localhost/admin/login
page=$(curl -s -b "$jar" https://localhost/admin/)
check "console login as the operator operator add made (curl)" grep -q 'Log out' <<<"$page"
/usr/bin/python3 "$here/console_login.py" https://localhost /etc/vantoro-regserver/ca.pem \
  "$password" >"$work/browser.log" 2>&1
browser=$?
if [ "$browser" = 77 ]; then
  echo "skipped: the browser login ($(tail -n1 "$work/browser.log"))"
else
  check "console login in Chromium, as its browser test logs in" [ "$browser" = 0 ]
  [ "$browser" = 0 ] || tail -n 20 "$work/browser.log"
fi
lists() { step "vantoro-regserver list" >"$work/list.out" 2>&1; }
check "list reaches the server from any folder" lists
shown "$work/list.out"

# ---- The wake proxy, on the same machine: its LAN is lan0.
cd "$work/debs" || exit 1
step "apt install ./vantoro-wakeproxy_*.deb" <<<Y >"$work/apt-proxy.log" 2>&1 ||
  { cat "$work/apt-proxy.log"; fail "apt install the proxy"; }
check "proxy state folder: /var/lib/vantoro-wakeproxy is vantoro-wakeproxy 700" \
  [ "$(owner /var/lib/vantoro-wakeproxy)" = "vantoro-wakeproxy 700" ]
check "proxy key folder: /etc/vantoro is root 755" [ "$(owner /etc/vantoro)" = "root 755" ]
check "vantoro-wakeproxy enabled" \
  [ -L /etc/systemd/system/multi-user.target.wants/vantoro-wakeproxy.service ]
check "vantoro-wakeproxy has a system user" has_user vantoro-wakeproxy
check "man vantoro-wakeproxy is what the installed program's --help says" \
  page_matches 8 vantoro-wakeproxy
check "man vantoro-wol-setup is what the installed program's --help says" \
  page_matches 8 vantoro-wol-setup
step "vantoro-wakeproxy add-client den-pc" >"$work/add-client.out" 2>"$work/add-client.err" ||
  { cat "$work/add-client.err"; fail "add-client"; }
sed 's/[0-9a-f]\{64\}/<64 hex digits>/' "$work/add-client.out" | shown
key_line=$(head -n1 "$work/add-client.out")
check "add-client printed the computer's key line" grep -Eq '^key = [0-9a-f]{64}$' <<<"$key_line"
check "add-client made the key file root's, 0600" \
  [ "$(owner /etc/vantoro/wakeproxy.key)" = "root 600" ]
step "sed -i 's/^#*VANTORO_LAN_INTERFACE=.*/VANTORO_LAN_INTERFACE=eth0/' /etc/default/vantoro-wakeproxy" \
  eth0 "$lan" || fail "setting the LAN interface"
check "the settings file names the LAN interface" grep -qx "VANTORO_LAN_INTERFACE=$lan" \
  /etc/default/vantoro-wakeproxy
check "the edit kept the conffile's own lines" grep -q '^# The LAN interface' \
  /etc/default/vantoro-wakeproxy
as_systemd "systemctl start vantoro-wakeproxy"
run_unit vantoro-wakeproxy "$work/proxy.log"
proxy_listens() { ss -Hluna | grep -q ':18972 '; }
check "the proxy listens on udp 18972 as its unit starts it" wait_for 5 proxy_listens
check "the proxy runs as vantoro-wakeproxy" \
  [ "$(ps -o user= -C vantoro-wakeproxy | head -n1)" = vantoro-wakeproxy ]

# ---- The computer, the same machine: the agent arms every sleep through the proxy.
step "sudo apt install ./build/linux-release/packages/vantoro-sleep-agent_*.deb" "${from_build[@]}" \
  <<<Y >"$work/apt-agent.log" 2>&1 || { cat "$work/apt-agent.log"; fail "apt install the agent"; }
step "sudo apt install ./build/linux-release/packages/vantoro-sample-substitute_*.deb" \
  "${from_build[@]}" <<<Y >"$work/apt-substitute.log" 2>&1 ||
  { cat "$work/apt-substitute.log"; fail "apt install the substitute"; }
cd "$work/elsewhere" || exit 1
step "install -m 0600 /dev/null /etc/vantoro/wakeproxy.conf" || fail "wakeproxy.conf"
step "echo 'proxy = 192.168.1.2:18972' >> /etc/vantoro/wakeproxy.conf" 192.168.1.2 127.0.0.1 ||
  fail "wakeproxy.conf: proxy"
step "echo 'key = …' >> /etc/vantoro/wakeproxy.conf" "key = …" "$key_line" ||
  fail "wakeproxy.conf: key"
step "mkdir -p /etc/vantoro/Class/{4D36E972-E325-11CE-BFC1-08002BE10318}/0000 && cd \"\$_\" && printf 'eth0\\0' > NetCfgInstanceId && printf '\\10\\0\\0\\0' > QzHwCapability" \
  eth0 "$lan" || fail "the driver entry"
step "install -m 0600 /dev/null /etc/vantoro/sleep-agent.conf" || fail "sleep-agent.conf"
step "printf 'server = wake.example.net\\nid = den-pc\\nack = yes\\n' >> /etc/vantoro/sleep-agent.conf" \
  wake.example.net localhost || fail "sleep-agent.conf: settings"
multiarch=$(find /usr/lib -maxdepth 2 -name vantoro-proxy | cut -d/ -f4)
step "echo 'controller_library = /usr/lib/x86_64-linux-gnu/vantoro-proxy/libVantoroDLL.so' >> /etc/vantoro/sleep-agent.conf" \
  x86_64-linux-gnu "$multiarch" || fail "sleep-agent.conf: the controller library"

# The machine's own part, which logind plays on a real computer: a private system bus with
# a stand-in logind that hands out delay inhibitors and stays asleep until the test resumes
# it (the demo's, which exports DBUS_SYSTEM_BUS_ADDRESS for the agent and the test).
# shellcheck source=scripts/demo/lib.sh
. "$repo/scripts/demo/lib.sh"
demo_start_logind "$repo" "$work" -1 inhibit 2>/dev/null || fail "the stand-in logind"
logind() { # logind METHOD: the stand-in's own interface, as a lid or a wake would
  /usr/bin/python3 - "$1" <<'PY'
import sys
import dbus
logind = dbus.SystemBus().get_object('org.freedesktop.login1', '/org/freedesktop/login1')
getattr(dbus.Interface(logind, 'org.vantoro.LogindStandin'), sys.argv[1])()
PY
}

step "vantoro-sleep-agent --check" >"$work/check.out" 2>&1
check "vantoro-sleep-agent --check says the next sleep would be armed (exit 0)" [ $? -eq 0 ]
shown "$work/check.out"
ends_armed() { tail -n1 "$work/check.out" | grep -q '^the next sleep would be armed'; }
check "its last line says so" ends_armed
check "the package enabled the agent's unit" \
  [ -L /etc/systemd/system/multi-user.target.wants/vantoro-sleep-agent.service ]
as_systemd "systemctl enable --now vantoro-sleep-agent"
run_unit vantoro-sleep-agent "$work/agent.log"
check "the agent waits for a sleep as its unit starts it" \
  wait_for 20 has "$work/agent.log" "holding a delay inhibitor for sleep"
logind AnnounceSleep
check "the sleep armed the proxy for the computer's adapter" \
  wait_for 20 has "$work/proxy.log" "armed $mac"
check "the server acknowledged the proxy's keep-alives for it" \
  wait_for 20 has "$work/proxy.log" "keep-alives for $mac acknowledged"
check "the agent registered with the server, trusting the CA the README's way" \
  wait_for 10 has "$work/server.log" 'id="den-pc"'
listed() { step "vantoro-regserver list" >"$work/list-asleep.out" 2>&1 && has "$work/list-asleep.out" den-pc; }
check "list shows the sleeping computer" wait_for 10 listed
shown "$work/list-asleep.out"
step "vantoro-regserver wake ID" ID den-pc >"$work/wake.out" 2>&1
check "vantoro-regserver wake den-pc succeeded" [ $? -eq 0 ]
shown "$work/wake.out"
check "the wake reached the proxy" wait_for 10 has "$work/proxy.log" "wake pattern for $mac received"
check "the proxy sent the magic packet on the LAN" \
  wait_for 10 has "$work/proxy.log" "magic packet for $mac sent"
logind AnnounceResume
check "after the resume the agent withdrew the registration" \
  wait_for 20 has "$work/server.log" 'withdraw id="den-pc"'
echo "---- the agent's lines"
shown "$work/agent.log"
echo "---- the proxy's lines"
shown "$work/proxy.log"

# ---- Everything stopped as systemd would, then purged the README's way.
for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
  kill "${pids[i]}" 2>/dev/null
done
wait "${pids[@]}" 2>/dev/null
demo_stop_all
cd "$work/elsewhere" || exit 1
step "apt remove vantoro-sleep-agent" <<<Y >"$work/remove.log" 2>&1 ||
  { cat "$work/remove.log"; fail "apt remove"; }
check "after apt remove the agent's settings stay" [ -f /etc/vantoro/sleep-agent.conf ]
step "dpkg --purge vantoro-sleep-agent" >"$work/purge-agent.log" 2>&1 ||
  { cat "$work/purge-agent.log"; fail "dpkg --purge after apt remove"; }
# What the packages leave, the README's way, before the purges that remove emptied folders.
step "rm -r /etc/vantoro/Class/{4D36E972-E325-11CE-BFC1-08002BE10318}/0000" ||
  fail "removing the driver entry written by hand"
step "rm /usr/local/share/ca-certificates/vantoro-wake.example.net.crt && update-ca-certificates --fresh" \
  wake.example.net localhost >"$work/untrust.log" 2>&1 || { cat "$work/untrust.log"; fail "untrusting the CA"; }
step "apt purge vantoro-sample-substitute" <<<Y >"$work/purge-substitute.log" 2>&1 ||
  { cat "$work/purge-substitute.log"; fail "apt purge the substitute"; }
step "apt purge vantoro-wakeproxy" <<<Y >"$work/purge-proxy.log" 2>&1 ||
  { cat "$work/purge-proxy.log"; fail "apt purge the proxy"; }
step "apt purge vantoro-regserver" <<<Y >"$work/purge-server.log" 2>&1 ||
  { cat "$work/purge-server.log"; fail "apt purge the server"; }
gone() { [ ! -e "$1" ] && [ ! -L "$1" ]; }
for path in /etc/vantoro/wakeproxy.conf /etc/vantoro/wakeproxy.key /etc/vantoro/sleep-agent.conf \
  /etc/vantoro-regserver /var/lib/vantoro-regserver /var/lib/vantoro-wakeproxy \
  /var/lib/private/vantoro-regserver /var/lib/private/vantoro-wakeproxy \
  /etc/vantoro /etc/default/vantoro-wakeproxy \
  /etc/systemd/system/multi-user.target.wants/vantoro-regserver.service \
  /etc/systemd/system/multi-user.target.wants/vantoro-wakeproxy.service \
  /etc/systemd/system/multi-user.target.wants/vantoro-sleep-agent.service \
  /lib/systemd/system/vantoro-regserver.service /usr/lib/sysusers.d/vantoro-regserver.conf \
  /usr/bin/vantoro-regserver /usr/bin/vantoro-sleep-agent \
  /usr/local/share/ca-certificates/vantoro-localhost.crt /etc/ssl/certs/vantoro-localhost.pem; do
  check "purge removed $path" gone "$path"
done
check "the system's bundle no longer holds the local CA" \
  lacks /etc/ssl/certs/ca-certificates.crt "$ca_line"
# What the packages and their scripts wrote is in the overlays' upper layers; a removed
# file of the machine's own shows there as a whiteout (a character device).
left=$(find "$work/layers/etc/upper" "$work/layers/var/upper" "$work/layers/usr/upper" \
  -name '*vantoro*' ! -type c 2>/dev/null)
check "nothing of the packages is left in /etc, /var or /usr" [ -z "$left" ]
[ -z "$left" ] || echo "$left"
# (The system users stay, as Debian's own packages leave theirs.)

echo "---- the operator's path, as this test ran it"
cat "$path_log"
echo "$failures failed"
[ "$failures" -eq 0 ]
