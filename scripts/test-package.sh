#!/usr/bin/env bash
# The Debian package: CPack makes build/default/package/zudrvnet_VERSION_ARCH.deb from the default
# build, dpkg installs it into a throw-away root (a dpkg database of its own, no root needed), and
# the installed zumeter runs from there. Checks the package's metadata and contents on the way.
# Usage: scripts/test-package.sh (after the default preset is built, as scripts/test.sh does).
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(sed -n 's/^project(ZUDrvNet VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
fail() { echo "test-package: $*" >&2; exit 1; }
for tool in cpack dpkg dpkg-deb; do command -v "$tool" >/dev/null || { echo "test-package: skipped, no $tool here"; exit 0; }; done

echo "=== package: .deb ==="
cmake --build --preset default -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
out=$(cd build/default && cpack -G DEB 2>&1) || { echo "$out" >&2; fail "cpack -G DEB failed"; }
deb=build/default/package/zudrvnet_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "cpack made no $deb"

# Name and version as the Windows ZIP has them; dependencies from dpkg-shlibdeps.
info=$(dpkg-deb -f "$deb" Package Version Depends)
grep -qx "Package: zudrvnet" <<<"$info" || fail "package name: $info"
grep -qx "Version: $version" <<<"$info" || fail "version: $info"
for lib in libc6 libstdc++6 libudev1 libcairo2 libhidapi-hidraw0; do
  grep -q "^Depends:.*\b$lib\b" <<<"$info" || fail "Depends lacks $lib: $info"
done

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
touch "$root/var/lib/dpkg/status"
# The dependencies are the host's, not in this empty database.
dpkg --root="$root" --force-not-root --force-depends --force-script-chrootless --log=/dev/null -i "$deb" \
  >"$root/dpkg.out" 2>&1 || { cat "$root/dpkg.out" >&2; fail "dpkg -i $deb failed"; }
dpkg --root="$root" -s zudrvnet | grep -qx "Status: install ok installed" || fail "dpkg did not install $deb"
for f in usr/bin/zumeter usr/bin/zumeter-sim usr/lib/libZUDrvNet.a usr/include/ZUDrvNet/ZUDrvNet.h \
  usr/lib/cmake/ZUDrvNet/ZUDrvNetConfig.cmake usr/lib/pkgconfig/zudrvnet.pc usr/share/man/man1/zumeter.1 \
  usr/share/man/man1/zumeter-sim.1 usr/share/bash-completion/completions/zumeter usr/share/zudrvnet/udev/70-zumeter.rules; do
  [ -e "$root/$f" ] || fail "$deb lacks /$f"
done
# The pkg-config file finds the headers where the package put them.
if command -v pkg-config >/dev/null; then
  include=$(PKG_CONFIG_PATH=$root/usr/lib/pkgconfig pkg-config --cflags-only-I zudrvnet | sed 's/^-I\([^ ]*\).*/\1/')
  [ -f "$include/ZUDrvNet/ZUDrvNet.h" ] || fail "zudrvnet.pc leads to $include, not to the headers"
fi
"$root/usr/bin/zumeter" --version | grep -qx "zumeter (ZUDrvNet) $version" || fail "the installed zumeter --version: $("$root/usr/bin/zumeter" --version)"
"$root/usr/bin/zumeter" --simulate find >/dev/null || fail "the installed zumeter --simulate find failed"
echo "$deb ($(du -k "$deb" | cut -f1) kB): installed into a throw-away root, zumeter --version and --simulate find from it: ok"
