# SPDX-License-Identifier: Apache-2.0
# Manual pages (help2man) and bash completion of brannoc-host, brannoc-sim
# and brannoc-gateway, made from each program's --help when it is built, so that
# they follow its options. A cross build runs the programs through
# CMAKE_CROSSCOMPILING_EMULATOR. Sanitizer builds make neither: their
# programs report at exit what a help page does not need.
#
#   <mandir>/man1/brannoc-host.1, brannoc-sim.1, brannoc-gateway.1
#   <datadir>/bash-completion/completions/brannoc-host, brannoc-sim, brannoc-gateway
include(GNUInstallDirs)

find_program(BRANNOC_HELP2MAN help2man)
set(BRANNOC_MAN_PAGES "")
set(BRANNOC_COMPLETIONS "")
if(BRANNOC_SANITIZE OR BRANNOC_FUZZ)
  return()
endif()

# The sub-commands brannoc-host may have, the default first; only those that
# answer --help with a help of their own are listed.
set(BRANNOC_HOST_SUBCOMMANDS run read plan check copy trend scan)

# The pages point to the documents as the program's package installs them
# (debian/PACKAGE.docs and .examples: <datadir>/doc/PACKAGE/, /usr/share/doc/...
# for the package), never to the source tree: brannoc-host and brannoc-sim
# are in brannoc-wq-series-tools, brannoc-gateway in
# brannoc-wq-series-gateway. dh_compress compresses those over 4 KiB, so such
# a page names NAME.md.gz. A source path docs/NAME.md in a --help becomes the
# installed one on the page; Programs.ManPages and Package.Contents refuse a
# page that names a source path.
# brannoc_doc_map(PACKAGE PREFIX): PREFIX_map, the "SOURCE=INSTALLED" pairs of
# the package's documents separated by "|", and PREFIX_<name> the installed
# path of each (roff: "-" written "\-"), or "<name> (in the source tree's
# docs/)" where the package does not list it.
function(brannoc_doc_map package prefix)
  set(dir "${CMAKE_INSTALL_FULL_DATADIR}/doc/${package}")
  set(map "")
  set(list ${PROJECT_SOURCE_DIR}/debian/${package}.docs)
  if(EXISTS ${list})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
    file(STRINGS ${list} docs REGEX "[^ ]")
    foreach(doc ${docs})
      get_filename_component(name ${doc} NAME)
      set(installed ${name})
      if(EXISTS ${PROJECT_SOURCE_DIR}/${doc})
        file(SIZE ${PROJECT_SOURCE_DIR}/${doc} size)
        if(size GREATER 4096)
          set(installed ${name}.gz)
        endif()
      endif()
      set(path_${name} "${dir}/${installed}")
      list(APPEND map "${doc}=${dir}/${installed}")
    endforeach()
  endif()
  foreach(doc ${ARGN})
    if(NOT path_${doc})
      set(path_${doc} "${doc} (in the source tree's docs/)")
    endif()
    string(REPLACE "-" "\\-" path_${doc} "${path_${doc}}")
    set(${prefix}_${doc} "${path_${doc}}" PARENT_SCOPE)
  endforeach()
  string(JOIN "|" map ${map})
  set(${prefix}_map "${map}" PARENT_SCOPE)
  string(REPLACE "-" "\\-" examples "${dir}/examples")
  set(${prefix}_examples "${examples}" PARENT_SCOPE)
endfunction()
brannoc_doc_map(brannoc-wq-series-tools _brannoc_doc host-program.md project-file.md simulator.md)
brannoc_doc_map(brannoc-wq-series-gateway _gateway_doc gateway.md project-file.md)
set(_brannoc_examples "${_brannoc_doc_examples}")

set(_name_brannoc-host "host program for Brannoc WQ controllers over Modbus RTU")
string(JOIN " " _subs_brannoc-host ${BRANNOC_HOST_SUBCOMMANDS})
# SEE ALSO lines, separated by "|".
set(_see_brannoc-host ".BR brannoc-sim (1)"
  ".PP" "Every option and the live view in detail:" ".br" "${_brannoc_doc_host-program.md}"
  ".PP" "The project file format, with an example for every family:" ".br" "${_brannoc_doc_project-file.md}"
  ".PP" "An example project, which brannoc\\-sim \\-\\-demo answers:" ".br" "${_brannoc_examples}/demo.project")
