#!/usr/bin/env bash
# Installs, from Debian's packages, everything the two builds and every test need.
# Does nothing when it is all there already. Never installs wine32: these machines
# cannot run 32-bit programs, and with it /usr/bin/wine hands everything to the
# 32-bit loader and fails.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libcurl4-openssl-dev libsystemd-dev libssl-dev openssl
  libgtest-dev libgmock-dev googletest
  libsqlite3-dev libbrotli-dev zlib1g-dev
  postgresql-15 libpq-dev nginx-light libicu-dev
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix
  binutils-mingw-w64-x86-64 binutils-mingw-w64-i686
  wine64
  xvfb xauth x11-apps imagemagick xdotool fonts-wqy-microhei fonts-wine
  dbus python3 python3-dbusmock python3-gi
  clang-format ccache shellcheck
  libboost1.81-dev libsodium-dev libcli11-dev libevent-dev
  clang libclang-rt-14-dev
  iproute2 nftables
  chromium chromium-driver python3-selenium libnss3-tools systemd
  help2man lintian nsis fakeroot dpkg-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
"${sudo_cmd[@]}" apt-get update -qq
# No recommends: wine64 would otherwise pull in wine32 through its recommendations.
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
