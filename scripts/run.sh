#!/usr/bin/env bash
# Builds the library and its tools, then shows what they do: against a meter if one is attached
# (pass zumeter arguments), otherwise against the built-in simulated meter.
# Installs missing Debian packages first when run as root (prints the apt-get line otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh run
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc 2>/dev/null || echo 2)" --target zumeter-sim zudrvnet_identity
sim_out=$(mktemp)
build/default/sim/zumeter-sim >"$sim_out" &
sim_pid=$!
trap 'kill $sim_pid 2>/dev/null; rm -f "$sim_out"' EXIT
for _ in $(seq 50); do [ -s "$sim_out" ] && break; sleep 0.1; done
build/default/examples/zudrvnet_identity "$(head -n1 "$sim_out")"
