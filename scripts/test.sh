#!/usr/bin/env bash
# Checks the format, then builds and runs the whole test suite three ways: normal, AddressSanitizer + UBSan, ThreadSanitizer
# (the tsan run includes a short stress run), clang-tidy over the library, the Debian package
# (scripts/test-package.sh: made, installed into a throw-away root, run from there), then the Windows leg
# (scripts/test-windows.sh: the cross build, its tests under Wine and over a COM port), then a short
# run of each fuzz target.
# Installs missing Debian packages first when run as root (prints the apt-get line otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
scripts/format.sh --check
jobs=$(nproc 2>/dev/null || echo 2)
for preset in ${ZUDRVNET_PRESETS:-default asan tsan}; do
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
if [ -f build/default/compile_commands.json ]; then
  echo "=== clang-tidy ==="
  scripts/tidy.sh build/default
fi
if [[ " ${ZUDRVNET_PRESETS:-default asan tsan} " == *" default "* ]]; then
  scripts/test-package.sh
fi
if [ "${ZUDRVNET_SKIP_WINDOWS:-0}" != 1 ]; then
  scripts/test-windows.sh
fi
if [ "${ZUDRVNET_SKIP_FUZZ:-0}" != 1 ]; then
  echo "=== fuzz ==="
  scripts/fuzz.sh
fi
