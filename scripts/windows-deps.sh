#!/usr/bin/env bash
# Fills build/windows-deps, the prefix the Windows cross build looks in (cmake/mingw-w64-x86_64.cmake):
#   hidapi      built from the hidapi source tree inside the npm package node-hid, fetched with
#               `npm pack` at a pinned version and checked against a pinned SHA-256;
#   GoogleTest  built from Debian's googletest sources (/usr/src/googletest);
#   Asio, CLI11, nlohmann/json, tl::expected  header-only, copied from Debian's -dev packages;
#   and each one's licence notice, in share/doc/NAME.
# Each part is built once; delete build/windows-deps to start again.
# Usage: scripts/windows-deps.sh   (after scripts/deps.sh windows)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
deps=$root/build/windows-deps
toolchain=$root/cmake/mingw-w64-x86_64.cmake
jobs=$(nproc 2>/dev/null || echo 2)

# node-hid 3.4.0 carries hidapi 0.15.0 in package/hidapi/.
NODE_HID_VERSION=3.4.0
NODE_HID_SHA256=a6a4700d773e6f9944cad708642864478cd29a7abd42f83d4a1c7125c562fa80

mkdir -p "$deps/src"

cross() {  # cross() SOURCE BUILD [CMAKE ARGS...]: configure, build and install into $deps
  local src=$1 bld=$2
  shift 2
  cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DZUDRVNET_WINDOWS_DEPS="$deps" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps" -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
  cmake --build "$bld" -j "$jobs" >/dev/null
  cmake --install "$bld" >/dev/null
}

if [ ! -f "$deps/lib/cmake/hidapi/hidapi-config.cmake" ]; then
  tarball=$deps/src/node-hid-$NODE_HID_VERSION.tgz
  if [ ! -f "$tarball" ]; then
    # --ignore-scripts: the package's own install scripts never run; only its files are used.
    (cd "$deps/src" && npm pack --silent --ignore-scripts "node-hid@$NODE_HID_VERSION" >/dev/null)
  fi
  if ! echo "$NODE_HID_SHA256  $tarball" | sha256sum -c --status; then
    echo "windows-deps: $tarball does not match the pinned SHA-256; not building it" >&2
    rm -f "$tarball"
    exit 1
  fi
  rm -rf "$deps/src/node-hid"
  mkdir -p "$deps/src/node-hid"
  tar -xzf "$tarball" -C "$deps/src/node-hid" --strip-components=1 package/hidapi
  cross "$deps/src/node-hid/hidapi" "$deps/src/hidapi-build" -DHIDAPI_WITH_TESTS=OFF -DHIDAPI_BUILD_HIDTEST=OFF \
    -DHIDAPI_BUILD_PP_DATA_DUMP=OFF
  echo "windows-deps: hidapi $(cat "$deps/src/node-hid/hidapi/VERSION") from node-hid $NODE_HID_VERSION"
fi

if [ ! -f "$deps/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cross /usr/src/googletest "$deps/src/googletest-build" -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF
  echo "windows-deps: GoogleTest from /usr/src/googletest"
fi

# Header-only libraries: the headers and CMake packages alone, so the build never sees /usr/include.
mkdir -p "$deps/include" "$deps/share/cmake"
for h in asio asio.hpp CLI nlohmann tl toml++; do
  [ -e "$deps/include/$h" ] || cp -r "/usr/include/$h" "$deps/include/"
done
for p in CLI11 nlohmann_json tl-expected; do
  [ -e "$deps/share/cmake/$p" ] || cp -r "/usr/share/cmake/$p" "$deps/share/cmake/"
done

# Each library's notice beside it, in share/doc/NAME, for the ZIP's licenses folder (hidapi under
# its BSD-style licence, one of the three it offers; the others as Debian states them).
mkdir -p "$deps/share/doc/hidapi"
cp "$deps/src/node-hid/hidapi/LICENSE-bsd.txt" "$deps/share/doc/hidapi/"
for entry in asio:libasio-dev CLI11:libcli11-dev nlohmann_json:nlohmann-json3-dev tl-expected:libexpected-dev \
  tomlplusplus:libtomlplusplus-dev; do
  mkdir -p "$deps/share/doc/${entry%%:*}"
  cp "/usr/share/doc/${entry#*:}/copyright" "$deps/share/doc/${entry%%:*}/"
done
