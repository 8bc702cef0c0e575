#!/usr/bin/env bash
# Puts uPlot, the chart of zumeter serve's page, into a cache folder: the npm package uplot, fetched
# with `npm pack` (or, without Node.js, by curl from the same registry) at a pinned version and
# checked against a pinned SHA-256 (the registry's sha512 integrity of the same tarball is noted
# beside it). The tarball is kept, so a later run needs no
# network; each run checks it again before its files are used.
# Leaves in DIR: uplot.min.js (the IIFE build), uplot.min.css, uplot-LICENSE (MIT).
# Usage: scripts/uplot.sh [DIR]   (default build/web-deps; CMake's configure step runs it)
set -euo pipefail
UPLOT_VERSION=1.6.32
UPLOT_SHA256=4b8a8191e425658e3ea8c8c1314b0fc679c861ee3a1af2b20c7b16ba50b5133d
# sha512-KIMVnG68zvu5XXUbC4LQEPnhwOxBuLyW1AHtpm6IKTXImkbLgkMy+jabjLgSLMasNuGGzQm/ep3tOkyTxpiQIw==

dir=${1:-$(dirname "$0")/../build/web-deps}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
tarball=$dir/uplot-$UPLOT_VERSION.tgz

if [ ! -f "$tarball" ]; then
  fetch=$(mktemp -d "$dir/fetch.XXXXXX")
  if command -v npm >/dev/null 2>&1; then
    # --ignore-scripts: the package's own install scripts never run; only its files are used.
    (cd "$fetch" && npm pack --silent --ignore-scripts "uplot@$UPLOT_VERSION" >/dev/null) || true
  elif command -v curl >/dev/null 2>&1; then
    # The same tarball from the registry, for a machine without Node.js; checked alike below.
    curl -fsSL --retry 2 -o "$fetch/uplot-$UPLOT_VERSION.tgz" \
      "https://registry.npmjs.org/uplot/-/uplot-$UPLOT_VERSION.tgz" || true
  else
    rm -rf "$fetch"
    echo "uplot: $tarball is not cached and neither npm nor curl is there; scripts/deps.sh installs curl" >&2
    exit 1
  fi
  if [ ! -f "$fetch/uplot-$UPLOT_VERSION.tgz" ]; then
    rm -rf "$fetch"
    echo "uplot: fetching uplot@$UPLOT_VERSION failed (no network?); put uplot-$UPLOT_VERSION.tgz into $dir" >&2
    exit 1
  fi
  mv "$fetch/uplot-$UPLOT_VERSION.tgz" "$tarball"
  rm -rf "$fetch"
fi
if ! echo "$UPLOT_SHA256  $tarball" | sha256sum -c --status; then
  echo "uplot: $tarball does not match the pinned SHA-256; removed, not used" >&2
  rm -f "$tarball"
  exit 1
fi

# Unpacked aside and copied only where a file differs, so that a run with nothing new leaves the
# files (and the build that embeds them) untouched, and two runs at once never see half a file.
work=$(mktemp -d "$dir/unpack.XXXXXX")
trap 'rm -rf "$work"' EXIT
tar -xzf "$tarball" -C "$work" package/dist/uPlot.iife.min.js package/dist/uPlot.min.css package/LICENSE
for pair in dist/uPlot.iife.min.js:uplot.min.js dist/uPlot.min.css:uplot.min.css LICENSE:uplot-LICENSE; do
  from=$work/package/${pair%%:*} to=$dir/${pair##*:}
  if ! cmp -s "$from" "$to"; then
    cp "$from" "$work/next" && mv "$work/next" "$to"
  fi
done
echo "$UPLOT_VERSION" >"$work/version"
cmp -s "$work/version" "$dir/uplot-version" || mv "$work/version" "$dir/uplot-version"
