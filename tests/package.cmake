# Builds the Debian package of the build tree with CPack, checks what it
# holds, unpacks it into a scratch directory and runs the unpacked facetrix
# on the example, once plainly and once with the system's libGL.so.1
# preloaded (Debian: libgl1): its output must be the build's, drawn through
# the package's own usr/lib/facetrix/libfacetrix-gl.so; the unpacked
# facetrix-convert, when built, converts the example. Called by CTest with
# FACETRIX_BUILD, FACETRIX_EXE, EXAMPLES, WORK, CONVERT and RENDER, and the
# bindings' PYTHON, PYTHON_DIR, MEX and OCTAVE (see Bindings.cmake).
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

include(${CMAKE_CURRENT_LIST_DIR}/Step.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Bindings.cmake)

# Into WORK, so that the build tree gets no package of its own.
step(cpack -G DEB --config ${FACETRIX_BUILD}/CPackConfig.cmake -B ${WORK})
file(GLOB debs ${WORK}/facetrix_*.deb)
list(LENGTH debs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "cpack wrote ${count} packages: ${debs}")
endif()

step(dpkg-deb -c ${debs})
set(files usr/bin/facetrix usr/lib/facetrix/libfacetrix-gl.so usr/share/man/man1/facetrix.1 usr/include/facetrix/Mesh.h
          usr/include/facetrix/Facetrix.h usr/lib/libfacetrix.a usr/lib/cmake/facetrix/facetrixConfig.cmake
          usr/lib/pkgconfig/facetrix.pc)
if(CONVERT)
  list(APPEND files usr/bin/facetrix-convert usr/share/man/man1/facetrix-convert.1)
endif()
if(RENDER)
  list(APPEND files usr/bin/facetrix-render usr/share/man/man1/facetrix-render.1 usr/lib/facetrix/libfacetrix-mat.so)
  # facetrix-render is built only with the cameras unit, and so with facetrix-cameras.
  list(APPEND files usr/bin/facetrix-cameras usr/share/man/man1/facetrix-cameras.1)
endif()
foreach(file ${files})
  string(FIND "${step_output}" " ./${file}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the package lacks ${file}:\n${step_output}")
  endif()
endforeach()

step(dpkg-deb -f ${debs} Package Version Depends Maintainer Description)
set(fields "Package: facetrix" "Depends: " "libosmesa6" "Maintainer: " "Description: ")
if(RENDER)
  list(APPEND fields "libmatio")  # for the MAT-file writer, which the tool loads itself
endif()
foreach(field ${fields})
  string(FIND "${step_output}" "${field}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the package's control lacks '${field}':\n${step_output}")
  endif()
endforeach()

step(dpkg-deb -x ${debs} ${WORK}/root)
step(${WORK}/root/usr/bin/facetrix ${EXAMPLES}/cube.ply ${EXAMPLES}/cube-camera.txt)
set(unpacked "${step_output}")
step(${FACETRIX_EXE} ${EXAMPLES}/cube.ply ${EXAMPLES}/cube-camera.txt)
if(NOT unpacked STREQUAL step_output)
  message(FATAL_ERROR "the packaged facetrix prints\n${unpacked}\nthe build's prints\n${step_output}")
endif()
step(${CMAKE_COMMAND} -E env LD_PRELOAD=libGL.so.1 ${WORK}/root/usr/bin/facetrix ${EXAMPLES}/cube.ply
     ${EXAMPLES}/cube-camera.txt)
if(NOT unpacked STREQUAL step_output OR NOT step_error STREQUAL "")
  message(FATAL_ERROR "with libGL.so.1 preloaded the packaged facetrix prints\n${step_output}${step_error}")
endif()
if(CONVERT)
  step(${WORK}/root/usr/bin/facetrix-convert ${EXAMPLES}/cube.ply ${WORK}/cube.ply --edges all)
endif()
if(RENDER)
  step(${WORK}/root/usr/bin/facetrix-render --format m --out-dir ${WORK} ${EXAMPLES}/cube.ply
       ${EXAMPLES}/cube-camera.txt)
  file(READ ${WORK}/cube-camera.m script)
  if(NOT script STREQUAL unpacked)
    message(FATAL_ERROR "the packaged facetrix-render writes another script than facetrix prints")
  endif()
  # MAT-files, through the package's own usr/lib/facetrix/libfacetrix-mat.so.
  step(${WORK}/root/usr/bin/facetrix-render --out-dir ${WORK} ${EXAMPLES}/cube.ply ${EXAMPLES}/cube-camera.txt)
  if(NOT EXISTS ${WORK}/cube-camera.mat)
    message(FATAL_ERROR "the packaged facetrix-render wrote no MAT-file")
  endif()
endif()
file(STRINGS ${WORK}/root/usr/lib/pkgconfig/facetrix.pc prefix REGEX "^prefix=")
if(NOT prefix STREQUAL "prefix=/usr")
  message(FATAL_ERROR "the packaged facetrix.pc says ${prefix}")
endif()
check_bindings(${WORK}/root usr)

# The bash completions: each built tool's is in the package, none of a tool
# not built, and bash-completion's loader, looking in the unpacked tree
# only, finds each and registers it for its command.
step(dpkg-deb -c ${debs})
set(listing "${step_output}")
set(completing facetrix facetrix-convert facetrix-cameras facetrix-render)
set(absent)
if(NOT CONVERT)
  list(REMOVE_ITEM completing facetrix-convert)
  list(APPEND absent facetrix-convert)
endif()
if(NOT RENDER)
  # facetrix-cameras may be built without facetrix-render: not checked then.
  list(REMOVE_ITEM completing facetrix-render facetrix-cameras)
  list(APPEND absent facetrix-render)
endif()
foreach(command ${completing})
  string(FIND "${listing}" " ./usr/share/bash-completion/completions/${command}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the package lacks the bash completion of ${command}:\n${listing}")
  endif()
endforeach()
foreach(command ${absent})
  string(FIND "${listing}" " ./usr/share/bash-completion/completions/${command}\n" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the package holds the bash completion of ${command}, which is not built")
  endif()
endforeach()
if(NOT EXISTS /usr/share/bash-completion/bash_completion)
  message(FATAL_ERROR "the completions' check needs bash-completion (Debian: bash-completion)")
endif()
foreach(command ${completing})
  step(${CMAKE_COMMAND} -E env XDG_DATA_DIRS=${WORK}/root/usr/share BASH_COMPLETION_USER_DIR=${WORK}/no-user-dir
       BASH_COMPLETION_USER_FILE=/dev/null
       bash -c "source /usr/share/bash-completion/bash_completion && __load_completion \"$1\" && complete -p \"$1\""
       bash ${command})
  if(NOT step_output MATCHES "^complete -F [_a-z]+ ${command}\n$")
    message(FATAL_ERROR "bash-completion loads no completion of ${command} from the package: ${step_output}")
  endif()
endforeach()
message(STATUS "the Debian package holds everything and its facetrix prints the build's output")
