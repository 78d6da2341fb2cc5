# Cross-build for 32-bit ARM Linux, hard-float ABI (armhf), with clang
# against the armhf libraries of the build machine's multiarch tree
# (Debian: libc6-dev:armhf, libstdc++-12-dev:armhf, libgcc-12-dev:armhf,
# libglib2.0-dev:armhf, binutils-arm-linux-gnueabihf). Tests run under
# qemu-user.
#
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf-clang.cmake
#
# ARMHF_SYSROOT: root of a device image or SDK to build against instead of
# the build machine's own multiarch tree (which is "/").
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(ARMHF_TRIPLE arm-linux-gnueabihf)
set(ARMHF_SYSROOT "/" CACHE PATH "Root holding the armhf headers and libraries")
# try_compile projects see the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ARMHF_SYSROOT)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${ARMHF_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${ARMHF_TRIPLE})
if(NOT ARMHF_SYSROOT STREQUAL "/")
  set(CMAKE_SYSROOT ${ARMHF_SYSROOT})
endif()

# The cross binutils: clang finds arm-linux-gnueabihf-ld itself; ar and
# ranlib must match the target's object format too.
set(CMAKE_AR ${ARMHF_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${ARMHF_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${ARMHF_TRIPLE}-strip CACHE FILEPATH "")

# Libraries and headers come from the target tree only; programs from the
# build machine.
set(CMAKE_FIND_ROOT_PATH ${ARMHF_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE ${ARMHF_TRIPLE})

# pkg-config (GLib) reads the target's .pc files, with their paths under
# the sysroot.
set(ENV{PKG_CONFIG_LIBDIR}
  "${ARMHF_SYSROOT}/usr/lib/${ARMHF_TRIPLE}/pkgconfig:${ARMHF_SYSROOT}/usr/share/pkgconfig")
if(NOT ARMHF_SYSROOT STREQUAL "/")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${ARMHF_SYSROOT})
endif()

# Test programs (gtest_discover_tests listing them at build time, and ctest)
# run under qemu-user; -L makes it load the ARM dynamic linker and libraries
# from the target tree.
find_program(ARMHF_QEMU qemu-arm)
if(ARMHF_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ARMHF_QEMU} -L ${ARMHF_SYSROOT})
endif()
