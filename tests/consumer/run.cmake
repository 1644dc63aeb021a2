# Installs the built facetrix into a fresh prefix, then configures, builds
# and runs the consumer project against it. Called by CTest with
# FACETRIX_BUILD (the build tree), CONSUMER_SOURCE and WORK (a scratch
# directory).
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

function(step)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

step(${CMAKE_COMMAND} --install ${FACETRIX_BUILD} --prefix ${WORK}/prefix)
foreach(file bin/facetrix include/facetrix/Mesh.h include/facetrix/Facetrix.h lib/libfacetrix.a
             lib/cmake/facetrix/facetrixConfig.cmake)
  if(NOT EXISTS ${WORK}/prefix/${file})
    message(FATAL_ERROR "the install lacks ${file}")
  endif()
endforeach()
step(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${WORK}/build -DCMAKE_PREFIX_PATH=${WORK}/prefix)
step(${CMAKE_COMMAND} --build ${WORK}/build)
step(${WORK}/build/consumer ${WORK}/saved.ply)
if(NOT step_output STREQUAL "consumer ok\n")
  message(FATAL_ERROR "the consumer said: ${step_output}")
endif()
message(STATUS "installed facetrix builds and runs a consumer")
