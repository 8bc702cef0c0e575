#!/usr/bin/env bash
# zumeter's resident memory over a long watch: the simulator in a process apart (its own record of
# frames stays out of the figure), a watch at the shortest interval, RSS read early and late.
# Usage: bench/zumeter_watch_rss.sh [BUILD_DIR] [ROWS]   (default build/default, 6000 rows: 5 min)
set -euo pipefail
build=${1:-build/default}
rows=${2:-6000}
sim=$build/sim/zumeter-sim
zumeter=$build/tools/zumeter
dir=$(mktemp -d)
trap 'kill "$sim_pid" 2>/dev/null || true; rm -rf "$dir"' EXIT

"$sim" >"$dir/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 50); do [ -s "$dir/sim.out" ] && break; sleep 0.1; done
device=$(head -1 "$dir/sim.out")

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
"$zumeter" --device "$device" --csv watch -i 50 -n "$rows" >"$dir/rows.csv" &
watch_pid=$!
early=
early_rows=$((rows / 10))
while kill -0 "$watch_pid" 2>/dev/null; do
  done_rows=$(($(wc -l <"$dir/rows.csv") - 1))
  if [ -z "$early" ] && [ "$done_rows" -ge "$early_rows" ]; then early=$(rss "$watch_pid"); early_at=$done_rows; fi
  if [ "$done_rows" -ge $((rows - 10)) ]; then late=$(rss "$watch_pid"); late_at=$done_rows; fi
  sleep 0.2
done
wait "$watch_pid"
echo "zumeter watch -i 50: RSS ${early} kB after ${early_at} rows, ${late} kB after ${late_at} rows" \
  "($(( (late - early) * 1024 / (late_at - early_at) )) bytes a row)"
