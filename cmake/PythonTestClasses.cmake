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
