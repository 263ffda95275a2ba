# SPDX-License-Identifier: Apache-2.0
# Part of the install script (see Install.cmake): writes Brannoc_WQ_Series.pc
# for the prefix being installed to and installs it.
#   BRANNOC_PC_TEMPLATE      the .pc.in file
#   BRANNOC_PC_WORK_DIR      where to write it
#   BRANNOC_PC_VERSION, BRANNOC_PC_LIBDIR, BRANNOC_PC_INCLUDEDIR,
#   BRANNOC_PC_TRANSLATIONSDIR
#   BRANNOC_PC_DESTINATION   its directory, relative to the prefix
foreach(dir BRANNOC_PC_LIBDIR BRANNOC_PC_INCLUDEDIR BRANNOC_PC_TRANSLATIONSDIR)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "\${prefix}/${${dir}}")
  endif()
endforeach()

# One work file per destination: a scratch install and a cpack run from the
# same build may run at the same time.
string(SHA1 _brannoc_pc_key "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(_brannoc_pc "${BRANNOC_PC_WORK_DIR}/${_brannoc_pc_key}/Brannoc_WQ_Series.pc")
configure_file("${BRANNOC_PC_TEMPLATE}" "${_brannoc_pc}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${BRANNOC_PC_DESTINATION}" TYPE FILE FILES "${_brannoc_pc}")
