#!/usr/bin/env bash
# Installs the Debian packages the build needs, or, when not root, prints the line that does.
# Usage: scripts/deps.sh [run|test|windows]
set -euo pipefail
need=(cmake ninja-build g++ pkg-config libasio-dev libhidapi-dev libudev-dev
      libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev libcairo2-dev help2man
      libexpected-dev pybind11-dev python3-dev)
# zumeter's --mqtt publisher (built where it is found).
need+=(libmosquitto-dev)
# The tool's configuration file (TOML).
need+=(libtomlplusplus-dev)
# zumeter serve's HTTP server: Boost.Beast and Boost.Asio, header-only.
need+=(libboost-dev)
# uPlot, the chart of zumeter serve's page, comes once from the npm registry (scripts/uplot.sh):
# by npm where Node.js is there, else by curl.
command -v npm >/dev/null 2>&1 || command -v curl >/dev/null 2>&1 || need+=(curl ca-certificates)
if [ "${1:-run}" = test ]; then
  need+=(clang libclang-rt-14-dev clang-tidy clang-format python3-serial python3-pytest ser2net)
  # The Python package's stubs are checked with mypy; its wheel is built and installed into a venv.
  need+=(python3-mypy python3-pip python3-setuptools python3-wheel python3-venv)
  # The broker, its clients and a test certificate for zumeter's --mqtt (tests/tool_mqtt.cpp).
  need+=(mosquitto mosquitto-clients openssl)
  # The Debian packages' dependencies come from dpkg-shlibdeps, which needs file; lintian checks
  # them (scripts/test-package.sh).
  need+=(dpkg-dev file lintian)
  # zumeter serve's metrics are checked with the Prometheus text parser.
  need+=(python3-prometheus-client)
  # zumeter serve's page in a headless browser (tests/serve_page/).
  need+=(chromium chromium-driver python3-selenium)
  # zumeter-serve.service is checked with systemd-analyze.
  need+=(systemd)
  # The Prometheus alert rules are checked with promtool.
  need+=(prometheus)
  # The Python statistics are checked against numpy.
  need+=(python3-numpy)
  # The start-up benchmark times zumeter with hyperfine (bench/zumeter_startup.sh); the exchange's
  # profile in docs/performance.md is taken with perf.
  need+=(hyperfine linux-perf)
  # zumeter scpi is tested with the clients labs use: PyVISA on pyvisa-py, and PyMeasure.
  need+=(python3-pyvisa python3-pyvisa-py python3-pymeasure)
fi
if [ "${1:-run}" = windows ]; then
  # The cross build and its run under Wine; npm fetches hidapi's source (scripts/hidapi-win.sh).
  # mingw-w64-x86-64-dev: the runtime linked into zumeter.exe, whose notice the ZIP carries.
  need+=(g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine64)
  # Node.js from elsewhere may bring its own npm; Debian's comes as a package of its own.
  command -v npm >/dev/null 2>&1 || need+=(npm)
fi
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  # apt's log goes to a file; the terminal (stderr, so that stdout stays the caller's) gets one line.
  export DEBIAN_FRONTEND=noninteractive
  log=$(mktemp "${TMPDIR:-/tmp}/zudrvnet-apt.XXXXXX")
  echo "Installing ${#missing[@]} Debian packages: ${missing[*]} (log: $log)" >&2
  if ! { apt-get update -q && apt-get install -y -q --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "apt-get failed; the whole log is in $log" >&2
    exit 1
  fi
  rm -f "$log"
else
  echo "Missing Debian packages. Install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
