# SPDX-License-Identifier: Apache-2.0
# 64-bit ARM (Debian arm64) with aarch64-linux-gnu-g++; binaries run under
# qemu-aarch64-static.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake ...
set(BRANNOC_CROSS_GNU_TYPE aarch64-linux-gnu)
set(BRANNOC_CROSS_MULTIARCH aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(BRANNOC_CROSS_EMULATOR qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/DebianCross.cmake)
