#!/usr/bin/env bash
# zumeter-serve.service as systemd reads it: `systemd-analyze verify` (every directive known, the
# program there) on the unit made to start the zumeter under test, and its hardening held to an
# exposure of at most 2.5 of 10 by `systemd-analyze security`. Exit 77 (skipped) without systemd.
# Usage: tests/systemd/check-unit.sh UNIT.in ZUMETER
set -euo pipefail
unit_in=$1 zumeter=$2
command -v systemd-analyze >/dev/null || { echo "systemd-analyze not installed: the unit is not checked"; exit 77; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/zumeter-unit.XXXXXX")
trap 'rm -rf "$dir"' EXIT
sed "s|@ZUMETER_BINARY@|$zumeter|" "$unit_in" > "$dir/zumeter-serve.service"
# The man page comes with the package (its own test), not with the build tree.
out=$(systemd-analyze verify --man=no "$dir/zumeter-serve.service" 2>&1) || { echo "$out"; exit 1; }
# verify only warns about some faults: any word from it is one.
[ -z "$out" ] || { echo "$out"; exit 1; }
systemd-analyze security --offline=yes --threshold=25 "$dir/zumeter-serve.service" >"$dir/security" 2>&1 \
  || { tail -n 40 "$dir/security"; exit 1; }
grep -F "Overall exposure level" "$dir/security"
# A unit that names a program that is not there is refused: the check is not one that always passes.
sed "s|@ZUMETER_BINARY@|$dir/no-such-zumeter|" "$unit_in" > "$dir/zumeter-serve.service"
if systemd-analyze verify --man=no "$dir/zumeter-serve.service" >/dev/null 2>&1; then
  echo "systemd-analyze verify took a unit whose program is missing"; exit 1
fi
echo "zumeter-serve.service: verified"
