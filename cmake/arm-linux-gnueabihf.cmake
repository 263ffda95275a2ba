# SPDX-License-Identifier: Apache-2.0
# 32-bit ARM, hard-float (Debian armhf) with arm-linux-gnueabihf-g++;
# binaries run under qemu-arm-static. The records have their 32-bit layouts
# here, as on i386.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake ...
set(BRANNOC_CROSS_GNU_TYPE arm-linux-gnueabihf)
set(BRANNOC_CROSS_MULTIARCH arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(BRANNOC_CROSS_EMULATOR qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/DebianCross.cmake)
