#!/usr/bin/env bash
# zumeter log's resident memory over a long run: the simulator in a process apart with a noisy
# signal, a log into a rotating series of files, RSS read after 10^3 rows (a tenth of the run if
# shorter) and near the end; the simulator's too, as a fixture that serves for days.
# Usage: bench/zumeter_log_rss.sh [BUILD_DIR] [ROWS] [EVERY]
#   defaults build/default, 6000 rows, every 50ms (5 min) over the simulator's pseudo-terminal.
#   An EVERY below 50ms (down to 1ms, through ZUMETER_BENCH_SHORTEST_EVERY_MS) goes over the
#   simulator's raw TCP instead, where a row costs about a millisecond rather than the 38 ms of
#   three exchanges on a serial line: bench/zumeter_log_rss.sh build/default 1000000 1ms (about 20 min).
set -euo pipefail
build=${1:-build/default}
rows=${2:-6000}
every=${3:-50ms}
sim=$build/sim/zumeter-sim
zumeter=$build/tools/zumeter
dir=$(mktemp -d)
trap 'kill "$sim_pid" 2>/dev/null || true; rm -rf "$dir"' EXIT

every_ms=${every%ms}
fast=
if [[ $every == *ms && $every_ms =~ ^[0-9]+$ && $every_ms -lt 50 ]]; then fast=1; fi
"$sim" ${fast:+--listen 127.0.0.1:0} --signal mean=-12.3,noise=0.02,drift=0.05/h,seed=1 >"$dir/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 50); do [ -s "$dir/sim.out" ] && { [ -z "$fast" ] || grep -q '^listen:' "$dir/sim.out"; } && break; sleep 0.1; done
device=$(head -1 "$dir/sim.out")
[ -n "$fast" ] && device=$(awk '/^listen:/ {print $2}' "$dir/sim.out")

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
ZUMETER_BENCH_SHORTEST_EVERY_MS=${fast:+1} "$zumeter" --device "$device" --csv log --every "$every" \
  --samples "$rows" --max-pp 1 --output "$dir/rows.csv" --rotate 16kB --summary "$dir/summary.csv" &
log_pid=$!
# Rows written so far; a file of the series is counted once it is no longer the last one.
declare -A counted=()
closed=0
written() {
  local files last n=0 f
  mapfile -t files < <(ls -v "$dir"/rows.*.csv 2>/dev/null)
  [ ${#files[@]} -eq 0 ] && { echo 0; return; }
  last=${files[-1]}
  for f in "${files[@]}"; do
    [ "$f" = "$last" ] && break
    if [ -z "${counted[$f]:-}" ]; then
      counted[$f]=1
      closed=$((closed + $(grep -c '^[0-9]' "$f" || true)))
    fi
  done
  n=$(grep -c '^[0-9]' "$last" || true)
  echo $((closed + n))
}
early=
early_rows=$((rows / 10 < 1000 ? rows / 10 : 1000))
while kill -0 "$log_pid" 2>/dev/null; do
  written >"$dir/count"
  # written() runs in this shell for its cache, its answer read back from the file.
  done_rows=$(<"$dir/count")
  if [ -z "$early" ] && [ "$done_rows" -ge "$early_rows" ]; then
    early=$(rss "$log_pid")
    sim_early=$(rss "$sim_pid")
    early_at=$done_rows
  fi
  if [ "$done_rows" -ge $((rows - rows / 100 - 10)) ] && kill -0 "$log_pid" 2>/dev/null; then
    late=$(rss "$log_pid")
    sim_late=$(rss "$sim_pid")
    late_at=$done_rows
  fi
  sleep 0.2
done
wait "$log_pid"
echo "zumeter log --every $every: RSS ${early} kB after ${early_at} rows, ${late} kB after ${late_at} rows" \
  "($(((late - early) * 1024 / (late_at - early_at))) bytes a row), $(ls "$dir"/rows.*.csv | wc -l) files"
echo "zumeter-sim: RSS ${sim_early} kB after ${early_at} rows, ${sim_late} kB after ${late_at} rows" \
  "($(((sim_late - sim_early) * 1024 / (late_at - early_at))) bytes a row)"
