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
#   BRANNOC_CROSS_DIRECT_FIRST  ON where the build host's kernel may run the
#                            target's binaries itself (i386 on amd64): the
#                            emulator only where it does not
#
# The configure of the project (not CMake's own test projects) builds a
# trivial program with the cross compiler and runs it, directly first where
# BRANNOC_CROSS_DIRECT_FIRST says so, else (or when that fails, or with
# -DBRANNOC_FORCE_EMULATOR=ON) under the emulator; a program that runs
# neither way stops the configure with the reason. The cache keeps
#   BRANNOC_CROSS_RUNS_UNDER  the emulator the programs run under, or "" (directly)
#   BRANNOC_CROSS_HOW         how they run and why, in words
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
get_property(_brannoc_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(BRANNOC_CROSS_EMULATOR AND NOT _brannoc_in_try_compile)
  if(NOT DEFINED BRANNOC_FORCE_EMULATOR)
    set(_force OFF)
    if("$ENV{BRANNOC_FORCE_EMULATOR}" MATCHES "^(1|ON|on|yes|true)$")
      set(_force ON)
    endif()
    set(BRANNOC_FORCE_EMULATOR ${_force} CACHE BOOL
        "Run the target's programs under ${BRANNOC_CROSS_EMULATOR} even where the kernel runs them directly")
  endif()
  # In the build tree: a /tmp mounted noexec would say nothing of the kernel.
  set(_dir ${CMAKE_BINARY_DIR}/CMakeFiles/cross-probe)
  file(MAKE_DIRECTORY ${_dir})
  file(WRITE ${_dir}/probe.c "int main(void) { return 42; }\n")
  execute_process(COMMAND ${BRANNOC_CROSS_GNU_TYPE}-gcc -o ${_dir}/probe ${_dir}/probe.c
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${BRANNOC_CROSS_GNU_TYPE}-gcc cannot build a trivial program (${_rc}): ${_out}"
      "Install crossbuild-essential-<arch> (scripts/deps.sh).")
  endif()
  set(_under ${BRANNOC_CROSS_EMULATOR})
  set(_why "")
  if(BRANNOC_FORCE_EMULATOR)
    set(_why " (BRANNOC_FORCE_EMULATOR)")
  elseif(BRANNOC_CROSS_DIRECT_FIRST)
    execute_process(COMMAND ${_dir}/probe RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_VARIABLE _err)
    if(_rc EQUAL 42)
      set(_under "")
    else()
      string(STRIP "${_rc} ${_err}" _err)
      set(_why " (this kernel does not run them: ${_err})")
    endif()
  endif()
  if(_under)
    execute_process(COMMAND /usr/bin/${_under} ${_dir}/probe RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 42)
      string(STRIP "${_rc} ${_err}" _err)
      message(FATAL_ERROR "The ${BRANNOC_CROSS_MULTIARCH} programs cannot run on this machine${_why}, "
        "nor under /usr/bin/${_under}: ${_err}. Install qemu-user-static (scripts/deps.sh).")
    endif()
    set(_how "under ${_under}${_why}")
    set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/${_under})
  else()
    set(_how "directly (this kernel runs them)")
  endif()
  set(BRANNOC_CROSS_RUNS_UNDER "${_under}" CACHE INTERNAL "the emulator the target's programs run under")
  set(BRANNOC_CROSS_HOW "${_how}" CACHE INTERNAL "how the target's programs run")
  # Once a configure (the toolchain file is read more than once).
  get_property(_said GLOBAL PROPERTY BRANNOC_CROSS_HOW_SAID)
  if(NOT _said)
    message(STATUS "${BRANNOC_CROSS_MULTIARCH} programs run ${_how}")
    set_property(GLOBAL PROPERTY BRANNOC_CROSS_HOW_SAID ON)
  endif()
elseif(BRANNOC_CROSS_EMULATOR AND NOT BRANNOC_CROSS_DIRECT_FIRST)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/${BRANNOC_CROSS_EMULATOR})
endif()
