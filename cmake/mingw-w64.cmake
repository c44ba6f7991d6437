# Cross build for 64-bit Windows with Debian's mingw-w64 (POSIX threads flavour, so that
# std::thread and std::mutex work), run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DWX_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${DWX_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DWX_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${DWX_MINGW_PREFIX}-windres)

# Only the mingw sysroot is searched for headers and libraries; programs come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${DWX_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static: the executables then need none of mingw's runtime DLLs on Wine's path.
# GCC 12's libstdc++ for mingw defines std::type_info::operator== both inline (constexpr in
# C++23) and in its static archive, so a static C++23 link meets two identical definitions;
# the linker is told to keep the first. Duplicate symbols of our own are still caught by the
# native build, which links the same sources without this flag.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")

# CTest and test discovery start the Windows executables through Wine, by a script that starts
# again a program Wine failed to start.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
