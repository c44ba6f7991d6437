#!/usr/bin/env bash
# The portable lane: builds dwx without any of the calls only Linux has (DWX_PORTABLE_POSIX, the
# preset "portable"), so the POSIX paths that macOS and the BSDs take run here, and runs the unit
# tests, the no-op test program and the scenario suites that drive processes, time limits and
# locks hardest (CTest labels "unit", "noop" and "integration-processes").
# Usage: scripts/portable-lane.sh [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS

scripts/install-deps.sh
cmake --preset portable
cmake --build --preset portable --target portable_lane_tests
built=$SECONDS
ctest --preset portable -L '^(unit|noop|integration-processes)$' -j "$(nproc)" "$@" </dev/null
echo "portable lane: built in $((built - started)) s, tested in $((SECONDS - built)) s"
