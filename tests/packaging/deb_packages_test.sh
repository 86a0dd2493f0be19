#!/bin/bash
# Builds the Debian packages from this build tree into a folder of its own, then checks
# each with lintian and checks what each holds: the right files in the right places, the
# substitute where the loader never looks, a desktop entry whose Exec is the installed
# program, and every systemd unit accepted by systemd-analyze.
# usage: deb_packages_test.sh BUILD_DIR
set -u
build=$1
for tool in cpack lintian dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
out=$(mktemp -d /tmp/vantoro-debs.XXXXXX)
trap 'rm -rf "$out"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1 ||
  { cat "$out/cpack.log"; echo "FAIL: cpack"; exit 1; }

deb() { find "$out" -maxdepth 1 -name "$1_*.deb" | sort | head -n1; }
contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|'; }

# package | files it must hold (one per line; a glob-free path, multiarch as *)
while IFS='|' read -r package files; do
  [ -n "$package" ] || continue
  file=$(deb "$package")
  if [ -z "$file" ]; then
    # The server package exists only when the server is built.
    [ "$package" = vantoro-regserver ] && [ ! -x "$build/bin/vantoro-regserver" ] && continue
    fail "no package $package"; continue
  fi
  listing=$(contents "$file")
  for want in $files; do
    grep -qx -- "$want" <<<"$listing" || fail "$package lacks $want"
  done
  echo "$package: $(grep -vc '/$' <<<"$listing") files"
done <<'TABLE'
vantoro-sample|/usr/bin/VantoroSample /usr/share/applications/vantoro-sample.desktop /usr/share/icons/hicolor/16x16/apps/vantoro-sample.png /usr/share/icons/hicolor/32x32/apps/vantoro-sample.png /usr/share/icons/hicolor/48x48/apps/vantoro-sample.png /usr/share/man/man1/VantoroSample.1.gz /usr/share/doc/vantoro-sample/copyright /usr/share/doc/vantoro-sample/changelog.Debian.gz
vantoro-sample-substitute|/usr/share/doc/vantoro-sample-substitute/copyright /usr/share/doc/vantoro-sample-substitute/changelog.Debian.gz
vantoro-regserver|/usr/bin/vantoro-regserver /usr/share/man/man1/vantoro-regserver.1.gz /usr/share/doc/vantoro-regserver/copyright
vantoro-wakeproxy|/usr/bin/vantoro-wakeproxy /usr/bin/vantoro-wol-setup /lib/systemd/system/vantoro-wakeproxy.service /etc/default/vantoro-wakeproxy /usr/share/man/man8/vantoro-wakeproxy.8.gz /usr/share/man/man8/vantoro-wol-setup.8.gz /usr/share/doc/vantoro-wakeproxy/copyright /usr/share/doc/vantoro-wakeproxy/changelog.Debian.gz
vantoro-sleep-agent|/usr/bin/vantoro-sleep-agent /lib/systemd/system/vantoro-sleep-agent.service /usr/share/man/man8/vantoro-sleep-agent.8.gz /usr/share/doc/vantoro-sleep-agent/examples/sleep-agent.conf /usr/share/doc/vantoro-sleep-agent/copyright /usr/share/doc/vantoro-sleep-agent/changelog.Debian.gz
TABLE

# The programs that register open libcurl at run time: the loader's needs list does not
# name it, so the package must.
for package in vantoro-sample vantoro-sleep-agent; do
  file=$(deb "$package")
  [ -n "$file" ] || continue
  depends=$(dpkg-deb -f "$file" Depends)
  grep -Eq '(^|, )libcurl4( |,|$)' <<<"$depends" || fail "$package does not depend on libcurl4: $depends"
done

