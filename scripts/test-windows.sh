#!/usr/bin/env bash
# The Windows leg of the suite: cross-builds the library, zumeter and the tests with mingw-w64 (the
# `windows` preset), runs the tests as Windows programs under Wine, then an end-to-end set over a COM
# port that Wine wires to the Linux zumeter-sim's pseudo-terminal.
# Installs what it needs first (scripts/deps.sh windows, scripts/windows-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
SECONDS=0
scripts/deps.sh windows
scripts/windows-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
t_deps=$SECONDS

echo "=== windows: cross build ==="
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
# The simulator the COM port leads to is the Linux one.
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target zumeter-sim
t_build=$SECONDS

export WINEPREFIX=$root/build/windows/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
[ -x "$wine" ] || wine=$(command -v wine64)
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
work=$(mktemp -d)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; fi
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
# One wineserver for the whole leg, kept running (-p) and writing to a file of its own. Left to
# itself it exits a few seconds after its last client, and a test program that connects in that
# moment fails ("wine client error: recvmsg: Connection reset by peer"), as seen on two loaded cores.
# What it prints goes to the file: when the simulator goes away, the pty's hang-up makes it dump
# its objects.
# Wine's own services (services.exe, winedevice.exe, ...) live as long as the server; started by
# wineboot here, they hold the log open and not the output of the first test, which CTest would
# wait on for ever.
start_wineserver() {
  "$wineserver" -k >/dev/null 2>&1 || true
  "$wineserver" -w >/dev/null 2>&1 || true
  "$wineserver" -p 2>>"$work/wineserver.log"
  "$wine" wineboot >>"$work/wineserver.log" 2>&1 </dev/null
}
start_wineserver

# Each run is bounded, so that a hang fails the leg instead of eating CI's time.
limit=300

echo "=== windows: tests under Wine ==="
# The test program runs once with every test in it, as a Windows CI would run it. (`ctest --preset
# windows` runs each test in a Wine process of its own, as on Linux: 50 s instead of 2 on two cores;
# and one such process, of about 9,500 run here, did not exit after its test had passed.)
timeout "$limit" "$wine" build/windows/tests/zudrvnet_tests.exe --gtest_brief=1
timeout "$limit" "$wine" build/windows/stress/zudrvnet_stress.exe --seconds 5 --seed 1
# How evenly the polling timer ticks with the 1 ms system timer held: printed, not judged.
ZUDRVNET_TICK_JITTER=1 timeout "$limit" "$wine" build/windows/tests/zudrvnet_tests.exe \
  --gtest_filter='PeriodicTimerWindows.TickJitter' --gtest_brief=1 | grep '^tick jitter' || true
t_tests=$SECONDS

echo "=== windows: end to end over a COM port ==="
# Paced: the simulator sends at the instrument's 9600 baud, as a real meter does.
build/default/sim/zumeter-sim --paced >"$work/sim.out" &
sim_pid=$!
for _ in $(seq 100); do [ -s "$work/sim.out" ] && break; sleep 0.05; done
pty=$(head -n 1 "$work/sim.out")
[ -c "$pty" ] || { echo "test-windows: zumeter-sim printed no device" >&2; exit 1; }
com=COM20
# Wine maps COM ports through its registry; the mapping takes effect when the wineserver restarts.
"$wine" reg add 'HKLM\Software\Wine\Ports' /v "$com" /t REG_SZ /d "$pty" /f >/dev/null
start_wineserver

# doctor lists the port Wine maps, and the search finds the meter on it.
timeout "$limit" "$wine" build/windows/tools/zumeter.exe --device "$com" doctor >"$work/doctor.txt" ||
  { echo "test-windows: zumeter.exe doctor failed:" >&2; cat "$work/doctor.txt" >&2; exit 1; }
grep -q "^ok    serial        $com: " "$work/doctor.txt" && grep -q '^ok    search' "$work/doctor.txt" ||
  { echo "test-windows: zumeter.exe doctor gave:" >&2; cat "$work/doctor.txt" >&2; exit 1; }
echo "zumeter.exe --device $com doctor: $(grep -c "^[a-z]* *serial " "$work/doctor.txt") COM ports, the meter found: ok"

# zumeter.exe, as a Windows user runs it.
timeout "$limit" "$wine" build/windows/tools/zumeter.exe --device "\\\\.\\$com" --json read >"$work/read.json"
grep -q '"power_dbm": -12.34' "$work/read.json" || { echo "test-windows: zumeter.exe read gave:" >&2; cat "$work/read.json" >&2; exit 1; }
echo "zumeter.exe --device \\\\.\\$com read: ok"
# --simulate's port shows as there, as find finds the meter on it.
timeout "$limit" "$wine" build/windows/tools/zumeter.exe --simulate --json ports >"$work/ports.json"
grep -q '"exists": true' "$work/ports.json" ||
  { echo "test-windows: zumeter.exe --simulate ports gave:" >&2; cat "$work/ports.json" >&2; exit 1; }
echo "zumeter.exe --simulate ports: ok"

