#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
# Usage: scripts/install-deps.sh [package...]   (no arguments: the native build's packages, the
# servers the tests start on loopback, clang 16 with libc++ and libFuzzer for the fuzz build, and
# ccache, which every build then uses as its compiler launcher)
set -euo pipefail

packages=(cmake ninja-build g++ git pkg-config nlohmann-json3-dev libfmt-dev libcli11-dev
          libgtest-dev libgmock-dev libbenchmark-dev lighttpd openssh-server openssh-client
          gitolite3 jq man-db zsh fish
          clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev
          ccache)
[ $# -gt 0 ] && packages=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q </dev/null
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
