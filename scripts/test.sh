#!/usr/bin/env bash
# Builds the development configuration (sanitizers, warnings as errors) and runs the whole
# test suite through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset dev
cmake --build --preset dev
ctest --preset dev -j "$(nproc)"
