# SPDX-License-Identifier: Apache-2.0
# brannoc_pymodbus_python(OUT): a Python interpreter that has pymodbus (its
# server and its client), for the tests against that peer. Debian's
# python3-pymodbus is installed for Debian's own python3; an interpreter
# found ahead of it (pyenv, a virtual environment) may not see it, and then
# /usr/bin/python3 is taken. Without pymodbus the found interpreter is
# given all the same, and the tests that need it fail rather than being left
# out.
function(brannoc_pymodbus_python out)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  set(python ${Python3_EXECUTABLE})
  execute_process(COMMAND ${python} -c "import pymodbus.server, pymodbus.client" RESULT_VARIABLE no_pymodbus
                  OUTPUT_QUIET ERROR_QUIET)
  if(NOT no_pymodbus EQUAL 0)
    find_program(BRANNOC_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
    if(BRANNOC_SYSTEM_PYTHON3)
      set(python ${BRANNOC_SYSTEM_PYTHON3})
    endif()
  endif()
  set(${out} ${python} PARENT_SCOPE)
endfunction()
