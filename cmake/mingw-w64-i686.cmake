# Cross-compiling for 32-bit Windows with Debian's mingw-w64: the -posix compilers, whose thread
# model gives the C++ runtime std::thread and std::mutex. Tests run under Wine through CMake's
# emulator hook; scripts/wine-run gives each run the test prefix.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(VVR_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${VVR_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VVR_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VVR_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VVR_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
