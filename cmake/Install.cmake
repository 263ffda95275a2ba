# SPDX-License-Identifier: Apache-2.0
# Install rules, package config files and the Debian package.
#
#   cmake --install <build> [--prefix <dir>]
#     <libdir>/libBrannoc_WQ_Series.so.1 (+ .so.1.0.0, .so)
#     <includedir>/Brannoc_WQ_Series.h
#     <libdir>/pkgconfig/Brannoc_WQ_Series.pc
#     <libdir>/cmake/Brannoc_WQ_Series/   find_package(Brannoc_WQ_Series)
#     <bindir>/brannoc-host, brannoc-sim  (when they are built)
#     <bindir>/brannoc-gateway, its unit and example configuration  (gateway/CMakeLists.txt)
#     <mandir>/man1/, <datadir>/bash-completion/completions/  (ManPages.cmake)
#     <datadir>/Brannoc_WQ_Series/translations/*.qm  (top-level CMakeLists.txt)

# Directories as GNUInstallDirs gives them: lib/ under the default prefix,
# Debian's multiarch lib/<triplet>/ when configured with
# -DCMAKE_INSTALL_PREFIX=/usr.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(BRANNOC_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/Brannoc_WQ_Series")
# Where the .qm translations go (installed by the top-level CMakeLists.txt);
# the .pc file and the CMake package name it for hosts.
set(BRANNOC_TRANSLATIONS_INSTALL_DIR "${CMAKE_INSTALL_DATADIR}/Brannoc_WQ_Series/translations")
set(BRANNOC_PKGCONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

# The shared library only: brannoc_core is linked into it privately and is
# not part of the installed interface.
install(TARGETS Brannoc_WQ_Series EXPORT Brannoc_WQ_SeriesTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/Brannoc_WQ_Series.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT Brannoc_WQ_SeriesTargets
  NAMESPACE Brannoc_WQ_Series::
  DESTINATION ${BRANNOC_CMAKE_DIR})
configure_package_config_file(cmake/Brannoc_WQ_SeriesConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/Brannoc_WQ_SeriesConfig.cmake
  INSTALL_DESTINATION ${BRANNOC_CMAKE_DIR}
  PATH_VARS BRANNOC_TRANSLATIONS_INSTALL_DIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/Brannoc_WQ_SeriesConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/Brannoc_WQ_SeriesConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/Brannoc_WQ_SeriesConfigVersion.cmake
  DESTINATION ${BRANNOC_CMAKE_DIR})

# The .pc file names the prefix it is installed under, which is known only
# at install time (cmake --install --prefix): it is written then, by
# cmake/InstallPkgConfig.cmake.
install(CODE "
  set(BRANNOC_PC_TEMPLATE \"${CMAKE_CURRENT_LIST_DIR}/Brannoc_WQ_Series.pc.in\")
  set(BRANNOC_PC_WORK_DIR \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig\")
  set(BRANNOC_PC_VERSION \"${PROJECT_VERSION}\")
  set(BRANNOC_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(BRANNOC_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(BRANNOC_PC_TRANSLATIONSDIR \"${BRANNOC_TRANSLATIONS_INSTALL_DIR}\")
  set(BRANNOC_PC_DESTINATION \"${BRANNOC_PKGCONFIG_DIR}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/InstallPkgConfig.cmake\")
")

# The programs. brannoc-host loads the driver by name at run time (it does
# not link it), so an installed host finds the library through the dynamic
# loader's path: under /usr or /usr/local, or with LD_LIBRARY_PATH.
foreach(program brannoc-host brannoc-sim)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# Manual pages and bash completion, made from the programs' --help.
include(${CMAKE_CURRENT_LIST_DIR}/ManPages.cmake)

# The Debian packages are built from debian/ (scripts/package, or
# dpkg-buildpackage in the source tree); docs/packaging.md describes them.

if(BRANNOC_BUILD_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/install/CMakeLists.txt)
  add_subdirectory(tests/install)
endif()
