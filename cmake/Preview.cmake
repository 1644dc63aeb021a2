# facetrix_preview: pictures of ID maps for a person to look at, over the
# view's photo when there is one (src/Preview.h). Photos are read as JPEG
# through libturbojpeg (Debian: libturbojpeg0-dev) and as PNG through
# libspng, which also writes the pictures (found as PkgConfig::SPNG by the
# top CMakeLists.txt).
pkg_check_modules(TURBOJPEG QUIET IMPORTED_TARGET libturbojpeg)
if(TURBOJPEG_FOUND AND TARGET PkgConfig::SPNG)
  add_library(facetrix_preview STATIC ${PROJECT_SOURCE_DIR}/src/Preview.cpp)
  target_include_directories(facetrix_preview PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(facetrix_preview PRIVATE PkgConfig::TURBOJPEG PkgConfig::SPNG)
  target_compile_options(facetrix_preview PRIVATE -Wall -Wextra)
else()
  message(STATUS "libturbojpeg or spng not found: no previews (Debian: libturbojpeg0-dev libspng-dev)")
endif()
