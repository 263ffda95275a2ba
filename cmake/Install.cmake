# Install rules, package config files and the Debian package.
#
#   cmake --install <build> [--prefix <dir>]
#     <libdir>/libBrannoc_WQ_Series.so.1 (+ .so.1.0.0, .so)
#     <includedir>/Brannoc_WQ_Series.h
#     <libdir>/pkgconfig/Brannoc_WQ_Series.pc
#     <libdir>/cmake/Brannoc_WQ_Series/   find_package(Brannoc_WQ_Series)
#     <bindir>/brannoc-host, brannoc-sim  (when they are built)
#   cpack -G DEB   (in the build directory)

# Directories as GNUInstallDirs gives them: lib/ under the default prefix,
# Debian's multiarch lib/<triplet>/ when configured with
# -DCMAKE_INSTALL_PREFIX=/usr.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(BRANNOC_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/Brannoc_WQ_Series")
set(BRANNOC_PKGCONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

# The shared library only: brannoc_core is linked into it privately and is
# not part of the installed interface.
install(TARGETS Brannoc_WQ_Series EXPORT Brannoc_WQ_SeriesTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES driver/Brannoc_WQ_Series.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT Brannoc_WQ_SeriesTargets
  NAMESPACE Brannoc_WQ_Series::
  DESTINATION ${BRANNOC_CMAKE_DIR})
configure_package_config_file(cmake/Brannoc_WQ_SeriesConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/Brannoc_WQ_SeriesConfig.cmake
  INSTALL_DESTINATION ${BRANNOC_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/Brannoc_WQ_SeriesConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/Brannoc_WQ_SeriesConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/Brannoc_WQ_SeriesConfigVersion.cmake
  DESTINATION ${BRANNOC_CMAKE_DIR})

# The .pc file names the prefix it is installed under, which is known only
# at install time (cmake --install --prefix, or /usr under cpack): it is
# written then, by cmake/InstallPkgConfig.cmake.
install(CODE "
  set(BRANNOC_PC_TEMPLATE \"${CMAKE_CURRENT_LIST_DIR}/Brannoc_WQ_Series.pc.in\")
  set(BRANNOC_PC_WORK_DIR \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig\")
  set(BRANNOC_PC_VERSION \"${PROJECT_VERSION}\")
  set(BRANNOC_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(BRANNOC_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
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

# Debian package: one package with the library, the header, the package
# config files and the programs. Dependencies come from dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brannoc-wq-series)
set(CPACK_PACKAGE_VENDOR "Brannoc")
set(CPACK_PACKAGE_CONTACT "Brannoc driver team <driver@brannoc.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Modbus RTU driver for Brannoc WQ controllers")
set(CPACK_PACKAGE_DESCRIPTION
  "Communication driver that an HMI host program loads to talk Modbus RTU to\nBrannoc WQ series controllers, with a command-line host and a controller\nsimulator.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The package's architecture is the one built for (i386 under the 32-bit
# toolchain), not necessarily the build machine's.
if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_LIBRARY_ARCHITECTURE MATCHES "^i386")
  set(BRANNOC_DEB_ARCHITECTURE i386)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE BRANNOC_DEB_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(BRANNOC_DEB_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${BRANNOC_DEB_ARCHITECTURE})
endif()
include(CPack)

if(BRANNOC_BUILD_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/install/CMakeLists.txt)
  add_subdirectory(tests/install)
endif()
