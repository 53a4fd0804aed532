# Cross build for arm64 (aarch64) Debian hosts from an x86-64 machine: the
# cross compilers of crossbuild-essential-arm64, the arm64 build
# dependencies from Debian's multiarch archive, and qemu-user to run what
# is built (the tests, and through them the tool) on the build machine.
#
# With KRAVN_INSTALL_MISSING on (the arm64 presets) what is missing is
# installed first, as for every other preset; that has to happen here,
# before the project checks its compilers.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(KRAVN_CROSS_TRIPLET aarch64-linux-gnu)
set(KRAVN_CROSS_SYSROOT /usr/${KRAVN_CROSS_TRIPLET})

if(NOT CMAKE_IN_TRY_COMPILE)
  include(${CMAKE_CURRENT_LIST_DIR}/KravnDeps.cmake)
  kravn_need_architecture("arm64 cross build" arm64)
  kravn_need_packages("arm64 cross build" crossbuild-essential-arm64 qemu-user-static)
  # What the built programs run on: the arm64 C and C++ runtimes of
  # Debian's multiarch archive (dpkg-shlibdeps of a package cross build
  # reads them too).
  kravn_need_packages("arm64 programs under qemu-user" libc6:arm64 libgcc-s1:arm64 libstdc++6:arm64)
  if(NOT DEFINED KRAVN_BUILD_TESTS OR KRAVN_BUILD_TESTS)
    kravn_need_packages("arm64 tests" libgtest-dev:arm64)
  endif()
  # kravncat's archives.
  kravn_need_packages("arm64 kravncat" libarchive-dev:arm64 nettle-dev:arm64)
endif()

set(CMAKE_C_COMPILER ${KRAVN_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KRAVN_CROSS_TRIPLET}-g++)

# Every program built here runs through the emulator: ctest, the discovery
# of the test cases, and each program a test starts as a process.  They
# load the multiarch runtimes (/lib/ld-linux-aarch64.so.1,
# /lib/aarch64-linux-gnu), loader and C library of one package.  The cross
# toolchain's own copy (qemu's -L /usr/aarch64-linux-gnu) is not used: its
# loader would still find the multiarch libc.so.6 of another version first
# once that is installed, and a loader and C library of two versions hang
# in fork.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64-static)

# Headers and libraries come from the arm64 multiarch directories
# (/usr/include, /usr/lib/aarch64-linux-gnu) or the cross sysroot; programs
# run at build time (scdoc, pkg-config) are the build machine's.
set(CMAKE_FIND_ROOT_PATH ${KRAVN_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
