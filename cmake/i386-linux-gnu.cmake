# SPDX-License-Identifier: Apache-2.0
# 32-bit x86 (Debian i386) with the i686 cross compiler i686-linux-gnu-g++
# (crossbuild-essential-i386), which unlike gcc -m32 (g++-multilib) can be
# installed beside the ARM cross compilers.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/i386-linux-gnu.cmake ...
# An amd64 kernel runs the binaries directly, so there is no emulator: tests,
# test discovery and the manual pages run them as they are.
set(BRANNOC_CROSS_GNU_TYPE i686-linux-gnu)
set(BRANNOC_CROSS_MULTIARCH i386-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(BRANNOC_CROSS_EMULATOR "")
include(${CMAKE_CURRENT_LIST_DIR}/DebianCross.cmake)