string(JOIN "|" _see_brannoc-host ${_see_brannoc-host})
# Sections of the page beyond the --help: the address, project file and
# write formats, the two things needed to do anything.
set(_extras_brannoc-host ${PROJECT_SOURCE_DIR}/host/brannoc-host.h2m)
set(_name_brannoc-sim "Brannoc WQ controller simulator, a Modbus RTU slave")
set(_subs_brannoc-sim "")
set(_extras_brannoc-sim "")
set(_see_brannoc-sim ".BR brannoc-host (1)"
  ".PP" "The memory map, faults, init and dump files in detail:" ".br" "${_brannoc_doc_simulator.md}")
string(JOIN "|" _see_brannoc-sim ${_see_brannoc-sim})
# The gateway's page adds the topics, the files and the service.
set(_name_brannoc-gateway "MQTT gateway for Brannoc WQ controllers over Modbus RTU")
set(_subs_brannoc-gateway "")
# It names the configuration and unit directories as they are installed
# (gateway/CMakeLists.txt).
set(_extras_brannoc-gateway ${CMAKE_CURRENT_BINARY_DIR}/man/brannoc-gateway.h2m)
if(TARGET brannoc-gateway)
  string(REPLACE "-" "\\-" CONF_DIR_ROFF "${BRANNOC_GATEWAY_CONF_DIR}")
  string(REPLACE "-" "\\-" UNIT_DIR_ROFF "${BRANNOC_GATEWAY_UNIT_DIR}")
  configure_file(${PROJECT_SOURCE_DIR}/gateway/brannoc-gateway.h2m.in ${_extras_brannoc-gateway} @ONLY)
endif()
set(_see_brannoc-gateway ".BR brannoc-host (1),"
  ".BR systemd.exec (5),"
  ".BR mosquitto_sub (1)"
  ".PP" "The topics, the meta, sets and their results in detail:" ".br" "${_gateway_doc_gateway.md}"
  ".PP" "The project file format:" ".br" "${_gateway_doc_project-file.md}")
string(JOIN "|" _see_brannoc-gateway ${_see_brannoc-gateway})

set(_emulator "")
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 _emulator)
endif()

set(_brannoc_doc_map_brannoc-host "${_brannoc_doc_map}")
set(_brannoc_doc_map_brannoc-sim "${_brannoc_doc_map}")
set(_brannoc_doc_map_brannoc-gateway "${_gateway_doc_map}")
foreach(program brannoc-host brannoc-sim brannoc-gateway)
  if(NOT TARGET ${program})
    continue()
  endif()
  set(completion ${CMAKE_CURRENT_BINARY_DIR}/completion/${program})
  add_custom_command(OUTPUT ${completion}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/completion
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/make-completion.sh ${completion} "${_subs_${program}}"
            $<TARGET_FILE:${program}> ${_emulator}
    DEPENDS ${program} ${CMAKE_CURRENT_LIST_DIR}/make-completion.sh VERBATIM)
  list(APPEND BRANNOC_COMPLETIONS ${completion})
  if(BRANNOC_HELP2MAN)
    set(page ${CMAKE_CURRENT_BINARY_DIR}/man/${program}.1)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
      COMMAND ${CMAKE_CURRENT_LIST_DIR}/make-man-page.sh ${page} ${PROJECT_VERSION} "${_name_${program}}"
              "${_subs_${program}}" "${_see_${program}}" "${_brannoc_doc_map_${program}}" "${_extras_${program}}"
              $<TARGET_FILE:${program}> ${_emulator}
      DEPENDS ${program} ${CMAKE_CURRENT_LIST_DIR}/make-man-page.sh ${_extras_${program}} VERBATIM)
    list(APPEND BRANNOC_MAN_PAGES ${page})
  endif()
endforeach()

if(BRANNOC_COMPLETIONS OR BRANNOC_MAN_PAGES)
  add_custom_target(brannoc_program_docs ALL DEPENDS ${BRANNOC_COMPLETIONS} ${BRANNOC_MAN_PAGES})
  install(FILES ${BRANNOC_COMPLETIONS} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  if(BRANNOC_MAN_PAGES)
    install(FILES ${BRANNOC_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  elseif(TARGET brannoc-host)
    message(STATUS "help2man not found: no manual pages")
  endif()
endif()
