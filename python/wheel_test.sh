#!/bin/sh
# wheel_test.sh PYTHON SOURCE_DIR BUILD_DIR
# Builds the wheel as a user hands the package on (pip wheel --no-build-isolation, offline), with
# the module of BUILD_DIR, installs it into a fresh venv and runs the CSV example from there.
set -eu
py=$1 src=$2 build=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
fail() { echo "wheel: $*" >&2; exit 1; }

# The package's own files only: pip builds in the tree it is given and leaves its build files there.
mkdir -p "$tmp/src/python"
cp "$src/setup.py" "$src/pyproject.toml" "$src/README.md" "$src/LICENSE" "$tmp/src/"
cp -R "$src/python/zudrvnet" "$tmp/src/python/"
ZUDRVNET_CMAKE_BUILD_DIR=$build "$py" -m pip wheel -q --no-build-isolation --no-deps --no-index -w "$tmp/dist" "$tmp/src"
set -- "$tmp"/dist/zudrvnet-*.whl
[ -f "$1" ] || fail "no wheel was built"
"$py" - "$1" <<'PY' || fail "the wheel lacks part of the package"
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
need = ["zudrvnet/__init__.py", "zudrvnet/errors.py", "zudrvnet/records.py", "zudrvnet/py.typed", "zudrvnet/_zudrvnet.pyi"]
missing = [n for n in need if n not in names] + ([] if any(n.startswith("zudrvnet/_zudrvnet.") and n.endswith(".so") for n in names) else ["the module"])
# The licence goes along, named in the metadata and as the file itself.
metadata = [n for n in names if n.endswith(".dist-info/METADATA")]
if not any(n.endswith(".dist-info/LICENSE") for n in names): missing.append("LICENSE")
if not metadata or "License: MIT" not in zipfile.ZipFile(sys.argv[1]).read(metadata[0]).decode(): missing.append("License: MIT")
sys.exit(", ".join(missing) or None)
PY

# Without pip of its own the venv is made in a moment; the host's pip installs into it.
"$py" -m venv --without-pip "$tmp/venv"
"$py" -m pip --python "$tmp/venv/bin/python" install -q --no-index --no-deps "$1"
cd "$tmp"
unset PYTHONPATH
"$tmp/venv/bin/python" "$src/examples/watch_to_csv.py" --count 2 --interval 0.05 watch.csv
[ "$(wc -l <watch.csv)" -eq 3 ] || fail "the example wrote $(wc -l <watch.csv) lines, not a header and 2 rows"
"$tmp/venv/bin/python" -c 'import zudrvnet, sys; sys.exit(0 if zudrvnet.__file__.startswith(sys.prefix) else "zudrvnet came from " + zudrvnet.__file__)'
