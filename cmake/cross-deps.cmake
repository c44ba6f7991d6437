# Dependencies of the cross builds (Windows, macOS), all from Debian's packages for the build
# machine. The header-only libraries are reached through a staging directory that holds only
# them: /usr/include itself must never be searched, its C library headers would shadow the
# target's.
# fmt is used header-only; GoogleTest is built from the sources Debian ships.
set(_dwx_stage ${CMAKE_BINARY_DIR}/_deps/include)
file(MAKE_DIRECTORY ${_dwx_stage})
foreach(dir fmt nlohmann CLI)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: install libfmt-dev, nlohmann-json3-dev and libcli11-dev")
  endif()
  if(NOT EXISTS ${_dwx_stage}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${_dwx_stage}/${dir} SYMBOLIC)
  endif()
endforeach()

# Imported targets: their include directories count as system ones, so our warning flags do
# not apply to the libraries' headers.
# fmt is header-only here under both of the names its package config gives.
foreach(target nlohmann_json::nlohmann_json fmt::fmt fmt::fmt-header-only CLI11::CLI11)
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_dwx_stage})
endforeach()
foreach(target fmt::fmt fmt::fmt-header-only)
  set_target_properties(${target} PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
endforeach()

if(DWX_TESTS)
  set(_dwx_gtest_src /usr/src/googletest)
  if(NOT EXISTS ${_dwx_gtest_src}/CMakeLists.txt)
    message(FATAL_ERROR "${_dwx_gtest_src} is missing: install the googletest package")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${_dwx_gtest_src} ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL SYSTEM)
  # The sources define the GTest::gtest, GTest::gtest_main and GTest::gmock aliases themselves.
  # Tests are listed when CTest starts (under Wine), rather than while building: the build then
  # never starts a program it made.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()
