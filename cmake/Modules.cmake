# SPDX-License-Identifier: Apache-2.0
# The library's folders are modules with the dependencies that
# cmake/module_table.txt allows. Each library target compiles against an
# include tree of its own that holds links to its folder and to what it may
# use, and nothing else, so a forbidden include does not compile.

file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/module_table.txt _brannoc_table_lines REGEX "^[a-z/]+:")
foreach(_line IN LISTS _brannoc_table_lines)
  string(REGEX MATCH "^([a-z/]+):(.*)$" _match "${_line}")
  separate_arguments(_uses UNIX_COMMAND "${CMAKE_MATCH_2}")
  set(BRANNOC_MODULE_USES_${CMAKE_MATCH_1} ${_uses})
endforeach()

# brannoc_entries_tree(NAME VAR ENTRIES...): makes the include tree NAME, of
# links to the entries of a row of the module table, and sets VAR to its
# root. The entry "include" stands for the public header folder, whose
# headers are linked at the root, so that they are included by their
# installed names ("Brannoc_WQ_Series.h") as a host includes them. An entry
# FOLDER/* stands for the headers directly in FOLDER, not its subfolders
# (gateway's "host/*": the host's core, not its commands).
function(brannoc_entries_tree name var)
  set(root ${CMAKE_BINARY_DIR}/module-include/${name})
  file(MAKE_DIRECTORY ${root})
  foreach(entry ${ARGN})
    if(entry STREQUAL "include")
      file(GLOB headers RELATIVE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/include/*.h)
      foreach(h ${headers})
        if(NOT EXISTS ${root}/${h})
          file(CREATE_LINK ${PROJECT_SOURCE_DIR}/include/${h} ${root}/${h} SYMBOLIC)
        endif()
      endforeach()
      continue()
    endif()
    if(entry MATCHES "^([a-z/]+)/\\*$")
      set(dir ${CMAKE_MATCH_1})
      file(MAKE_DIRECTORY ${root}/${dir})
      file(GLOB headers RELATIVE ${PROJECT_SOURCE_DIR}/${dir} ${PROJECT_SOURCE_DIR}/${dir}/*.h)
      foreach(h ${headers})
        if(NOT EXISTS ${root}/${dir}/${h})
          file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${dir}/${h} ${root}/${dir}/${h} SYMBOLIC)
        endif()
      endforeach()
      continue()
    endif()
    get_filename_component(parent ${root}/${entry} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    if(NOT EXISTS ${root}/${entry})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${entry} ${root}/${entry} SYMBOLIC)
    endif()
  endforeach()
  set(${var} ${root} PARENT_SCOPE)
endfunction()

# brannoc_include_tree(FOLDER VAR): the include tree of FOLDER: links to the
# folder and to what its row names.
function(brannoc_include_tree folder var)
  brannoc_entries_tree(${folder} root ${folder} ${BRANNOC_MODULE_USES_${folder}})
  set(${var} ${root} PARENT_SCOPE)
endfunction()

# brannoc_program_includes(TARGET FOLDER [PUBLIC|PRIVATE]): gives a target of
# a program's folder (host, sim, gateway) the include tree of that folder, as the
# library modules have theirs.
function(brannoc_program_includes target folder scope)
  brannoc_include_tree(${folder} root)
  target_include_directories(${target} ${scope} ${root})
endfunction()

# brannoc_module(FOLDER SOURCES...): the static library brannoc_FOLDER.
function(brannoc_module folder)
  set(target brannoc_${folder})
  add_library(${target} STATIC ${ARGN})
  brannoc_include_tree(${folder} root)
  target_include_directories(${target} PRIVATE ${root})
  target_link_libraries(${target} PUBLIC Qt5::Core)
  target_compile_definitions(${target} PUBLIC BRANNOC_BUILDING_LIBRARY)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  foreach(dep ${BRANNOC_MODULE_USES_${folder}})
    if(TARGET brannoc_${dep})
      target_link_libraries(${target} PUBLIC brannoc_${dep})
    endif()
  endforeach()
endfunction()

# brannoc_header_module(FOLDER): the interface library brannoc_FOLDER of a
# folder of headers alone, whose row names nothing. What links it sees that
# folder on its include path and nothing more.
function(brannoc_header_module folder)
  set(target brannoc_${folder})
  add_library(${target} INTERFACE)
  brannoc_include_tree(${folder} root)
  target_include_directories(${target} INTERFACE ${root})
endfunction()
