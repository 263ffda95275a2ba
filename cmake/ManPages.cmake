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
set(BRANNOC_HOST_SUBCOMMANDS run read plan check copy)
set(_brannoc_doc_dir "${CMAKE_INSTALL_FULL_DATADIR}/doc/brannoc-wq-series-tools")

set(_name_brannoc-host "host program for Brannoc WQ controllers over Modbus RTU")
string(JOIN " " _subs_brannoc-host ${BRANNOC_HOST_SUBCOMMANDS})
# SEE ALSO lines, separated by "|".
set(_see_brannoc-host ".BR brannoc-sim (1)|.PP|Every option, the live view and the project file format in detail: host-program.md and project-file.md in ${_brannoc_doc_dir}.")
set(_name_brannoc-sim "Brannoc WQ controller simulator, a Modbus RTU slave")
set(_subs_brannoc-sim "")
set(_see_brannoc-sim ".BR brannoc-host (1)|.PP|The memory map, faults, init and dump files in detail: simulator.md in ${_brannoc_doc_dir}.")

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
              "${_subs_${program}}" "${_see_${program}}" $<TARGET_FILE:${program}> ${_emulator}
      DEPENDS ${program} ${CMAKE_CURRENT_LIST_DIR}/make-man-page.sh VERBATIM)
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
