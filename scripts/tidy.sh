#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over the library's sources with the compile commands of a build;
# fails on any finding. Usage: scripts/tidy.sh [BUILD_DIR]   (default build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
[ -f "$build/compile_commands.json" ] || { echo "tidy: no $build/compile_commands.json; build that preset first" >&2; exit 1; }
find src/ZUDrvNet -name '*.cpp' -not -path '*/windows/*' -print0 |
  xargs -0 -P "$(nproc 2>/dev/null || echo 2)" -n 1 clang-tidy -p "$build" --quiet 2>&1 |
  sed '/^[0-9]* warnings\? generated\.$/d'
echo "tidy: clean"
