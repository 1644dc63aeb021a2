# Installs the built facetrix into a fresh prefix, then configures, builds
# and runs the consumer project against it, once the CMake way and once with
# nothing but a compiler line and pkg-config's flags, and renders the
# installed manual pages. Called by CTest with FACETRIX_BUILD (the build
# tree), CONSUMER_SOURCE, WORK (a scratch directory), CXX (the compiler),
# CONVERT and RENDER (whether facetrix-convert and facetrix-render are
# built), PYTHON, PYTHON_DIR, MEX and OCTAVE (the bindings, see
# Bindings.cmake).
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

include(${CMAKE_CURRENT_LIST_DIR}/../Step.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../Bindings.cmake)

step(${CMAKE_COMMAND} --install ${FACETRIX_BUILD} --prefix ${WORK}/prefix)
set(pages facetrix.1)
set(files bin/facetrix include/facetrix/Mesh.h include/facetrix/Facetrix.h lib/libfacetrix.a
          lib/cmake/facetrix/facetrixConfig.cmake lib/pkgconfig/facetrix.pc share/man/man1/facetrix.1)
if(CONVERT)
  list(APPEND pages facetrix-convert.1)
  list(APPEND files bin/facetrix-convert share/man/man1/facetrix-convert.1)
endif()
if(RENDER)
  list(APPEND pages facetrix-render.1)
  list(APPEND files bin/facetrix-render share/man/man1/facetrix-render.1)
  # facetrix-render is built only with the cameras unit, and so with facetrix-cameras.
  list(APPEND pages facetrix-cameras.1)
  list(APPEND files bin/facetrix-cameras share/man/man1/facetrix-cameras.1)
endif()
foreach(file ${files})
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

# A plain compiler line with pkg-config's flags, as a Makefile would do it.
step(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${WORK}/prefix/lib/pkgconfig pkg-config --cflags --libs facetrix)
string(STRIP "${step_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
step(${CXX} -std=c++17 ${CONSUMER_SOURCE}/main.cpp ${flags} -o ${WORK}/consumer-pc)
step(${WORK}/consumer-pc ${WORK}/saved-pc.ply)
if(NOT step_output STREQUAL "consumer ok\n")
  message(FATAL_ERROR "the consumer built with pkg-config said: ${step_output}")
endif()

# The manual pages render without a single warning.
foreach(page ${pages})
  step(groff -man -ww -z -Tutf8 ${WORK}/prefix/share/man/man1/${page})
  if(NOT step_output STREQUAL "" OR NOT step_error STREQUAL "")
    message(FATAL_ERROR "groff warns about ${page}:\n${step_output}${step_error}")
  endif()
endforeach()
# The Python module and the MEX function, run from the prefix.
check_bindings(${WORK}/prefix "")
message(STATUS "installed facetrix builds and runs a consumer, with CMake and with pkg-config")
