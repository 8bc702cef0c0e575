#!/usr/bin/env bash
# zumeter log's resident memory over a long run: the simulator in a process apart with a noisy
# signal, a log at the shortest period into a rotating series of files, RSS read early and late.
# Usage: bench/zumeter_log_rss.sh [BUILD_DIR] [ROWS]   (default build/default, 6000 rows: 5 min)
set -euo pipefail
build=${1:-build/default}
rows=${2:-6000}
sim=$build/sim/zumeter-sim
zumeter=$build/tools/zumeter
dir=$(mktemp -d)
trap 'kill "$sim_pid" 2>/dev/null || true; rm -rf "$dir"' EXIT

"$sim" --signal mean=-12.3,noise=0.02,drift=0.05/h,seed=1 >"$dir/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 50); do [ -s "$dir/sim.out" ] && break; sleep 0.1; done
device=$(head -1 "$dir/sim.out")

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
"$zumeter" --device "$device" --csv log --every 50ms --samples "$rows" --max-pp 1 \
  --output "$dir/rows.csv" --rotate 16kB --summary "$dir/summary.csv" &
log_pid=$!
written() { cat "$dir"/rows.*.csv 2>/dev/null | grep -c '^[0-9]' || true; }
early=
early_rows=$((rows / 10))
while kill -0 "$log_pid" 2>/dev/null; do
  done_rows=$(written)
  if [ -z "$early" ] && [ "$done_rows" -ge "$early_rows" ]; then early=$(rss "$log_pid"); early_at=$done_rows; fi
  if [ "$done_rows" -ge $((rows - 10)) ] && kill -0 "$log_pid" 2>/dev/null; then late=$(rss "$log_pid"); late_at=$done_rows; fi
  sleep 0.2
done
wait "$log_pid"
echo "zumeter log --every 50ms: RSS ${early} kB after ${early_at} rows, ${late} kB after ${late_at} rows" \
  "($(( (late - early) * 1024 / (late_at - early_at) )) bytes a row), $(ls "$dir"/rows.*.csv | wc -l) files"
