#!/usr/bin/env bash
# Installs the Debian packages the build needs, or, when not root, prints the line that does.
# Usage: scripts/deps.sh [run|test]
set -euo pipefail
need=(cmake ninja-build g++ pkg-config libasio-dev libhidapi-dev libudev-dev
      libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev libcairo2-dev)
if [ "${1:-run}" = test ]; then
  need+=(clang libclang-rt-14-dev python3-serial)
fi
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "Missing Debian packages. Install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
