#!/bin/bash
# Installs the server's and the proxy's Debian packages the way an operator does, and purges
# them again, in a private mount, PID and network namespace whose /etc, /var, /usr and /run
# are overlays in a temporary folder: the machine itself is never touched. On the way:
# the system users and folders the packages make, the units they enable, init-tls, the
# console's password set as the README says from another folder, each unit's ExecStart run
# as systemd would (its user, capabilities, credentials, runtime folder), a console login
# (curl: form POST and session cookie; and in Chromium when it is installed), list
# through the admin socket, and a purge that
# leaves nothing behind.
# usage: deb_install_test.sh BUILD_DIR
set -u
if [ "${1:-}" != --inside ]; then
  build=$1
  [ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root for its namespaces"; exit 77; }
  for tool in cpack dpkg unshare setpriv curl systemd-sysusers deb-systemd-helper; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
  done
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
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { # check DESCRIPTION COMMAND...: one named check
  if "${@:2}"; then echo "ok: $1"; else fail "$1"; fi
}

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
deb() { find "$work/debs" -maxdepth 1 -name "$1_*.deb" | sort | head -n1; }
server_deb=$(deb vantoro-regserver)
proxy_deb=$(deb vantoro-wakeproxy)
if [ -z "$server_deb" ] || [ -z "$proxy_deb" ]; then
  echo "FAIL: packages missing"
  exit 1
fi

# Install.
dpkg -i "$server_deb" "$proxy_deb" >"$work/dpkg-install.log" 2>&1 ||
  { cat "$work/dpkg-install.log"; echo "FAIL: dpkg -i"; exit 1; }
shown() { sed 's/^/  | /' "$@"; }  # what a step printed, as the operator sees it
owner() { stat -L -c '%U %a' "$1" 2>/dev/null; }
while IFS='|' read -r what path want; do
  check "$what: $path is $want" [ "$(owner "$path")" = "$want" ]
done <<'TABLE'
server state folder|/var/lib/vantoro-regserver|vantoro-regserver 700
server settings folder|/etc/vantoro-regserver|root 755
server settings file|/etc/vantoro-regserver/regserver.conf|root 644
proxy state folder|/var/lib/vantoro-wakeproxy|vantoro-wakeproxy 700
proxy key folder|/etc/vantoro|root 755
TABLE
has_user() { getent passwd "$1" >/dev/null; }
for unit in vantoro-regserver vantoro-wakeproxy; do
  check "$unit enabled" [ -L "/etc/systemd/system/multi-user.target.wants/$unit.service" ]
  check "$unit has a system user" has_user "$unit"
done

# The unit's ExecStart as one line, %d and ${VAR} filled in, its User= and WorkingDirectory=.
unit_value() { sed -n "s/^$2=//p" "/lib/systemd/system/$1.service" | tail -n1; }
exec_start() {
  sed -e ':a' -e '/\\$/N; s/\\\n//; ta' "/lib/systemd/system/$1.service" |
    sed -n 's/^ExecStart=//p' | tr -s ' '
}
# run_unit UNIT CAPABILITY LOG: starts the unit's program as systemd would, in the
# background; its credentials are the files LoadCredential= names, readable by its user.
run_unit() {
  local unit=$1 cap=$2 log=$3 user creds line name source command
  user=$(unit_value "$unit" User)
  # Where systemd puts them too, a folder the unit's user can reach.
  creds=/run/credentials/$unit.service
  install -d -m 0755 /run/credentials
  install -d -m 0500 -o "$user" "$creds"
  while IFS= read -r line; do
    name=${line%%:*}
    source=${line#*:}
    install -m 0400 -o "$user" "$source" "$creds/$name"
  done < <(sed -n 's/^LoadCredential=//p' "/lib/systemd/system/$unit.service")
  local runtime
  runtime=$(unit_value "$unit" RuntimeDirectory)
  [ -z "$runtime" ] || install -d -m 0700 -o "$user" "/run/$runtime"
  # systemd opens /var/lib/private to the service within its own namespace.
  chmod 0755 /var/lib/private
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
  done < <(sed -n 's/^EnvironmentFile=//p' "/lib/systemd/system/$unit.service")
  (
    cd "$(unit_value "$unit" WorkingDirectory || true)" 2>/dev/null || cd /
    umask 0077
    # shellcheck disable=SC2086 # the unit's command line, split as systemd splits it
    exec setpriv --reuid="$user" --regid="$user" --init-groups --no-new-privs \
      --inh-caps="+$cap" --ambient-caps="+$cap" --bounding-set="-all,+$cap" \
      env CREDENTIALS_DIRECTORY="$creds" $command >"$log" 2>&1
  ) &
  pids+=("$!")
}
pids=()

# A first certificate, from the package's own command.
mkdir -p "$work/elsewhere"
cd "$work/elsewhere" || exit 1
vantoro-regserver init-tls --name localhost >"$work/init-tls.log" 2>&1 ||
  { cat "$work/init-tls.log"; fail "init-tls"; }
shown "$work/init-tls.log"
while IFS='|' read -r path want; do
  check "init-tls: $path is $want" [ "$(owner "$path")" = "$want" ]
done <<'TABLE'
/etc/vantoro-regserver/ca.pem|root 644
/etc/vantoro-regserver/server.pem|root 644
/etc/vantoro-regserver/server.key|root 600
TABLE
check "a local user can read ca.pem" setpriv --reuid=nobody --regid=nogroup --clear-groups \
  cat /etc/vantoro-regserver/ca.pem >/dev/null

# The password, the README's way, from a folder that is not the server's.
password=install-test-password
echo "$password" | vantoro-regserver passwd >"$work/passwd.log" 2>&1 ||
  { cat "$work/passwd.log"; fail "passwd"; }
shown "$work/passwd.log"
check "passwd wrote beside the server's database, the server user's, 0600" \
  [ "$(owner /var/lib/vantoro-regserver/admin-password)" = "vantoro-regserver 600" ]
check "passwd wrote nothing in the current folder" [ ! -e "$work/elsewhere/admin-password" ]

# Start the server as its unit does, and log in to its console.
run_unit vantoro-regserver net_bind_service "$work/server.log"
up=0
for _ in $(seq 1 100); do
  if curl -s -o /dev/null --cacert /etc/vantoro-regserver/ca.pem https://localhost/admin/; then
    up=1
    break
  fi
  sleep 0.1
done
check "the server answers on https://localhost/ as its unit starts it" [ "$up" = 1 ]
shown "$work/server.log"
jar=$work/cookies
curl -s --cacert /etc/vantoro-regserver/ca.pem -c "$jar" -o "$work/login.html" \
  -H 'Origin: https://localhost' --data-urlencode "password=$password" \
  https://localhost/admin/login
page=$(curl -s --cacert /etc/vantoro-regserver/ca.pem -b "$jar" https://localhost/admin/)
check "console login with the password set by passwd (curl)" grep -q 'Log out' <<<"$page"
/usr/bin/python3 "$here/console_login.py" https://localhost /etc/vantoro-regserver/ca.pem \
  "$password" >"$work/browser.log" 2>&1
browser=$?
if [ "$browser" = 77 ]; then
  echo "skipped: the browser login ($(tail -n1 "$work/browser.log"))"
else
  check "console login in Chromium, as its browser test logs in" [ "$browser" = 0 ]
  [ "$browser" = 0 ] || tail -n 20 "$work/browser.log"
fi
check "the server runs as vantoro-regserver" \
  [ "$(ps -o user= -C vantoro-regserver | head -n1)" = vantoro-regserver ]
lists() { vantoro-regserver list >"$work/list.out" 2>&1; }
check "list reaches the server from any folder" lists
shown "$work/list.out"

# The proxy set up as the README says: a key for one computer, then the LAN interface
# named in the unit's settings file (the loopback here), and started as its unit starts it.
vantoro-wakeproxy add-client den-pc >"$work/add-client.out" 2>"$work/add-client.err" ||
  { cat "$work/add-client.err"; fail "add-client"; }
sed 's/[0-9a-f]\{64\}/<64 hex digits>/' "$work/add-client.out" | shown
check "add-client printed the computer's key line" \
  grep -Eq '^key = [0-9a-f]{64}$' "$work/add-client.out"
check "add-client made the key file root's, 0600" \
  [ "$(stat -c '%U %a' /etc/vantoro/wakeproxy.key)" = "root 600" ]
check "the package brought the proxy's settings file" [ -f /etc/default/vantoro-wakeproxy ]
echo VANTORO_LAN_INTERFACE=lo >>/etc/default/vantoro-wakeproxy
run_unit vantoro-wakeproxy net_raw "$work/proxy.log"
proxy_up=0
for _ in $(seq 1 50); do
  if ss -Hluna | grep -q ':18972 '; then proxy_up=1; break; fi
  sleep 0.1
done
check "the proxy listens on udp 18972 as its unit starts it" [ "$proxy_up" = 1 ]
[ "$proxy_up" = 1 ] || cat "$work/proxy.log"
check "the proxy runs as vantoro-wakeproxy" \
  [ "$(ps -o user= -C vantoro-wakeproxy | head -n1)" = vantoro-wakeproxy ]

# Stop both as systemd would, then purge.
kill "${pids[@]}" 2>/dev/null
wait "${pids[@]}" 2>/dev/null
dpkg --purge vantoro-regserver vantoro-wakeproxy >"$work/dpkg-purge.log" 2>&1 ||
  { cat "$work/dpkg-purge.log"; fail "dpkg --purge"; }
gone() { [ ! -e "$1" ] && [ ! -L "$1" ]; }
for path in /etc/vantoro-regserver /var/lib/vantoro-regserver /var/lib/vantoro-wakeproxy \
  /var/lib/private/vantoro-regserver /var/lib/private/vantoro-wakeproxy \
  /etc/vantoro /etc/default/vantoro-wakeproxy \
  /etc/systemd/system/multi-user.target.wants/vantoro-regserver.service \
  /etc/systemd/system/multi-user.target.wants/vantoro-wakeproxy.service \
  /lib/systemd/system/vantoro-regserver.service /usr/lib/sysusers.d/vantoro-regserver.conf \
  /usr/bin/vantoro-regserver; do
  check "purge removed $path" gone "$path"
done
# What the packages and their scripts wrote is in the overlays' upper layers; a removed
# file of the machine's own shows there as a whiteout (a character device).
left=$(find "$work/layers/etc/upper" "$work/layers/var/upper" "$work/layers/usr/upper" \
  -name '*vantoro*' ! -type c 2>/dev/null)
check "nothing of the packages is left in /etc, /var or /usr" [ -z "$left" ]
[ -z "$left" ] || echo "$left"
# (The system users stay, as Debian's own packages leave theirs.)

echo "$failures failed"
[ "$failures" -eq 0 ]
