#!/usr/bin/env bash
# The Debian packages: CPack makes libzudrvnet-dev, zumeter and python3-zudrvnet (VERSION_ARCH.deb,
# in build/default/package) from the default build; lintian checks them; dpkg installs them into a
# throw-away root (a dpkg database of its own, no root needed); the installed zumeter runs from
# there, and a host program is built against the installed library once with pkg-config and once
# with CMake, using nothing outside the -dev package's Depends (and the compiler's own packages).
# Usage: scripts/test-package.sh (after the default preset is built, as scripts/test.sh does).
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(sed -n 's/^project(ZUDrvNet VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
fail() { echo "test-package: $*" >&2; exit 1; }
for tool in cpack dpkg dpkg-deb lintian; do command -v "$tool" >/dev/null || { echo "test-package: skipped, no $tool here"; exit 0; }; done

echo "=== package: .deb ==="
cmake --build --preset default -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
rm -f build/default/package/*.deb
out=$(cd build/default && cpack -G DEB 2>&1) || { echo "$out" >&2; fail "cpack -G DEB failed"; }
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
debs=()
for p in libzudrvnet-dev zumeter python3-zudrvnet; do
  deb=build/default/package/${p}_${version}_$arch.deb
  [ -f "$deb" ] || fail "cpack made no $deb"
  debs+=("$deb")
  info=$(dpkg-deb -f "$deb" Package Version Maintainer)
  grep -qx "Package: $p" <<<"$info" && grep -qx "Version: $version" <<<"$info" || fail "$deb: $info"
done
# What each package needs: the libraries the programs and the module link, from dpkg-shlibdeps;
# the header-only and static dependencies of the library; the Python the module was built for.
dev_depends=$(dpkg-deb -f "${debs[0]}" Depends)
for need in libexpected-dev libhidapi-dev; do
  grep -q "\b$need\b" <<<"$dev_depends" || fail "libzudrvnet-dev does not depend on $need: $dev_depends"
done
for lib in libc6 libstdc++6 libudev1 libcairo2 libhidapi-hidraw0; do
  grep -q "\b$lib\b" <<<"$(dpkg-deb -f "${debs[1]}" Depends)" || fail "zumeter does not depend on $lib"
done
py=$(python3 -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')
grep -q "python3 (>= $py), python3 (<< " <<<"$(dpkg-deb -f "${debs[2]}" Depends)" ||
  fail "python3-zudrvnet does not depend on Python $py: $(dpkg-deb -f "${debs[2]}" Depends)"

# No error and no warning; an info tag only where an override in the package gives its reason.
lint=$(lintian --fail-on error,warning,info -I "${debs[@]}" 2>&1) || { echo "$lint" >&2; fail "lintian finds fault with the packages"; }
echo "lintian ${debs[*]##*/}: no error, warning or unexplained info tag"

root=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$root"' EXIT
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
touch "$root/var/lib/dpkg/status"
# The dependencies are the host's, not in this empty database.
dpkg --root="$root" --force-not-root --force-depends --force-script-chrootless --log=/dev/null -i "${debs[@]}" \
  >"$root/dpkg.out" 2>&1 || { cat "$root/dpkg.out" >&2; fail "dpkg -i failed"; }
for p in libzudrvnet-dev zumeter python3-zudrvnet; do
  dpkg --root="$root" -s "$p" | grep -qx "Status: install ok installed" || fail "dpkg did not install $p"
done
lib=usr/lib/$multiarch
for f in usr/bin/zumeter usr/bin/zumeter-sim $lib/libZUDrvNet.a usr/include/ZUDrvNet/ZUDrvNet.h \
  $lib/cmake/ZUDrvNet/ZUDrvNetConfig.cmake $lib/pkgconfig/zudrvnet.pc usr/share/man/man1/zumeter.1.gz \
  usr/share/man/man1/zumeter-sim.1.gz usr/share/bash-completion/completions/zumeter usr/share/zudrvnet/udev/70-zumeter.rules \
  $lib/zudrvnet/modules/zumeter-plot-png.so $lib/zudrvnet/modules/zumeter-mqtt.so usr/share/doc/zudrvnet/README.md \
  usr/share/doc/libzudrvnet-dev/copyright usr/share/doc/zumeter/changelog.gz usr/share/doc/python3-zudrvnet/copyright; do
  [ -e "$root/$f" ] || fail "the packages lack /$f"
done
# The copyright names what is compiled into the programs, the library and the module.
for part in uPlot CLI11 nlohmann/json toml++ Asio Boost.Beast tl::expected libstdc++ pybind11; do
  grep -q "^Comment: $part," "$root/usr/share/doc/zumeter/copyright" || fail "the copyright has no notice of $part"
done
ls "$root"/usr/lib/python3/dist-packages/zudrvnet/_zudrvnet.cpython-*.so >/dev/null 2>&1 || fail "python3-zudrvnet lacks the module"
"$root/usr/bin/zumeter" --version | grep -qx "zumeter (ZUDrvNet) $version" || fail "the installed zumeter --version: $("$root/usr/bin/zumeter" --version)"
"$root/usr/bin/zumeter" --simulate find >/dev/null || fail "the installed zumeter --simulate find failed"
PYTHONPATH=$root/usr/lib/python3/dist-packages python3 -c 'import zudrvnet' || fail "the installed module does not import"

