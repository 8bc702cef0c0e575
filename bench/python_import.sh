#!/bin/sh
# How long `import zudrvnet` takes, against a bare interpreter: hyperfine for the whole start, and
# python3 -X importtime (least of 10 runs per module) for where it goes. The target: under 25 ms.
#
#   bench/python_import.sh [BUILD_DIR]
#
# The package is byte-compiled first, as an installed one is (this machine's PYTHONDONTWRITEBYTECODE
# would otherwise make every run compile it anew).
set -eu
build=$(cd "${1:-build/default}" && pwd)
python=${PYTHON:-/usr/bin/python3}
PYTHONPATH="$build/python"
export PYTHONPATH
"$python" -m compileall -q "$build/python/zudrvnet"
hyperfine -N --warmup 5 --runs 40 "$python -c 'import zudrvnet'" "$python -c pass"
echo "python3 -X importtime, least of 10 runs (self us, cumulative us, module), the ten largest:"
for _ in 1 2 3 4 5 6 7 8 9 10; do "$python" -X importtime -c 'import zudrvnet' 2>&1; done |
  awk -F'|' '/import time:/ && $1 !~ /self/ {
      gsub(/import time: */, "", $1); name = $3; gsub(/^ +/, "", name)
      if (!(name in s) || $1 + 0 < s[name]) s[name] = $1 + 0
      if (!(name in c) || $2 + 0 < c[name]) c[name] = $2 + 0
    } END { for (n in s) printf "%8d %8d  %s\n", s[n], c[n], n }' | sort -n -k2 | tail -10