# File names outside the ANSI code page: a capture recorded and replayed under a UTF-8 name lies
# under that exact name as Linux sees it; a name in a message leaves as UTF-8.
name='Ω测 ü.zucap'
(cd "$work" && timeout "$limit" "$wine" "$root/build/windows/tools/zumeter.exe" --simulate --record "$name" read) >"$work/recorded.txt"
[ -f "$work/$name" ] || { echo "test-windows: --record '$name' wrote:" >&2; ls "$work" >&2; exit 1; }
(cd "$work" && timeout "$limit" "$wine" "$root/build/windows/tools/zumeter.exe" --replay "$name" read) >"$work/replayed.txt"
cmp -s "$work/recorded.txt" "$work/replayed.txt" || { echo "test-windows: the replay of '$name' differs" >&2; exit 1; }
(cd "$work" && timeout "$limit" "$wine" "$root/build/windows/tools/zumeter.exe" --replay "Ω$name" read 2>&1 >/dev/null || true) |
  grep -q "cannot replay Ω$name" || { echo "test-windows: the message does not name 'Ω$name' in UTF-8" >&2; exit 1; }
echo "zumeter.exe --record/--replay '$name': ok"
# On a console (a pseudo-terminal Wine makes one of) the sparkline and the name show as UTF-8.
if command -v script >/dev/null; then
  TERM=xterm timeout "$limit" script -qec "'$wine' '$root/build/windows/tools/zumeter.exe' --simulate watch -n 3 -i 50" \
    "$work/console.txt" >/dev/null 2>&1 </dev/null || true
  grep -qE '▁|▂|▃|▄|▅|▆|▇|█' "$work/console.txt" || { echo "test-windows: no sparkline on the console:" >&2; cat -v "$work/console.txt" >&2; exit 1; }
  echo "zumeter.exe watch on a console: sparkline in UTF-8: ok"
else
  echo "zumeter.exe watch on a console: skipped, no script(1) (util-linux) here"
fi

