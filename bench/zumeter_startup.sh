#!/bin/sh
# zumeter's start-up against /bin/true, with hyperfine (Debian's hyperfine): `--version` (the
# loader, the static initialisers, the command line) and `--simulate find` (the built-in simulator
# on a pseudo-terminal, the search and the stop). Exit status 0 when both medians are under their
# targets: --version under 2 ms, --simulate find under 30 ms.
#
#   bench/zumeter_startup.sh [BUILD_DIR]     (default build/default)
set -eu
build=${1:-build/default}
zumeter=$build/tools/zumeter
out=$(mktemp)
trap 'rm -f "$out"' EXIT
hyperfine -N --warmup 5 --runs 50 --export-json "$out" /bin/true "$zumeter --version" "$zumeter --simulate find"
python3 - "$out" <<'PY'
import json, sys
targets = {"--version": 2.0, "--simulate find": 30.0}
ok = True
for r in json.load(open(sys.argv[1]))["results"]:
    median = r["median"] * 1000
    limit = next((v for k, v in targets.items() if r["command"].endswith(k)), None)
    met = limit is None or median < limit
    ok = ok and met
    print(f"{r['command']}: median {median:.2f} ms" + ("" if limit is None else f" (target under {limit:g} ms: {'ok' if met else 'MISSED'})"))
sys.exit(0 if ok else 1)
PY