# The packages a host build may use: the -dev package's Depends, theirs in turn, and the compiler's.
declare -A allowed=()
allow() {
  local p
  for p in "$@"; do
    p=${p%%:*}
    [ -n "$p" ] && [ -z "${allowed[$p]:-}" ] || continue
    allowed[$p]=1
    # shellcheck disable=SC2046  # one word a package
    allow $(dpkg-query -W -f='${Depends}, ${Pre-Depends}\n' "$p" 2>/dev/null | tr ',|' '\n\n' | sed 's/(.*)//; s/ //g')
  done
}
# shellcheck disable=SC2046
allow $(tr ',|' '\n\n' <<<"$dev_depends" | sed 's/(.*)//; s/ //g') build-essential g++ cmake ninja-build
# Each file the compiler and linker read outside the installed tree belongs to an allowed package.
check_used() {
  local what=$1 list=$2 f p
  for f in $(sort -u "$list"); do
    f=$(realpath -m "$f")
    [ "${f#"$root"}" = "$f" ] || continue
    # The path as the package has it: Debian 12 merges /lib into /usr/lib by a link.
    p=$(dpkg -S "$f" 2>/dev/null || dpkg -S "${f#/usr}" 2>/dev/null || true)
    p=$(head -n 1 <<<"$p" | cut -d: -f1)
    [ -n "$p" ] || continue  # made by the build itself, in no package
    [ -n "${allowed[$p]:-}" ] || fail "$what used $f, of $p, which libzudrvnet-dev does not depend on"
  done
}
consumer=$root/consumer
mkdir -p "$consumer"
cp examples/identity.cpp "$consumer/"
# pkg-config: the flags alone, headers and libraries traced.
export PKG_CONFIG_PATH=$root/$lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=
flags=$(pkg-config --cflags --libs --static zudrvnet) || fail "pkg-config --cflags --libs zudrvnet failed"
# shellcheck disable=SC2086  # pkg-config's flags are words
g++ -std=c++20 -H -o "$consumer/identity-pc" "$consumer/identity.cpp" $flags -Wl,--trace \
  >"$consumer/pc-linked.txt" 2>"$consumer/pc-headers.txt" || { cat "$consumer/pc-headers.txt" >&2; fail "the pkg-config consumer did not build"; }
sed -n 's/^\.* \(\/.*\)/\1/p' "$consumer/pc-headers.txt" >"$consumer/pc-used.txt"
grep -o '/[^ )]*\.\(a\|so[.0-9]*\|o\)' "$consumer/pc-linked.txt" >>"$consumer/pc-used.txt" || true
grep -q "^$root/usr/include/ZUDrvNet/" <<<"$(xargs realpath -m <"$consumer/pc-used.txt")" || fail "the pkg-config consumer did not use the installed headers"
check_used "the pkg-config consumer" "$consumer/pc-used.txt"
examples/with_sim.sh build/default/sim/zumeter-sim "$consumer/identity-pc" >/dev/null || fail "the pkg-config consumer did not run"
# CMake: find_package(ZUDrvNet) from the installed tree only.
cat >"$consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.21)
project(consumer LANGUAGES CXX)
find_package(ZUDrvNet 0.1 REQUIRED)
add_executable(identity identity.cpp)
target_link_libraries(identity PRIVATE ZUDrvNet::ZUDrvNet)
CMAKE
cmake -S "$consumer" -B "$consumer/build" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_CXX_FLAGS=-H \
  -DCMAKE_EXE_LINKER_FLAGS=-Wl,--trace >"$consumer/cmake.txt" 2>&1 || { cat "$consumer/cmake.txt" >&2; fail "the CMake consumer did not configure"; }
cmake --build "$consumer/build" -v >"$consumer/cmake-build.txt" 2>&1 || { cat "$consumer/cmake-build.txt" >&2; fail "the CMake consumer did not build"; }
grep -q "ZUDrvNet_DIR:PATH=$root/$lib/cmake/ZUDrvNet" "$consumer/build/CMakeCache.txt" || fail "the CMake consumer found another ZUDrvNet"
{
  sed -n 's/^\.* \(\/.*\)/\1/p' "$consumer/cmake-build.txt"
  grep -o '/[^ )]*\.\(a\|so[.0-9]*\|o\)' "$consumer/cmake-build.txt" || true
} >"$consumer/cmake-used.txt"
check_used "the CMake consumer" "$consumer/cmake-used.txt"
examples/with_sim.sh build/default/sim/zumeter-sim "$consumer/build/identity" >/dev/null || fail "the CMake consumer did not run"
echo "installed into a throw-away root: zumeter --version and --simulate find, import zudrvnet," \
  "a pkg-config and a CMake consumer built on the -dev package's Depends and run: ok"
echo "$(for d in "${debs[@]}"; do printf '%s (%s kB) ' "${d##*/}" "$(du -k "$d" | cut -f1)"; done)"
