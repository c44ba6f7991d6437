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
tested=$SECONDS

# The package a person on Windows installs: made, unpacked, and its zib.exe run from where it was
# unpacked (the version, and both hooks on a home where sync was never switched on: exit 0, not
# a byte of output).
version=$(sed -n 's/^project(dwx VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
zip="zib-$version-win64.zip"
(cd "$build_dir" && rm -f "$zip" && cpack -G ZIP </dev/null >cpack.log) || { cat "$build_dir/cpack.log"; status=1; }
unpacked="$build_dir/unpacked"
rm -rf "$unpacked" && mkdir -p "$unpacked"
package_fails() { echo "windows lane: $zip: $*" >&2; status=1; }
if (cd "$unpacked" && cmake -E tar xf "../$zip"); then
  top="$unpacked/zib-$version-win64"
  listed=$(cd "$top" && find . -type f | sort | tr '\n' ' ')
  [ "$listed" = "./LICENSE ./README.md ./zib-cli.exe ./zib.exe " ] || package_fails "holds $listed"
  said=$(wine "$top/zib.exe" --version </dev/null 2>&1) || package_fails "zib.exe --version failed: $said"
  said=${said%$'\r'}  # a Windows program ends its lines with CR LF
  [ "$said" = "zib $version" ] || package_fails "zib.exe --version says '$said'"
  home_dir=$(mktemp -d)
  for hook in "hook-prompt" "sync-pull-async --agent a"; do
    # shellcheck disable=SC2086  # the hook's words
    said=$(DWX_HOME="$home_dir/dwx" HOME="$home_dir" USERPROFILE="$home_dir" wine "$top/zib.exe" $hook </dev/null 2>&1) \
      || package_fails "zib.exe $hook exited non-zero: $said"
    [ -z "$said" ] || package_fails "zib.exe $hook said: $said"
  done
  rm -rf "$home_dir"
  [ "$status" -ne 0 ] || echo "== $zip: unpacked, zib.exe answers and its hooks stay silent"
else
  package_fails "cannot be unpacked"
fi
stop_wine
trap - EXIT

echo "windows lane: build $((built - started)) s, tests $((tested - built)) s, package $((SECONDS - tested)) s, total $((SECONDS - started)) s"
exit "$status"
