#!/usr/bin/env bash
# Builds dwx as a user of it would, in a tree of its own without sanitizers, and checks the
# result. Usage: run.sh installed|subdirectory SOURCE_DIR WORK_DIR [--launcher=LAUNCHER]
#   installed:    cmake --install into a prefix (files, manual page), cpack -G DEB (both packages,
#                 looked into with dpkg-deb), then a project that finds dwx with find_package.
#   subdirectory: a project that adds dwx's sources with add_subdirectory.
#   --launcher:   every tree's compiler launcher (CTest passes its own build's: ccache or none);
#                 without it, each tree picks its own.
set -euo pipefail
mode=$1 src=$2 work=$3
launcher=()
case "${4-}" in
--launcher=*) launcher=("-DCMAKE_CXX_COMPILER_LAUNCHER=${4#--launcher=}") ;;
"") ;;
*) echo "FAILED: unknown argument $4" >&2; exit 1 ;;
esac
consumer="$src/tests/consumer"
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAILED: $*" >&2; exit 1; }
jobs=$(nproc)

case "$mode" in
installed)
  cmake -S "$src" -B "$work/dwx" -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=Release -DDWX_TESTS=OFF >"$work/configure.log"
  cmake --build "$work/dwx" -j "$jobs" >"$work/build.log"
  cmake --install "$work/dwx" --prefix "$work/prefix" >"$work/install.log"
  for f in bin/zib bin/zib-cli lib/libdwx_platform.a lib/libdwx_common.a include/dwx/tracked.h \
           include/dwx/platform/env.h lib/cmake/dwx/dwxConfig.cmake lib/cmake/dwx/dwxConfigVersion.cmake \
           lib/cmake/dwx/dwxTargets.cmake share/man/man1/zib.1 share/bash-completion/completions/zib \
           share/zsh/vendor-completions/_zib share/fish/vendor_completions.d/zib.fish \
           share/doc/zib/copyright share/doc/libdwx-dev/copyright; do
    [ -e "$work/prefix/$f" ] || fail "cmake --install did not install $f"
  done
  # The installed headers are exactly the layers' public ones, gathered into one dwx/ folder.
  want=$(cd "$src/src" && find . -path '*/include/dwx/*' -name '*.h' | sed 's|^\./[a-z_]*/include/||' | sort)
  have=$(cd "$work/prefix/include" && find . -name '*.h' | sed 's|^\./||' | sort)
  [ "$want" = "$have" ] || fail "installed headers differ from the public ones: $(diff <(echo "$want") <(echo "$have") | grep '^[<>]' | tr '\n' ' ')"
  [ ! -e "$work/prefix/include/dwx/settings_file.h" ] || fail "a private header was installed"
  # (grep -q stops reading early: with pipefail, the writer's broken pipe would fail a pipeline)
  version=$("$work/prefix/bin/zib" --version)
  [ "$version" = "zib 0.2.0" ] || fail "the installed zib says '$version', not 'zib 0.2.0'"
  page=$(MANPAGER=cat MANWIDTH=100 man -l "$work/prefix/share/man/man1/zib.1" 2>&1) || fail "man -l failed: $page"
  grep -q "zib hooks install" <<<"$page" || fail "man -l shows no command list"

  (cd "$work/dwx" && cpack -G DEB >"$work/cpack.log") || fail "cpack: $(cat "$work/cpack.log")"
  zib_deb=$(ls "$work"/dwx/zib_0.2.0_*.deb) || fail "no zib package"
  dev_deb=$(ls "$work"/dwx/libdwx-dev_0.2.0_*.deb) || fail "no libdwx-dev package"
  zib_info=$(dpkg-deb -I "$zib_deb")
  dev_info=$(dpkg-deb -I "$dev_deb")
  grep -qx " Depends: git" <<<"$zib_info" || fail "zib does not depend on git: $zib_info"
  grep -qx " Depends: nlohmann-json3-dev, libfmt-dev" <<<"$dev_info" || fail "libdwx-dev dependencies: $dev_info"
  dpkg-deb -x "$zib_deb" "$work/root-zib"
  dpkg-deb -x "$dev_deb" "$work/root-dev"
  cmp -s "$src/LICENSE" "$work/prefix/share/doc/zib/copyright" || fail "the installed copyright is not the licence"
  for f in usr/bin/zib usr/bin/zib-cli usr/share/man/man1/zib.1 usr/share/doc/zib/copyright; do
    [ -e "$work/root-zib/$f" ] || fail "the zib package lacks $f"
  done
  for f in usr/include/dwx/tracked.h usr/lib/libdwx_common.a usr/lib/cmake/dwx/dwxConfig.cmake \
           usr/share/doc/libdwx-dev/copyright; do
    [ -e "$work/root-dev/$f" ] || fail "the libdwx-dev package lacks $f"
  done
  [ ! -e "$work/root-dev/usr/bin/zib" ] || fail "the libdwx-dev package holds zib"

  cmake -S "$consumer" -B "$work/consumer" -G Ninja "${launcher[@]}" -DCMAKE_PREFIX_PATH="$work/prefix" >"$work/consumer.log"
  if cmake -S "$consumer" -B "$work/consumer-0.3" -G Ninja "${launcher[@]}" -DCMAKE_PREFIX_PATH="$work/prefix" -DDWX_WANTED=0.3 \
       >"$work/consumer-0.3.log" 2>&1; then
    fail "find_package(dwx 0.3) accepted 0.2.0"
  fi
  ;;
subdirectory)
  cmake -S "$consumer" -B "$work/consumer" -G Ninja "${launcher[@]}" -DDWX_SOURCE_DIR="$src" >"$work/consumer.log"
  [ ! -e "$work/consumer/dwx/tests" ] || fail "dwx's tests were configured inside the consumer's build"
  ;;
*) fail "unknown mode $mode" ;;
esac

cmake --build "$work/consumer" -j "$jobs" >"$work/consumer-build.log" || fail "$(tail -20 "$work/consumer-build.log")"
if grep -q -- "-fsanitize\|-Werror" "$work/consumer/build.ninja"; then fail "sanitizers or -Werror reached the consumer"; fi
"$work/consumer/consumer"
