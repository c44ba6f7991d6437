# Compiles through ccache when it is installed: a fresh build directory (a new clone at the same
# path, a consumer test's tree, `rm -rf build/dev`) then takes the objects an earlier build made
# from the same sources and flags, and so does another build directory of the same sources (the
# portable build takes the development build's objects but those of the few files its mode
# changes). ccache would otherwise hash the build directory into every object compiled with -g;
# the debugging information then names the directory that first made the object, while every
# source path in it is absolute. The cache is ccache's own default (~/.cache/ccache, or what
# CCACHE_DIR and ccache.conf say), never the build tree, so it outlives every build directory.
# Included by the top-level CMakeLists.txt when DWX_CCACHE is on and nobody chose a launcher.
#
# DWX_CCACHE_EXTRA_FILES (set by a toolchain file): files that change the objects without being
# sources or headers, such as a sanitizer's ignore list given on the command line. ccache hashes
# only the option naming such a file, not what it holds, and would hand out objects built under
# an older list.

# env hands ccache its settings.
find_program(DWX_CCACHE_PROGRAM ccache)
find_program(DWX_ENV_PROGRAM env)
mark_as_advanced(DWX_CCACHE_PROGRAM DWX_ENV_PROGRAM)
if(NOT DWX_CCACHE_PROGRAM OR NOT DWX_ENV_PROGRAM)
  message(STATUS "ccache (or env, which hands it its settings) not found: compiling without it")
  return()
endif()

# ccache refuses to compile at all when it cannot create its cache (an unwritable home, a bad
# CCACHE_DIR), which would fail every object of the build: one small compile through it first.
set(_dwx_probe_dir ${CMAKE_BINARY_DIR}/CMakeFiles/dwx_ccache_probe)
file(MAKE_DIRECTORY ${_dwx_probe_dir})
file(WRITE ${_dwx_probe_dir}/probe.cpp "int dwx_ccache_probe() { return 0; }\n")
execute_process(COMMAND ${DWX_CCACHE_PROGRAM} ${CMAKE_CXX_COMPILER} -c probe.cpp -o probe.o
                WORKING_DIRECTORY ${_dwx_probe_dir}
                RESULT_VARIABLE _dwx_probe_status OUTPUT_VARIABLE _dwx_probe_output ERROR_VARIABLE _dwx_probe_output)
if(NOT _dwx_probe_status EQUAL 0)
  string(STRIP "${_dwx_probe_output}" _dwx_probe_output)
  message(STATUS "ccache cannot compile here, compiling without it: ${_dwx_probe_output}")
  return()
endif()

set(_dwx_launcher ${DWX_ENV_PROGRAM} CCACHE_NOHASHDIR=1)
if(DWX_CCACHE_EXTRA_FILES)
  # ccache reads a colon-separated list (a semicolon on Windows, where this tree is never built).
  string(REPLACE ";" ":" _dwx_extra "${DWX_CCACHE_EXTRA_FILES}")
  list(APPEND _dwx_launcher CCACHE_EXTRAFILES=${_dwx_extra})
endif()
list(APPEND _dwx_launcher ${DWX_CCACHE_PROGRAM})
set(CMAKE_CXX_COMPILER_LAUNCHER ${_dwx_launcher})
message(STATUS "Compiling through ccache: ${DWX_CCACHE_PROGRAM}")
