# What `cmake --install` puts where, the CMake package that consumers find, and the packages:
# on Linux the Debian packages `cpack -G DEB` makes, "zib" (the tool, its manual page and
# completions) and "libdwx-dev" (the static libraries, the public headers and the CMake package
# files); on Windows the archive `cpack -G ZIP` makes of the two programs, the README and the
# licence, zib-<version>-win64.zip, and on macOS the same as zib-<version>-macos-<arch>.tar.gz
# (`cpack -G TGZ`). Every package carries the licence (MIT, LICENSE).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(DWX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/dwx)

install(TARGETS dwx_platform dwx_common dwx_dwx EXPORT dwxTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# Every layer's public headers, into one dwx/ folder.
foreach(dir ${DWX_PUBLIC_INCLUDE_DIRS})
  install(DIRECTORY ${dir}/dwx DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
endforeach()
install(EXPORT dwxTargets NAMESPACE dwx:: DESTINATION ${DWX_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/dwxConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/dwxConfig.cmake INSTALL_DESTINATION ${DWX_CMAKE_DIR})
# 0.2.x promises what 0.2.0 did; a new minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/dwxConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/dwxConfig.cmake ${PROJECT_BINARY_DIR}/dwxConfigVersion.cmake
        DESTINATION ${DWX_CMAKE_DIR} COMPONENT dev)

# The licence beside each package's files, where Debian keeps it ("copyright"); the Windows
# archive has it at its top.
if(NOT WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libdwx-dev RENAME copyright
          COMPONENT dev)
endif()

if(DWX_ZIB)
  # zib runs zib-cli from its own folder, so both go to the same one: on Windows and macOS the
  # archive's top, where a person unpacks it and runs zib (or links it into a folder on PATH).
  if(WIN32 OR APPLE)
    set(DWX_ZIB_DESTINATION .)
    install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . COMPONENT zib)
  else()
    set(DWX_ZIB_DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zib RENAME copyright
            COMPONENT zib)
  endif()
  install(TARGETS zib zib-cli RUNTIME DESTINATION ${DWX_ZIB_DESTINATION} COMPONENT zib)
  if(DEFINED DWX_DOCS_DIR)
    install(FILES ${DWX_DOCS_DIR}/zib.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT zib)
    install(FILES ${DWX_DOCS_DIR}/zib DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT zib)
    install(FILES ${DWX_DOCS_DIR}/_zib DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT zib)
    install(FILES ${DWX_DOCS_DIR}/zib.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d
            COMPONENT zib)
  endif()
endif()

if(PROJECT_IS_TOP_LEVEL)
  set(CPACK_PACKAGE_NAME dwx)
  set(CPACK_PACKAGE_VENDOR "dwx")
  set(CPACK_PACKAGE_CONTACT "dwx developers <dwx@localhost>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "The working memory of coding agents, kept in git")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
  if(WIN32 OR APPLE)
    # One archive of the programs: cpack -G ZIP on Windows, cpack -G TGZ on macOS (one folder of
    # that name in it, as a tarball has).
    if(WIN32)
      set(CPACK_PACKAGE_FILE_NAME zib-${PROJECT_VERSION}-win64)
    else()
      set(CPACK_PACKAGE_FILE_NAME zib-${PROJECT_VERSION}-macos-${CMAKE_SYSTEM_PROCESSOR})
    endif()
    # Only zib's component: the library is for developers, who build it from the sources.
    set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};dwx;zib;/")
    include(CPack)
    return()
  endif()
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL zib dev)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_ZIB_PACKAGE_NAME zib)
  set(CPACK_DEBIAN_ZIB_PACKAGE_SECTION vcs)
  set(CPACK_DEBIAN_ZIB_PACKAGE_DEPENDS "git")
  set(CPACK_COMPONENT_ZIB_DESCRIPTION "zib gives every coding agent its own git worktree of one bare repository, \
stamps each commit with the machine, project, branch and head it came from, and syncs with a remote on request.")
  set(CPACK_DEBIAN_DEV_PACKAGE_NAME libdwx-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "nlohmann-json3-dev, libfmt-dev")
  set(CPACK_COMPONENT_DEV_DESCRIPTION "The C++23 library behind zib: headers, static libraries and the CMake \
package, found with find_package(dwx 0.2).")
  include(CPack)
endif()
