# The Windows build (cmake/toolchains/x86_64-w64-mingw32.cmake), step by step towards the
# core: what of the tree it builds so far, over the prefix of scripts/windows/build-deps.sh
# (CMAKE_PREFIX_PATH). Tests run through Wine: the toolchain's CMAKE_CROSSCOMPILING_EMULATOR,
# scripts/windows/wine-run.

find_package(Threads REQUIRED)

add_library(kavrel_warnings INTERFACE)
target_compile_options(kavrel_warnings INTERFACE -Wall -Wextra)

add_subdirectory(src/platform)

if(KAVREL_BUILD_TESTS)
  enable_testing()
  include(GoogleTest)
  # GoogleTest from Debian's source copy (libgtest-dev), compiled for Windows.
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  add_subdirectory(tests/platform)
endif()