# The ZIP a Windows user takes, unzipped into a fresh folder (spaces and letters outside ASCII in
# its name) and run from there.
(cd build/windows && cpack >/dev/null)
version=$(sed -n 's/^project(ZUDrvNet VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
zip=build/windows/package/zudrvnet-$version-win64.zip
mkdir "$work/un zipped ü"
(cd "$work/un zipped ü" && cmake -E tar xf "$root/$zip")
packaged=$(echo "$work"/"un zipped ü"/zudrvnet-*-win64)
for f in bin/zumeter.exe lib/libZUDrvNet.a include/ZUDrvNet/ZUDrvNet.h include/tl/expected.hpp \
  lib/cmake/ZUDrvNet/ZUDrvNetConfig.cmake lib/pkgconfig/zudrvnet.pc completion/zumeter.ps1 README.txt LICENSE \
  docs/zumeter.md docs/capture-format.md lib/libhidapi.a include/hidapi/hidapi.h lib/cmake/hidapi/hidapi-config.cmake \
  lib/pkgconfig/hidapi.pc licenses/hidapi.txt licenses/tl-expected.txt licenses/CLI11.txt licenses/nlohmann_json.txt \
  licenses/tomlplusplus.txt licenses/asio.txt licenses/mingw-w64.txt; do
  [ -e "$packaged/$f" ] || { echo "test-windows: $zip lacks $f" >&2; exit 1; }
done
if find "$packaged" -path '*bash-completion*' | grep -q .; then
  echo "test-windows: $zip carries Linux bash completion" >&2
  exit 1
fi
# The README is Windows text: every line ends in CR LF.
[ "$(grep -c $'\r$' "$packaged/README.txt")" -eq "$(wc -l <"$packaged/README.txt")" ] ||
  { echo "test-windows: README.txt has lines without CR LF" >&2; exit 1; }
grep -q "zudrvnet-$version-win64\\\\completion\\\\zumeter.ps1" "$packaged/README.txt" ||
  { echo "test-windows: README.txt does not name the completion where the ZIP unpacks it" >&2; exit 1; }
# The version resource Explorer shows (UTF-16 strings in the .rsrc section).
strings -el "$packaged/bin/zumeter.exe" | grep -A1 -x FileVersion | grep -qx "$version" ||
  { echo "test-windows: zumeter.exe has no version resource of $version" >&2; exit 1; }
# A host program built with the flags of the ZIP's zudrvnet.pc alone (no other pkg-config folder:
# hidapi from the ZIP too), run under Wine.
mingw=x86_64-w64-mingw32
PKG_CONFIG_LIBDIR="$packaged/lib/pkgconfig" PKG_CONFIG_PATH='' PKG_CONFIG_SYSROOT_DIR='' \
  pkg-config --cflags --libs zudrvnet >"$work/pc-flags.txt" ||
  { echo "test-windows: pkg-config cannot read the ZIP's zudrvnet.pc" >&2; exit 1; }
if grep -q windows-deps "$work/pc-flags.txt"; then
  echo "test-windows: the ZIP's pkg-config files lead outside it: $(cat "$work/pc-flags.txt")" >&2
  exit 1
fi
# pkg-config escapes the spaces of the folder's name with backslashes, as a shell reads them.
eval "pc_flags=($(cat "$work/pc-flags.txt"))"
"$mingw-g++-posix" -std=c++20 -o "$work/identity.exe" examples/identity.cpp "${pc_flags[@]}" -static \
  >"$work/pc-build.txt" 2>&1 || { echo "test-windows: the pkg-config consumer did not build:" >&2; cat "$work/pc-build.txt" >&2; exit 1; }
timeout "$limit" "$wine" "$work/identity.exe" "$com" >"$work/identity.txt" 2>&1 ||
  { echo "test-windows: the pkg-config consumer failed under Wine:" >&2; cat "$work/identity.txt" >&2; exit 1; }
# The CMake route from the ZIP alone: the toolchain's find root is the unzipped folder, so hidapi's
# CMake package is the ZIP's.
mkdir "$work/cmake-consumer"
cp examples/identity.cpp "$work/cmake-consumer/"
cat >"$work/cmake-consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(consumer LANGUAGES CXX)
find_package(ZUDrvNet REQUIRED)
add_executable(identity identity.cpp)
target_link_libraries(identity PRIVATE ZUDrvNet::ZUDrvNet)
target_compile_features(identity PRIVATE cxx_std_20)
CMAKE
cmake -S "$work/cmake-consumer" -B "$work/cmake-consumer/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DZUDRVNET_WINDOWS_DEPS="$packaged" >"$work/cmake-consumer.txt" 2>&1 &&
  cmake --build "$work/cmake-consumer/build" >>"$work/cmake-consumer.txt" 2>&1 ||
  { echo "test-windows: the CMake consumer of the ZIP did not build:" >&2; cat "$work/cmake-consumer.txt" >&2; exit 1; }
grep -qx "hidapi_DIR:PATH=$packaged/lib/cmake/hidapi" "$work/cmake-consumer/build/CMakeCache.txt" ||
  { echo "test-windows: the CMake consumer took hidapi from outside the ZIP:" >&2; grep hidapi_DIR "$work/cmake-consumer/build/CMakeCache.txt" >&2; exit 1; }
timeout "$limit" "$wine" "$work/cmake-consumer/build/identity.exe" "$com" >"$work/identity-cmake.txt" 2>&1 ||
  { echo "test-windows: the CMake consumer failed under Wine:" >&2; cat "$work/identity-cmake.txt" >&2; exit 1; }
echo "host programs built with the ZIP alone, by its zudrvnet.pc and by its CMake package: ran under Wine against $com: ok"
# No arguments (a double-click): the usage, exit status 2; with its input redirected it waits for no key.
status=0
(cd "$packaged/bin" && timeout "$limit" "$wine" zumeter.exe </dev/null >"$work/usage.txt" 2>&1) || status=$?
[ "$status" -eq 2 ] && grep -q "^Usage: zumeter" "$work/usage.txt" && grep -q -- "--device COMn" "$work/usage.txt" &&
  ! grep -q "(default \[\])" "$work/usage.txt" ||
  { echo "test-windows: zumeter.exe without arguments (status $status):" >&2; cat "$work/usage.txt" >&2; exit 1; }
echo "the unzipped zumeter.exe without arguments: its usage, --device COMn: ok"
(cd "$packaged/bin" && timeout "$limit" "$wine" zumeter.exe --version) | grep -q . ||
  { echo "test-windows: the unzipped zumeter.exe --version printed nothing" >&2; exit 1; }
(cd "$packaged/bin" && timeout "$limit" "$wine" zumeter.exe --device "$com" find) >"$work/find.txt" ||
  { echo "test-windows: the unzipped zumeter.exe find failed:" >&2; cat "$work/find.txt" >&2; exit 1; }
echo "$zip ($(du -k "$zip" | cut -f1) kB, zumeter.exe $(du -k "$packaged/bin/zumeter.exe" | cut -f1) kB stripped): --version and find over $com from its own folder: ok"

# The library's own end-to-end tests; the last one asks for the simulator to be stopped.
stop=$work/stop
(
  while [ ! -e "$stop" ]; do sleep 0.05; done
  kill "$sim_pid"
) &
watcher=$!
status=0
ZUDRVNET_COM_PORT="\\\\.\\$com" ZUDRVNET_COM_STOP_FILE="$stop" \
  timeout "$limit" "$wine" build/windows/tests/zudrvnet_tests.exe --gtest_filter='ComPort.*' --gtest_brief=1 || status=$?
kill "$watcher" 2>/dev/null || true
wait "$watcher" 2>/dev/null || true
[ -e "$stop" ] || { echo "test-windows: the lost-link test did not run" >&2; status=1; }
echo "windows leg on $jobs cores: dependencies $t_deps s, cross build $((t_build - t_deps)) s," \
  "tests under Wine $((t_tests - t_build)) s, end to end $((SECONDS - t_tests)) s"
exit $status
