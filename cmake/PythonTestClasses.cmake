# SPDX-License-Identifier: Apache-2.0
# brannoc_python_test_classes(OUT FILE...): "module.Class" for each
# unittest.TestCase class of the given Python test files, so that every class
# becomes a CTest entry of its own without a hand-kept list (the files are
# read again when they change).
function(brannoc_python_test_classes out)
  set(cases "")
  foreach(file ${ARGN})
    get_filename_component(module ${file} NAME_WE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(STRINGS ${file} lines REGEX "^class [A-Za-z0-9_]+\\(unittest\\.TestCase\\):")
    foreach(line ${lines})
      string(REGEX REPLACE "^class ([A-Za-z0-9_]+)\\(.*" "\\1" name "${line}")
      list(APPEND cases ${module}.${name})
    endforeach()
  endforeach()
  set(${out} ${cases} PARENT_SCOPE)
endfunction()

# brannoc_add_python_test_classes(PREFIX P [WITH_MODULE] LABEL L
#                                 ENVIRONMENT NAME=VALUE... FILES F...):
# a CTest entry P.Class (P.module.Class WITH_MODULE) for each test class of
# the files, which share one folder: Python3::Interpreter -m unittest -v
# module.Class run there, with the label, the environment and a time-out of
# 180 s.
function(brannoc_add_python_test_classes)
  cmake_parse_arguments(arg "WITH_MODULE" "PREFIX;LABEL" "ENVIRONMENT;FILES" ${ARGN})
  list(GET arg_FILES 0 first)
  get_filename_component(dir ${first} DIRECTORY)
  brannoc_python_test_classes(cases ${arg_FILES})
  foreach(module_case ${cases})
    if(arg_WITH_MODULE)
      set(name ${arg_PREFIX}.${module_case})
    else()
      string(REGEX REPLACE "^[^.]*\\." "${arg_PREFIX}." name ${module_case})
    endif()
    add_test(NAME ${name} COMMAND Python3::Interpreter -m unittest -v ${module_case} WORKING_DIRECTORY ${dir})
    set_tests_properties(${name} PROPERTIES TIMEOUT 180 LABELS ${arg_LABEL} ENVIRONMENT "${arg_ENVIRONMENT}")
  endforeach()
endfunction()