# The substitute: exactly one library, in its private folder, nothing the loader searches.
if sub=$(deb vantoro-sample-substitute) && [ -n "$sub" ]; then
  libs=$(contents "$sub" | grep 'libVantoroDLL\.so$')
  [ "$(wc -l <<<"$libs")" = 1 ] || fail "substitute holds $(wc -l <<<"$libs") libraries"
  grep -Eq '^/usr/lib/([a-z0-9_-]+/)?vantoro-substitute/libVantoroDLL\.so$' <<<"$libs" ||
    fail "substitute library at $libs"
  for dir in /lib /usr/lib /usr/local/lib $(grep -hv '^#' /etc/ld.so.conf.d/*.conf 2>/dev/null); do
    [ "$(dirname "$libs")" = "$dir" ] && fail "substitute in the loader's folder $dir"
  done
  dpkg-deb -e "$sub" "$out/sub-control"
  [ -e "$out/sub-control/postinst" ] && fail "substitute runs ldconfig on install"
fi
# The wake proxy: the proxy controller library, once, in its own private folder; the man
# pages made from each program's help; the unit starts the program the package installs.
if proxy=$(deb vantoro-wakeproxy) && [ -n "$proxy" ]; then
  libs=$(contents "$proxy" | grep 'libVantoroDLL\.so$')
  [ "$(wc -l <<<"$libs")" = 1 ] || fail "wake proxy holds $(wc -l <<<"$libs") libraries"
  grep -Eq '^/usr/lib/([a-z0-9_-]+/)?vantoro-proxy/libVantoroDLL\.so$' <<<"$libs" ||
    fail "proxy library at $libs"
  for dir in /lib /usr/lib /usr/local/lib $(grep -hv '^#' /etc/ld.so.conf.d/*.conf 2>/dev/null); do
    [ "$(dirname "$libs")" = "$dir" ] && fail "proxy library in the loader's folder $dir"
  done
  dpkg-deb -x "$proxy" "$out/proxy"
  # The package's library is the proxy's, not the substitute: it exports the controller's
  # entry points and needs OpenSSL for its messages.
  nm -D --defined-only "$out/proxy$libs" | grep -q ' T ' || fail "proxy library exports nothing"
  objdump -p "$out/proxy$libs" | grep -q 'NEEDED.*libcrypto' ||
    fail "proxy library does not use OpenSSL (the substitute packaged instead?)"
  for page in vantoro-wakeproxy vantoro-wol-setup; do
    zcat "$out/proxy/usr/share/man/man8/$page.8.gz" | grep -q "^\.TH ${page^^} \"\?8" ||
      fail "$page.8 is no man page of section 8"
    zcat "$out/proxy/usr/share/man/man8/$page.8.gz" | grep -q -- 'help' ||
      fail "$page.8 lacks the program's options"
  done
  exec_start=$(sed -n 's/^ExecStart=//p' "$out/proxy/lib/systemd/system/vantoro-wakeproxy.service")
  [ -x "$out/proxy${exec_start%% *}" ] || fail "ExecStart=$exec_start is not an installed program"
fi

# No other package may carry a controller library.
for package in vantoro-sample vantoro-regserver; do
  file=$(deb "$package"); [ -n "$file" ] || continue
  contents "$file" | grep -q 'VantoroDLL' && fail "$package carries a controller library"
done

# The desktop entry starts the program the package installs.
if app=$(deb vantoro-sample) && [ -n "$app" ]; then
  dpkg-deb -x "$app" "$out/app"
  entry="$out/app/usr/share/applications/vantoro-sample.desktop"
  exec_line=$(sed -n 's/^Exec=//p' "$entry")
  [ -x "$out/app/usr/bin/${exec_line%% *}" ] || fail "Exec=$exec_line is not an installed program"
  icon=$(sed -n 's/^Icon=//p' "$entry")
  [ -e "$out/app/usr/share/icons/hicolor/48x48/apps/$icon.png" ] || fail "Icon=$icon has no image"
  for size in 16 32 48; do
    got=$(file -b "$out/app/usr/share/icons/hicolor/${size}x${size}/apps/vantoro-sample.png")
    grep -q "PNG image data, $size x $size" <<<"$got" || fail "icon $size: $got"
  done
  zcat "$out/app/usr/share/man/man1/VantoroSample.1.gz" | grep -q '^\.TH VANTOROSAMPLE 1' ||
    fail "VantoroSample.1 is no man page"
fi

# Every unit the packages carry passes systemd-analyze verify.
units=$(for f in "$out"/*.deb; do contents "$f"; done | grep -E '\.(service|socket|timer)$' || true)
if [ -n "$units" ]; then
  if command -v systemd-analyze >/dev/null; then
    for f in "$out"/*.deb; do dpkg-deb -x "$f" "$out/root"; done
    # The system's own units (targets, sockets) beside the packages', as on a real root.
    cp -an /lib/systemd/system/. "$out/root/lib/systemd/system/" 2>/dev/null
    for unit in $units; do
      if ! systemd-analyze verify --man=no --root="$out/root" \
           "$out/root$unit" >"$out/verify.log" 2>&1; then
        cat "$out/verify.log"; fail "systemd-analyze verify $unit"
      fi
    done
  else
    echo "note: systemd-analyze is missing; units not verified"
  fi
fi

# Lintian, with warnings counting. Not suppressed: everything but the one tag that only
# makes sense for an upload to Debian's archive (a first upload closing its bug report).
if ! lintian --fail-on error,warning --suppress-tags initial-upload-closes-no-bugs \
     "$out"/*.deb; then
  fail "lintian"
fi
echo "lintian: $(find "$out" -maxdepth 1 -name "*.deb" | wc -l) packages checked"

[ "$failures" = 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "packages: all checks passed"
