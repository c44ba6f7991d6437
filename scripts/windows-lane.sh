#!/usr/bin/env bash
# The Windows lane: cross-builds the library, zib and the tests for 64-bit Windows with
# mingw-w64 and runs the tests under Wine. Usage: scripts/windows-lane.sh [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS

# What the lane needs beyond the native build's packages.
scripts/install-deps.sh
scripts/install-deps.sh g++-mingw-w64-x86-64-posix wine wine64 googletest

jobs=$(nproc)
[ "$jobs" -gt 2 ] && jobs=2
cmake --preset mingw
cmake --build --preset mingw -j "$jobs"
built=$SECONDS

# A quiet, headless Wine with a prefix of its own that no earlier run has touched.
build_dir=build/mingw
export WINEPREFIX="$PWD/$build_dir/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# A server left by an interrupted run would outlive the prefix it serves: stop it first.
if [ -d "$WINEPREFIX" ]; then wineserver -k 2>/dev/null || true; fi
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"  # the server needs the directory; Wine fills it on its first start
# Start the server and Wine's background services before CTest: started from inside a test,
# the services would inherit that test's output pipe and CTest would wait for them for ever.
stop_wine() { wineserver -k 2>/dev/null || true; }
trap stop_wine EXIT
# Neither may keep this script's own output open either.
wineserver -p </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1

echo "== zib --help under Wine"
wine "$build_dir/src/zib.exe" --help </dev/null

status=0
ctest --preset mingw -j "$jobs" "$@" </dev/null || status=$?
stop_wine
trap - EXIT

echo "windows lane: build $((built - started)) s, tests $((SECONDS - built)) s, total $((SECONDS - started)) s"
exit "$status"
