#!/bin/sh
# with_sim.sh SIMULATOR PROGRAM [ARGS...]: runs PROGRAM with the simulator's device path as its last argument.
set -eu
sim=$1
shift
out=$(mktemp)
"$sim" >"$out" &
pid=$!
trap 'kill $pid 2>/dev/null; rm -f "$out"' EXIT INT TERM
i=0
while [ ! -s "$out" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
"$@" "$(head -n 1 "$out")"
