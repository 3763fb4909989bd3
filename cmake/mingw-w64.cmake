# Cross-build of vorlix.exe for 64-bit Windows with Debian's mingw-w64 (posix thread model), the
# tests run under Wine:
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VORLIX_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VORLIX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VORLIX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VORLIX_MINGW_TRIPLE}-windres)

# Headers, libraries and packages come from the cross root only; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VORLIX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs the test programs through Wine. setarch -R turns off address randomisation: with it on,
# a Wine start now and then fails at once (its loader collides with a randomised heap).
find_program(VORLIX_SETARCH setarch)
find_program(VORLIX_WINE NAMES wine wine64 wine-stable)
if(VORLIX_SETARCH AND VORLIX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VORLIX_SETARCH} x86_64 -R ${VORLIX_WINE})
elseif(VORLIX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VORLIX_WINE})
endif()
