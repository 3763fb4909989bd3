# The Windows build: one static vorlix.exe that needs no DLL beside it (it imports only KERNEL32 and
# msvcrt), with the manifest that makes UTF-8 its code page. Included by the top-level CMakeLists.txt
# after project() and before the targets.
enable_language(RC)

# zlib and the GCC runtimes go into the executable. Without ZLIB_USE_STATIC_LIBS the zlib lookup
# takes the import library and the program would need zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)
add_link_options(-static -static-libgcc -static-libstdc++)
# A release executable carries no symbols.
add_link_options($<$<CONFIG:Release,MinSizeRel>:-s>)

if(CMAKE_CROSSCOMPILING)
  # Tests are found when ctest starts, through the emulator, so the build itself never runs Wine.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()

# A cross build has no GoogleTest for Windows to find: it builds Debian's GoogleTest sources with the
# cross compiler, and a stub package file lets find_package(GTest) take the targets made here.
if(VORLIX_TESTS AND CMAKE_CROSSCOMPILING)
  set(VORLIX_GTEST_SOURCE /usr/src/googletest/googletest CACHE PATH "GoogleTest sources for the cross build")
  if(NOT EXISTS ${VORLIX_GTEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${VORLIX_GTEST_SOURCE} (Debian package googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  add_subdirectory(${VORLIX_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  set(VORLIX_GTEST_PACKAGE ${CMAKE_BINARY_DIR}/googletest-package)
  file(WRITE ${VORLIX_GTEST_PACKAGE}/GTestConfig.cmake
       "# GoogleTest is built from its sources in this build: GTest::gtest and GTest::gtest_main exist.\n")
  set(GTest_DIR ${VORLIX_GTEST_PACKAGE} CACHE PATH "" FORCE)
endif()

# Called once the top-level targets exist. The tool and the unit tests carry the manifest (resource 1
# of type RT_MANIFEST), so that the tests see file names as the tool does; the tests get the tests of
# the Windows platform layer and the POSIX calls that they use to set up their folders.
function(vorlix_windows_targets)
  foreach(target vorlix vorlix_unit_tests)
    if(TARGET ${target})
      target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src/app/vorlix.rc)
    endif()
  endforeach()
  if(TARGET vorlix_unit_tests)
    target_sources(vorlix_unit_tests PRIVATE ${CMAKE_SOURCE_DIR}/src/platform/platform_win32_test.cpp)
    target_compile_options(vorlix_unit_tests PRIVATE
      $<$<COMPILE_LANGUAGE:CXX>:-include${CMAKE_SOURCE_DIR}/tests/posix_calls_win32.h>)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vorlix_windows_targets)
