# libfacetrix-gl.so: the renderer as a shared module that the bindings load
# with dlopen (see src/GlRenderer.h). Each binding's folder in the build
# tree and in the install gets its own copy beside the binding.
add_library(facetrix_gl MODULE ${PROJECT_SOURCE_DIR}/src/GlModule.cpp)
target_link_libraries(facetrix_gl PRIVATE facetrix_core)
set_target_properties(facetrix_gl PROPERTIES
  OUTPUT_NAME facetrix-gl
  PREFIX lib
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
target_compile_options(facetrix_gl PRIVATE -Wall -Wextra)
# Every symbol resolved at link time: a module that loads must draw.
target_link_options(facetrix_gl PRIVATE -Wl,--no-undefined)
# Its own calls (render() to reportFailure) bind inside it, and it exports
# the entry points only, none of the static library's symbols.
target_link_options(facetrix_gl PRIVATE -Wl,-Bsymbolic -Wl,--exclude-libs,ALL)
