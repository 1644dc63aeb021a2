// libfacetrix-gl.so: CFacetrix::render() and renderMaps() behind the C entry points listed
// in GlModuleEntries.h, for CGlRenderer. Linked with the static library and
// OSMesa; its reportFailure (which the library's render() calls) keeps the
// message for the calling thread instead of printing it, so the bindings
// can raise it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Facetrix.h"
#include "FailureText.h"

namespace {
thread_local std::string gFailure;

// The failure of the last call in this thread into `error`, cut to
// errorSize - 1 bytes and terminated.
void copyFailure(char* error, size_t errorSize) {
  if (errorSize == 0) return;
  if (gFailure.empty()) gFailure = failureText("render", "no ID map");
  const size_t n = std::min(gFailure.size(), errorSize - 1);
  std::memcpy(error, gFailure.data(), n);
  error[n] = '\0';
}
}  // namespace

void reportFailure(const char* call, const std::string& values) { gFailure = failureText(call, values); }

extern "C" {

__attribute__((visibility("default"))) size_t facetrix_gl_layout(int which) {
  return which == 0 ? sizeof(CFacetrix) : which == 1 ? sizeof(CMesh) : 0;
}

__attribute__((visibility("default"))) uint32_t* facetrix_gl_render(const CFacetrix* record, char* error,
                                                                     size_t errorSize) {
  gFailure.clear();
  uint32_t* ids = record->render();
  if (ids == nullptr) copyFailure(error, errorSize);
  return ids;
}

__attribute__((visibility("default"))) int facetrix_gl_render_maps(const CFacetrix* record, int withDepth,
                                                                    uint32_t** ids, float** depth, char* error,
                                                                    size_t errorSize) {
  gFailure.clear();
  CRenderMaps maps;
  if (!record->renderMaps(withDepth != 0, &maps)) {
    *ids = nullptr;
    *depth = nullptr;
    copyFailure(error, errorSize);
    return 0;
  }
  *ids = maps.ids.release();
  *depth = maps.depth.release();
  return 1;
}

__attribute__((visibility("default"))) void facetrix_gl_release(uint32_t* ids) { delete[] ids; }

__attribute__((visibility("default"))) void facetrix_gl_release_depth(float* depth) { delete[] depth; }

__attribute__((visibility("default"))) int facetrix_gl_largest(int32_t* width, int32_t* height) {
  return largestImageSize(width, height) ? 1 : 0;
}

}  // extern "C"
