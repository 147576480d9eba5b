# The Windows build: the same sources as the Linux one over the Win32 implementation of the
# platform seam. What has no Windows counterpart (the socket stand-in for windows, the SQLite
# registry, the network library over libcurl, the reference back end) is left out; the tests run
# under Wine through the cross-compiling emulator.

find_package(Threads REQUIRED)

# Static runtimes: a binary runs from any folder without the compiler's DLLs beside it.
add_link_options(-static -static-libgcc -static-libstdc++)

add_subdirectory(platform)
add_subdirectory(base)

if(VEVOVURERERA_TESTS)
  enable_testing()
  add_subdirectory(tests/win32)
endif()
