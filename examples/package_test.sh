#!/bin/sh
# package_test.sh CMAKE PKG_CONFIG BUILD_DIR LIBDIR SIMULATOR CXX [CXXFLAGS...]
# Installs the build into a scratch prefix, checks what lands there, then builds the host example
# with nothing but pkg-config's flags and runs it against the simulator.
set -eu
cmake=$1 pkgconfig=$2 build=$3 libdir=$4 sim=$5 cxx=$6
shift 6
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT INT TERM
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "package: $*" >&2; exit 1; }
for f in "$libdir/pkgconfig/zudrvnet.pc" share/man/man1/zumeter.1.gz share/man/man1/zumeter-sim.1.gz \
         share/bash-completion/completions/zumeter share/bash-completion/completions/zumeter-sim; do
  [ -s "$prefix/$f" ] || fail "$f is not installed"
done
# Every header an installed header includes is installed too.
for h in $(find "$prefix/include" -type f); do
  for inc in $(sed -n 's/^#include "\(ZUDrvNet\/[^"]*\)".*/\1/p' "$h"); do
    [ -f "$prefix/include/$inc" ] ||
      fail "${h#"$prefix/include/"} includes $inc, which is not installed: add it to ZUDRVNET_PUBLIC_HEADERS in src/CMakeLists.txt"
  done
done
empty=$(find "$prefix" -type d -empty)
[ -z "$empty" ] || fail "empty folders installed: $empty"
# Every installed header is one the umbrella header reaches: no internal header is shipped.
deps=$("$cxx" -std=c++20 "$@" -M -I"$prefix/include" "$prefix/include/ZUDrvNet/ZUDrvNet.h")
for h in $(find "$prefix/include" -type f); do
  case "$deps" in *"$h"*) ;; *) fail "${h#"$prefix/"} is installed but ZUDrvNet.h does not reach it: take it out of ZUDRVNET_PUBLIC_HEADERS" ;; esac
done

export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
# shellcheck disable=SC2046  # pkg-config's flags are words
"$cxx" -std=c++20 "$@" -o "$prefix/identity" "$here/identity.cpp" $("$pkgconfig" --cflags --libs zudrvnet)
"$here/with_sim.sh" "$sim" "$prefix/identity" >/dev/null
