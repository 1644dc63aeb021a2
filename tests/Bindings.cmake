# check_bindings(ROOT PREFIX): the Python package and the MEX function
# installed under ROOT/PREFIX (PREFIX "" for cmake --install --prefix ROOT,
# "usr" for an unpacked package) load from there and draw the example as
# the installed facetrix-render does, depth map included. Needs WORK, PYTHON, PYTHON_DIR, MEX,
# OCTAVE and RENDER as the install and package tests get them; skips each
# binding that was not built. Included after Step.cmake.
set(FACETRIX_SOURCE ${CMAKE_CURRENT_LIST_DIR}/..)

function(check_bindings root prefix)
  set(base ${root})
  if(prefix)
    set(base ${root}/${prefix})
  endif()
  if(PYTHON_DIR AND RENDER)
    foreach(file __init__.py libfacetrix-gl.so)
      if(NOT EXISTS ${base}/${PYTHON_DIR}/facetrix/${file})
        message(FATAL_ERROR "the install lacks ${PYTHON_DIR}/facetrix/${file}")
      endif()
    endforeach()
    file(MAKE_DIRECTORY ${WORK}/python)
    step(${CMAKE_COMMAND} -E env PYTHONPATH=${base}/${PYTHON_DIR} ${PYTHON}
         ${FACETRIX_SOURCE}/python/tests/check_installed.py ${base}/${PYTHON_DIR} ${base}/bin/facetrix-render
         ${FACETRIX_SOURCE}/examples ${WORK}/python)
    if(NOT step_output STREQUAL "python ok\n")
      message(FATAL_ERROR "the installed Python module said: ${step_output}${step_error}")
    endif()
  endif()
  if(MEX AND OCTAVE AND RENDER)
    foreach(file facetrix_render.mex libfacetrix-gl.so)
      if(NOT EXISTS ${base}/lib/facetrix/octave/${file})
        message(FATAL_ERROR "the install lacks lib/facetrix/octave/${file}")
      endif()
    endforeach()
    file(WRITE ${WORK}/tri.ply "ply\nformat ascii 1.0\ncomment format for Facetrix\nelement vertex 3\n"
         "property float x\nproperty float y\nproperty float z\nelement face 1\n"
         "property list uchar int vertex_index\nelement edge 1\nproperty int vertex1\nproperty int vertex2\n"
         "end_header\n0 0 5\n1 0 5\n0 1 5\n3 0 2 1\n0 1\n")
    file(WRITE ${WORK}/tri.txt "4 3\n10 0 0 0\n0 10 0 0\n0 0 1 0\n")
    step(${base}/bin/facetrix-render --format mat --depth --out-dir ${WORK} ${WORK}/tri.ply ${WORK}/tri.txt)
    step(${CMAKE_COMMAND} -E env MEX_DIR=${base}/lib/facetrix/octave WORK=${WORK}
         ${OCTAVE} --no-gui --norc --no-history -q ${FACETRIX_SOURCE}/matlab/tests/check_installed.m)
    if(NOT step_output MATCHES "octave ok\n$")
      message(FATAL_ERROR "the installed MEX function said: ${step_output}${step_error}")
    endif()
  endif()
endfunction()
