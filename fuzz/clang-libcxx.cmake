# The fuzz build: clang 16 with libc++ (Debian's libstdc++ 12 headers give clang no
# std::expected), libFuzzer's coverage hooks, AddressSanitizer and UndefinedBehaviorSanitizer.
# Everything in this tree is compiled with these flags, the library and the OS layer included:
# objects built by g++ against libstdc++ could not be linked with it.
set(CMAKE_CXX_COMPILER clang++-16)

set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++ -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -fsanitize-coverage-ignorelist=${CMAKE_CURRENT_LIST_DIR}/coverage-ignorelist.txt")
# ccache (cmake/ccache.cmake) sees only the ignore list's name on the command line: it hashes
# what the list holds as well, or an edited list would get objects instrumented by the old one.
set(DWX_CCACHE_EXTRA_FILES ${CMAKE_CURRENT_LIST_DIR}/coverage-ignorelist.txt)
# Unoptimised, with line tables only (what the sanitizers' reports need): the tree builds in
# about half the time it takes at -O1 with full debug information, and the readers fuzzed here
# are cheap enough that the runs per second hardly matter.
set(CMAKE_CXX_FLAGS_DEBUG "-O0 -gline-tables-only" CACHE STRING "Flags of the fuzz tree's Debug build")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-stdlib=libc++ -fsanitize=address,undefined")
