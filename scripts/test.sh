#!/usr/bin/env bash
# Runs dwx's tests. See usage below.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'USAGE'
Usage: scripts/test.sh [--quick]

  (no option)  Installs missing Debian packages (scripts/install-deps.sh), builds the development
               configuration (sanitizers, warnings as errors) and runs the whole test suite
               through CTest; then builds the fuzz targets (clang with libc++) and runs each from
               its seed corpus, two at a time, for DWX_FUZZ_SECONDS (a cache variable of the fuzz
               preset, 30 s by default).
  --quick      The inner loop: builds in build/dev (configuring it only when it is not yet) just
               the unit test programs (tests/unit/*_test.cpp) and the no-op test program
               (tests/sync_noop.cpp), and runs only their tests (CTest labels "unit" and "noop").
               No package installation, no scenario, consumer or soak tests, no fuzz build.
  -h, --help   Shows this text.
USAGE
}

quick=false
case "${1-}" in
"") ;;
--quick) quick=true ;;
-h|--help) usage; exit 0 ;;
*) echo "scripts/test.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
esac
if [ $# -gt 1 ]; then echo "scripts/test.sh: one argument at most" >&2; usage >&2; exit 2; fi

if $quick; then
  [ -f build/dev/build.ninja ] || cmake --preset dev
  cmake --build --preset dev --target quick_tests
  ctest --preset dev -L '^(unit|noop)$' -j "$(nproc)"
  exit 0
fi

scripts/install-deps.sh
cmake --preset dev
cmake --build --preset dev
ctest --preset dev -j "$(nproc)"

fuzz_started=$SECONDS
cmake --preset fuzz
cmake --build --preset fuzz
ctest --preset fuzz
cat build/fuzz/fuzz/work/*/summary.txt
echo "fuzz build and runs: $((SECONDS - fuzz_started)) s"
