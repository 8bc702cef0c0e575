#!/usr/bin/env bash
# The monitoring examples of docs/examples/ as Prometheus reads them: the alert rules checked and
# unit-tested by promtool, the scrape configuration's syntax, and every query of the Grafana
# dashboard parsed as PromQL. Exit 77 (skipped) without promtool (Debian prometheus).
# Usage: tests/monitoring/check.sh DOCS_EXAMPLES_DIR
set -euo pipefail
dir=$1
command -v promtool >/dev/null || { echo "promtool not installed: the monitoring examples are not checked"; exit 77; }
promtool check rules "$dir/zumeter-alerts.yml"
(cd "$dir" && promtool test rules zumeter-alerts.test.yml)
promtool check config --syntax-only "$dir/prometheus.yml"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zumeter-monitoring.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
python3 - "$dir/grafana-zumeter.json" "$tmp/dashboard-rules.yml" <<'PY'
import json, sys
dash = json.load(open(sys.argv[1]))
exprs = [t["expr"] for p in dash["panels"] for t in p["targets"]]
with open(sys.argv[2], "w") as out:
    out.write("groups:\n  - name: dashboard\n    rules:\n")
    for i, e in enumerate(exprs):
        e = e.replace("$instance", ".*").replace("$key", ".*")
        out.write(f"      - record: dashboard:panel{i}\n        expr: {json.dumps(e)}\n")
PY
promtool check rules "$tmp/dashboard-rules.yml"
