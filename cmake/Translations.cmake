# SPDX-License-Identifier: Apache-2.0
# Translations of the editor messages: the Qt Linguist sources live in
# translations/ (kept up to date with scripts/update-translations); the .qm
# files are built with lrelease and installed for hosts to load, and the
# tests check the sources with lupdate.
#
# Both tools are Qt 5's own, from Debian's qttools5-dev-tools
# (/usr/lib/qt5/bin). qtchooser's /usr/bin/lrelease is only a wrapper that
# execs the tool of the selected Qt: without qttools5-dev-tools it fails at
# build time ("could not exec"). So the tool is looked for in Qt 5's own
# directories first, and the one found must run (-version) when the build is
# configured.
#
#   BRANNOC_LRELEASE, BRANNOC_LUPDATE   the tools (cached)
#   BRANNOC_QM_FILES                    the .qm files built (brannoc_translations)
option(BRANNOC_TRANSLATIONS "Build the .qm translations (needs Qt 5's lrelease, Debian's qttools5-dev-tools)" ON)

set(BRANNOC_QM_FILES "")
if(NOT BRANNOC_TRANSLATIONS)
  message(STATUS "translations: off (-DBRANNOC_TRANSLATIONS=OFF): no .qm files, their tests skip")
  return()
endif()

# Qt 5's directories of programs: the one Qt's CMake package names for
# qmake (on Debian a directory of links into /usr/lib/qt5/bin) and Debian's.
set(brannoc_qt_bin /usr/lib/qt5/bin)
if(TARGET Qt5::qmake)
  get_target_property(brannoc_qmake Qt5::qmake IMPORTED_LOCATION)
  if(brannoc_qmake)
    get_filename_component(brannoc_qmake_dir ${brannoc_qmake} DIRECTORY)
    list(APPEND brannoc_qt_bin ${brannoc_qmake_dir})
  endif()
endif()

# brannoc_qt_tool(VAR NAME): VAR is Qt 5's NAME, one that runs; a configure
# that cannot find one stops with what to install.
function(brannoc_qt_tool var name)
  # A cached tool that no longer runs (a wrapper found by an older
  # configure, a package removed since) is looked for again.
  foreach(pass cached search)
    if(pass STREQUAL "search")
      unset(${var} CACHE)
      find_program(${var} NAMES ${name} PATHS ${brannoc_qt_bin} NO_DEFAULT_PATH)
      if(NOT ${var})
        unset(${var} CACHE)
        find_program(${var} NAMES ${name}-qt5 ${name})
      endif()
    endif()
    if(${var})
      execute_process(COMMAND ${${var}} -version RESULT_VARIABLE rc
        OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
      if(rc EQUAL 0)
        return()
      endif()
      string(STRIP "${err}${out}" why)
      set(tried "${${var}} does not run (${why})")
    else()
      set(tried "no ${name} in ${brannoc_qt_bin} nor on PATH")
    endif()
  endforeach()
  message(FATAL_ERROR "Qt 5's ${name} is needed to build the translations, and ${tried}. "
    "Install Debian's qttools5-dev-tools (scripts/deps.sh build installs it), "
    "or configure with -DBRANNOC_TRANSLATIONS=OFF to build without them.")
endfunction()

brannoc_qt_tool(BRANNOC_LRELEASE lrelease)
if(BRANNOC_BUILD_TESTS)
  brannoc_qt_tool(BRANNOC_LUPDATE lupdate)
endif()

file(GLOB BRANNOC_TS_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/translations/*.ts)
foreach(ts ${BRANNOC_TS_FILES})
  get_filename_component(name ${ts} NAME_WE)
  set(qm ${PROJECT_BINARY_DIR}/translations/${name}.qm)
  add_custom_command(OUTPUT ${qm}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/translations
    COMMAND ${BRANNOC_LRELEASE} -silent ${ts} -qm ${qm}
    DEPENDS ${ts} VERBATIM)
  list(APPEND BRANNOC_QM_FILES ${qm})
endforeach()
add_custom_target(brannoc_translations ALL DEPENDS ${BRANNOC_QM_FILES})
