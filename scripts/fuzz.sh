#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour sanitizers) and runs
# each one: fuzz_reply_path, fuzz_stored_results, fuzz_autotest, fuzz_telnet, fuzz_scpi.
#
#   scripts/fuzz.sh             CI form: 20000 runs per target, at most 60 s each
#   scripts/fuzz.sh --long      10^7 runs per target, on every core (hours)
#   scripts/fuzz.sh --runs N    N runs per target
#
# The build goes to build/fuzz (or $ZUDRVNET_FUZZ_BUILD), the growing corpus to <build>/corpus/<target>;
# the committed seeds in fuzz/corpus/<target> are read, never written. A finding (crash, leak,
# sanitizer report, a call over its wait budget, an exception other than the documented one)
# stops the run with the input saved as <build>/findings/<target>-crash-*; copy it to
# fuzz/regressions/<target>/ once fixed, and tests/fuzz_regressions.cpp replays it from then on.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZUDRVNET_FUZZ_BUILD:-$root/build/fuzz}
runs=20000
cap=60
fork=0
case "${1:-}" in
  "") ;;
  --long) runs=10000000; cap=0; fork=$(nproc) ;;
  --runs) runs=${2:?--runs needs a number} ;;
  *) sed -n '2,15p' "$0" >&2; exit 2 ;;
esac

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
  -DZUDRVNET_BUILD_FUZZ=ON -DZUDRVNET_BUILD_TESTS=OFF -DZUDRVNET_BUILD_TOOLS=OFF -DZUDRVNET_BUILD_BENCH=OFF \
  -DZUDRVNET_BUILD_EXAMPLES=OFF -DZUDRVNET_WERROR=ON >/dev/null
cmake --build "$build" --target fuzz_reply_path fuzz_stored_results fuzz_autotest fuzz_telnet fuzz_scpi

mkdir -p "$build/findings"
for target in reply_path stored_results autotest telnet scpi; do
  corpus=$build/corpus/$target
  mkdir -p "$corpus"
  args=(-runs="$runs" -max_total_time="$cap" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1
        -artifact_prefix="$build/findings/$target-")
  [ "$fork" -gt 0 ] && args+=(-fork="$fork")
  log=$build/fuzz_$target.log
  echo "== fuzz_$target ${args[*]} (log: $log)"
  status=0
  "$build/fuzz/fuzz_$target" "${args[@]}" "$corpus" "$root/fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  grep -E 'DONE|INFO: fuzzed for|stat::number_of_executed_units|stat::average_exec_per_sec|FINDING|SUMMARY|Test unit written' "$log" || true
  if [ "$status" -ne 0 ]; then
    echo "fuzz_$target: finding (exit $status), input saved under $build/findings/; see $log" >&2
    exit 1
  fi
done
