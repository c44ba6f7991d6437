#!/usr/bin/env bash
# The host lane: zib's hooks driven by the real host agent CLI, offline. tests/host/package.json
# pins the CLI; tests/host/mock-api.mjs stands in for its model API on loopback; the rows of
# tests/host/host.test.mjs (node's test runner) run whole `claude -p` sessions, each machine with
# a throwaway HOME and store, against zib from the development build (build/dev, which
# scripts/test.sh builds first in CI; only zib and zib-cli are built here when it is not).
# Linux only: the pinned CLI is its linux-x64 build.
# The installed CLI (its node_modules) is kept between runs, keyed by the lockfile's hash, in
# ${XDG_CACHE_HOME:-$HOME/.cache}/dwx/host-cli/, since CI starts from a fresh clone each time.
# Usage: scripts/host-lane.sh [node --test option...]   (e.g. --test-name-pattern='^d:')
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS

if [ "$(uname -s)" != Linux ] || [ "$(uname -m)" != x86_64 ]; then
  echo "host lane: skipped, it runs on Linux x86_64 only (this is $(uname -s) $(uname -m))"
  exit 0
fi

scripts/install-deps.sh
command -v npm >/dev/null || scripts/install-deps.sh npm

[ -f build/dev/build.ninja ] || cmake --preset dev
cmake --build --preset dev --target zib zib-cli

# The pinned CLI: from the cache when it holds this lockfile's install, else npm ci, which installs
# exactly what package-lock.json names, checks each integrity hash and runs the package's install
# script (it links the platform's program into bin/claude.exe); that install then fills the cache.
expected="2.1.358 (Claude Code)"
cli=tests/host/node_modules/.bin/claude
installed_version() { [ -x "$cli" ] && "$cli" --version 2>/dev/null || true; }
key=$(sha256sum tests/host/package-lock.json | cut -c1-16)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/dwx/host-cli/$key
if [ "$(installed_version)" != "$expected" ]; then
  rm -rf tests/host/node_modules
  if [ -x "$cache/node_modules/.bin/claude" ]; then
    cp -a "$cache/node_modules" tests/host/node_modules
  else
    (cd tests/host && npm ci --no-audit --no-fund --loglevel=error </dev/null)
    if [ "$(installed_version)" = "$expected" ]; then
      # Copied beside the cache entry first and renamed into place, so that a run cut short
      # never leaves half an entry that a later run would take.
      mkdir -p "$(dirname "$cache")"
      partial=$(mktemp -d "$cache.partial.XXXXXX")
      cp -a tests/host/node_modules "$partial/node_modules"
      rm -rf "$cache"
      mv "$partial" "$cache"
    fi
  fi
fi
version=$(installed_version)
if [ "$version" != "$expected" ]; then
  echo "scripts/host-lane.sh: the pinned host CLI says it is '$version', not '$expected'" >&2
  exit 1
fi

# The rows' machines live below build/ (a real disk), one folder each, removed as each row ends.
export HOST_LANE_ZIB=$PWD/build/dev/src/zib
export HOST_LANE_CLAUDE=$PWD/$cli
export HOST_LANE_TMP=$PWD/build/host-lane
rm -rf "$HOST_LANE_TMP"
mkdir -p "$HOST_LANE_TMP"
# Offline for certain where the system lets us: the rows run in a network namespace of their own
# that has nothing but loopback, so anything the CLI tried to reach beyond the mock would fail.
rows=(node --test --test-concurrency=1 "$@" tests/host/host.test.mjs)
if unshare -n sh -c 'ip link set lo up' 2>/dev/null; then
  rows=(unshare -n sh -c 'ip link set lo up && exec "$@"' host-lane "${rows[@]}")
else
  echo "host lane: no network namespace here; the rows run with this machine's network"
fi
status=0
"${rows[@]}" </dev/null || status=$?
echo "host lane: $((SECONDS - started)) s"
exit $status
