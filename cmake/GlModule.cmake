# libfacetrix-gl.so: the renderer as a shared module loaded with dlopen
# (see src/GlRenderer.h), by the bindings and by the command-line tools that
# draw. Each binding's folder in the build tree and in the install gets its
# own copy beside the binding; the tools find the one beside them in the
# build tree and the one in lib/facetrix/ of an install (kGlToolFolder in
# src/GlRenderer.cpp names the same folder).
# A module of the tools, `target` built from `source` as lib`name`.so into
# the tools' folder of the build tree and installed into lib/facetrix, where
# toolModulePath() in src/GlRenderer.h looks for it; it exports only its
# entry points (default visibility).
function(facetrix_tool_module target name source)
  add_library(${target} MODULE ${source})
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}
    OUTPUT_NAME ${name}
    PREFIX lib
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  # Every symbol resolved at link time: a module that loads must work. (Not
  # with clang's sanitizers, whose runtime is linked into executables only
  # and so stays unresolved in any shared object.)
  if(NOT (FACETRIX_SANITIZERS AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION lib/facetrix)
endfunction()

facetrix_tool_module(facetrix_gl facetrix-gl ${PROJECT_SOURCE_DIR}/src/GlModule.cpp)
target_link_libraries(facetrix_gl PRIVATE facetrix_core)
# Its own calls (render() to reportFailure) bind inside it, and it exports
# the entry points only, none of the static library's symbols.
target_link_options(facetrix_gl PRIVATE -Wl,-Bsymbolic -Wl,--exclude-libs,ALL)

# The loader of the module, for the tools and the tests.
add_library(facetrix_gl_loader STATIC ${PROJECT_SOURCE_DIR}/src/GlRenderer.cpp)
target_link_libraries(facetrix_gl_loader PUBLIC facetrix_core ${CMAKE_DL_LIBS})
target_compile_options(facetrix_gl_loader PRIVATE -Wall -Wextra)

# A tool that draws through the module still links the static library, for
# reading meshes and cameras and writing scripts, whose unit with render()
# holds those too. So the library's functions and data each get a section of
# their own, and the tool is linked with --gc-sections: render() and with it
# every reference to the off-screen library is left out. The off-screen
# library is then not linked into the tool at all (it is left out of the
# static library's link interface for targets marked
# FACETRIX_DRAWS_THROUGH_MODULE), so that a call to it that the tool did keep
# fails the link instead of loading it into the process, where a libGL loaded
# before it would capture the calls.
target_compile_options(facetrix_core PRIVATE -ffunction-sections -fdata-sections)
get_target_property(facetrix_osmesa_link PkgConfig::OSMESA INTERFACE_LINK_LIBRARIES)
set_property(TARGET PkgConfig::OSMESA PROPERTY INTERFACE_LINK_LIBRARIES
  "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:FACETRIX_DRAWS_THROUGH_MODULE>>>:${facetrix_osmesa_link}>")

# Makes the executable `target` draw only through the module: it links the
# loader and not the off-screen library (see above), is built into the
# module's folder (where it finds the module in the build tree), and the
# module is built with it.
# (Not in the fuzzing build: coverage instrumentation keeps every function
# of the static library, render() too, so the tools link the off-screen
# library there; they still draw through the module.)
function(facetrix_draw_through_module target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  if(NOT FACETRIX_FUZZ)
    set_target_properties(${target} PROPERTIES FACETRIX_DRAWS_THROUGH_MODULE ON)
  endif()
  target_link_libraries(${target} PRIVATE facetrix_gl_loader)
  target_link_options(${target} PRIVATE -Wl,--gc-sections -Wl,--as-needed)
  add_dependencies(${target} facetrix_gl)
endfunction()
