#!/usr/bin/env bash
# Builds the development configuration (sanitizers, warnings as errors) and runs the whole
# test suite through CTest; then builds the fuzz targets (clang with libc++) and runs each from
# its seed corpus, two at a time, for DWX_FUZZ_SECONDS (a cache variable of the fuzz preset,
# 30 s by default).
set -euo pipefail
cd "$(dirname "$0")/.."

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
