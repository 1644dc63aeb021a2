# step(COMMAND ...): runs a command in WORK and stops the calling script,
# showing its output, when it fails. Leaves its standard output in
# step_output and its standard error in step_error. Included by the CMake
# scripts of the install and package tests.
function(step)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
  set(step_error "${err}" PARENT_SCOPE)
endfunction()
