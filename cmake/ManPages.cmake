# SPDX-License-Identifier: Apache-2.0
# Manual pages (help2man) and bash completion of brannoc-host and
# brannoc-sim, made from each program's --help when it is built, so that
# they follow its options. A cross build runs the programs through
# CMAKE_CROSSCOMPILING_EMULATOR. Sanitizer builds make neither: their
# programs report at exit what a help page does not need.
#
#   <mandir>/man1/brannoc-host.1, brannoc-sim.1
#   <datadir>/bash-completion/completions/brannoc-host, brannoc-sim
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

# The pages point to the documents as the tools package installs them
# (debian/brannoc-wq-series-tools.docs and .examples: <datadir>/doc/<package>/,
# /usr/share/doc/... for the package), never to the source tree. dh_compress
# compresses those over 4 KiB, so such a page names NAME.md.gz. A source path
# docs/NAME.md in a --help becomes the installed one on the page;
# Programs.ManPages and Package.Contents refuse a page that names a source path.
set(_brannoc_doc_dir "${CMAKE_INSTALL_FULL_DATADIR}/doc/brannoc-wq-series-tools")
set(_brannoc_doc_map "")
set(_docs_list ${PROJECT_SOURCE_DIR}/debian/brannoc-wq-series-tools.docs)
if(EXISTS ${_docs_list})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_docs_list})
  file(STRINGS ${_docs_list} _docs REGEX "[^ ]")
  foreach(doc ${_docs})
    get_filename_component(_name ${doc} NAME)
    set(_installed ${_name})
    if(EXISTS ${PROJECT_SOURCE_DIR}/${doc})
      file(SIZE ${PROJECT_SOURCE_DIR}/${doc} _size)
      if(_size GREATER 4096)
        set(_installed ${_name}.gz)
      endif()
    endif()
    set(_brannoc_doc_${_name} "${_brannoc_doc_dir}/${_installed}")
    # SOURCE=INSTALLED pairs, separated by "|".
    list(APPEND _brannoc_doc_map "${doc}=${_brannoc_doc_dir}/${_installed}")
  endforeach()
endif()
string(JOIN "|" _brannoc_doc_map ${_brannoc_doc_map})
foreach(doc host-program.md project-file.md simulator.md)
  if(NOT _brannoc_doc_${doc})
    set(_brannoc_doc_${doc} "${doc} (in the source tree's docs/)")
  endif()
endforeach()
set(_brannoc_examples "${_brannoc_doc_dir}/examples")
# In roff a path's "-" is written "\-", so that it shows (and copies) as the
# character it is.
foreach(v _brannoc_doc_host-program.md _brannoc_doc_project-file.md _brannoc_doc_simulator.md _brannoc_examples)
  string(REPLACE "-" "\\-" ${v} "${${v}}")
endforeach()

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

set(_emulator "")
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 _emulator)
endif()

foreach(program brannoc-host brannoc-sim)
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
              "${_subs_${program}}" "${_see_${program}}" "${_brannoc_doc_map}" "${_extras_${program}}"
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
