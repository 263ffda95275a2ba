# SPDX-License-Identifier: Apache-2.0
# Shared part of the cross toolchain files (i386-linux-gnu.cmake,
# aarch64-linux-gnu.cmake, arm-linux-gnueabihf.cmake): Debian's cross
# compilers (crossbuild-essential-<arch>) against Debian's packages of the
# target architecture (qtbase5-dev:<arch> and others), installed side by side
# in the multiarch directories /usr/lib/<multiarch>.
#
# The including file sets:
#   BRANNOC_CROSS_GNU_TYPE   compiler prefix, e.g. aarch64-linux-gnu
#   BRANNOC_CROSS_MULTIARCH  multiarch directory name, e.g. aarch64-linux-gnu
#   CMAKE_SYSTEM_PROCESSOR
#   BRANNOC_CROSS_EMULATOR   (optional) qemu-user program that runs the
#                            target's binaries on the build host
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${BRANNOC_CROSS_GNU_TYPE}-gcc)
set(CMAKE_CXX_COMPILER ${BRANNOC_CROSS_GNU_TYPE}-g++)

# Libraries, headers and CMake packages come from the target's multiarch
# directories under /usr; programs (moc, lrelease, help2man) from the build
# host.
set(CMAKE_LIBRARY_ARCHITECTURE ${BRANNOC_CROSS_MULTIARCH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
list(APPEND CMAKE_PREFIX_PATH /usr/lib/${BRANNOC_CROSS_MULTIARCH}/cmake)

# pkgconf:<arch> installs <gnu-type>-pkg-config, which reads the target's .pc
# files only.
set(PKG_CONFIG_EXECUTABLE /usr/bin/${BRANNOC_CROSS_GNU_TYPE}-pkg-config CACHE FILEPATH "pkg-config of the target")

# Test discovery, CTest and the manual pages run the target's programs
# through the emulator. The target's dynamic loader and libraries are those
# of its multiarch packages (libc6:<arch>, libqt5core5a:<arch>) in the root
# file system, where qemu finds them without a sysroot.
if(BRANNOC_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/${BRANNOC_CROSS_EMULATOR})
endif()
