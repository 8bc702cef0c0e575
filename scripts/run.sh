#!/usr/bin/env bash
# Builds the library and zumeter, then shows the stored results of a meter: the one on a
# USB-serial adapter if a meter answers there, otherwise the built-in simulated meter.
# With arguments, runs zumeter with them instead (e.g. scripts/run.sh --simulate watch --count 5).
# Installs missing Debian packages first when run as root (prints the apt-get line otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
# Everything but zumeter's own output goes to stderr, so that 'scripts/run.sh --json find | jq' works.
scripts/deps.sh run >&2
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc 2>/dev/null || echo 2)" --target zumeter zumeter-sim >&2
zumeter=build/default/tools/zumeter
if [ $# -gt 0 ]; then
  exec "$zumeter" "$@"
fi
if compgen -G '/dev/ttyUSB*' >/dev/null || compgen -G '/dev/ttyACM*' >/dev/null; then
  if "$zumeter" find; then
    exec "$zumeter" memory
  fi
  echo "No meter answered on the serial adapters; showing the simulated meter instead." >&2
fi
"$zumeter" --simulate find
exec "$zumeter" --simulate memory
