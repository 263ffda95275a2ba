# SPDX-License-Identifier: Apache-2.0
# 32-bit x86 (Debian i386) with the i686 cross compiler i686-linux-gnu-g++
# (crossbuild-essential-i386), which unlike gcc -m32 (g++-multilib) can be
# installed beside the ARM cross compilers.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/i386-linux-gnu.cmake ...
# An amd64 kernel with 32-bit execution runs the binaries directly: tests,
# test discovery and the manual pages run them as they are. Some amd64
# kernels are built or booted without it (a 32-bit program fails there with
# "Exec format error"); there they run under qemu-i386-static, as the ARM
# binaries run under theirs. DebianCross.cmake finds out which when the
# build is configured, by running a trivial 32-bit program;
# -DBRANNOC_FORCE_EMULATOR=ON (or BRANNOC_FORCE_EMULATOR=1 in the
# environment of the first configure) takes the emulator on any machine.
set(BRANNOC_CROSS_GNU_TYPE i686-linux-gnu)
set(BRANNOC_CROSS_MULTIARCH i386-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(BRANNOC_CROSS_EMULATOR qemu-i386-static)
set(BRANNOC_CROSS_DIRECT_FIRST ON)
include(${CMAKE_CURRENT_LIST_DIR}/DebianCross.cmake)
