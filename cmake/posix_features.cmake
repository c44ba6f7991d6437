# The calls that only some POSIX systems have, found when configuring. Each result reaches the
# one source file that chooses between such a call and the portable path beside it, as
# DWX_HAVE_<NAME>=0 or 1 (and the tests of that file, which must know what to expect).
#
# DWX_PORTABLE_POSIX turns off every call that only Linux (or glibc) has, so that the portable
# paths, which macOS and the BSDs take, are built and tested on Linux too.
#
# Sets DWX_PROCESS_FEATURES (src/platform/process_posix.cpp) and DWX_ENV_FEATURES
# (src/platform/env_posix.cpp), lists of definitions.

include(CheckCXXSymbolExists)
include(CheckCXXSourceCompiles)

# A cross build cannot run what it makes, and the checks need no linking: a declaration in the
# target's headers is what counts.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_REQUIRED_QUIET ON)
# glibc declares pipe2 and the spawn extensions only with _GNU_SOURCE, which g++ always sets and
# clang does not.
set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE)

# Linux-only: compiled out in the portable mode.
check_cxx_symbol_exists(pipe2 "fcntl.h;unistd.h" DWX_FOUND_PIPE2)
check_cxx_symbol_exists(posix_spawn_file_actions_addclosefrom_np spawn.h DWX_FOUND_SPAWN_CLOSEFROM)
check_cxx_symbol_exists(SYS_pidfd_open sys/syscall.h DWX_FOUND_PIDFD_OPEN)
check_cxx_source_compiles([[
#include <sched.h>
int main() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getcpu() + sched_getaffinity(0, sizeof set, &set) + sched_setaffinity(0, sizeof set, &set);
}]] DWX_FOUND_SCHED_AFFINITY)
# /proc/self/exe and /proc/<pid>/autogroup: a file system, not a symbol; Linux has it.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(DWX_FOUND_PROC_FS 1)
else()
  set(DWX_FOUND_PROC_FS 0)
endif()

# Portable (in POSIX since 2024, and on macOS and the BSDs for longer), but not everywhere yet:
# kept in the portable mode.
check_cxx_symbol_exists(POSIX_SPAWN_SETSID spawn.h DWX_FOUND_SPAWN_SETSID)
check_cxx_symbol_exists(posix_spawn_file_actions_addchdir spawn.h DWX_FOUND_SPAWN_ADDCHDIR)
check_cxx_symbol_exists(posix_spawn_file_actions_addchdir_np spawn.h DWX_FOUND_SPAWN_ADDCHDIR_NP)
if(NOT DWX_FOUND_SPAWN_ADDCHDIR AND NOT DWX_FOUND_SPAWN_ADDCHDIR_NP)
  message(FATAL_ERROR "this system's posix_spawn cannot start a child in another folder "
                      "(neither posix_spawn_file_actions_addchdir nor posix_spawn_file_actions_addchdir_np "
                      "is declared in spawn.h); git is always started in the worktree it works on")
endif()

# SPAWN_ADDCHDIR: 1 for the POSIX name, 0 for the _np one that the check above made sure of.
set(_dwx_linux_only PIPE2 SPAWN_CLOSEFROM PIDFD_OPEN SCHED_AFFINITY PROC_FS)
set(DWX_PROCESS_FEATURES)
set(_dwx_chosen)
foreach(name ${_dwx_linux_only} SPAWN_SETSID SPAWN_ADDCHDIR)
  if(DWX_FOUND_${name} AND NOT (DWX_PORTABLE_POSIX AND name IN_LIST _dwx_linux_only))
    set(DWX_HAVE_${name} 1)
    list(APPEND _dwx_chosen ${name})
  else()
    set(DWX_HAVE_${name} 0)
  endif()
  list(APPEND DWX_PROCESS_FEATURES DWX_HAVE_${name}=${DWX_HAVE_${name}})
endforeach()
set(DWX_ENV_FEATURES DWX_HAVE_PROC_FS=${DWX_HAVE_PROC_FS})

list(JOIN _dwx_chosen " " _dwx_chosen)
if(DWX_PORTABLE_POSIX)
  message(STATUS "POSIX layer, portable mode (Linux-only calls compiled out); uses: ${_dwx_chosen}")
else()
  message(STATUS "POSIX layer uses: ${_dwx_chosen}")
endif()
unset(CMAKE_TRY_COMPILE_TARGET_TYPE)
unset(CMAKE_REQUIRED_QUIET)
unset(CMAKE_REQUIRED_DEFINITIONS)
