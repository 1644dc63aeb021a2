// libfacetrix-gl.so: CFacetrix::render() and renderMaps(), and the settings
// those renders read, behind the C entry points listed in GlModuleEntries.h,
// for CGlRenderer. Linked with the static library and OSMesa; its
// reportFailure (which the library's render() calls) keeps the message for
// the calling thread instead of printing it, so that the bindings can raise
// it and the tools print it where they choose.
//
// The messages are kept in a table keyed by thread, not in thread-local
// storage: this module is loaded with dlopen, where a thread_local lives in
// a dynamic TLS block, and LeakSanitizer (as shipped with g++ 12) can
// misread the bounds of such a block and crash while scanning it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "Clusters.h"
#include "Facetrix.h"
#include "FailureText.h"
#include "Visibility.h"

namespace {

std::mutex gFailuresLock;
// At most one entry per thread inside an entry point: each entry point
// clears its thread's entry on the way in and takes it on the way out.
std::unordered_map<std::thread::id, std::string> gFailures;

void clearFailure() {
  std::lock_guard<std::mutex> hold(gFailuresLock);
  gFailures.erase(std::this_thread::get_id());
}

std::string takeFailure() {
  std::lock_guard<std::mutex> hold(gFailuresLock);
  const auto found = gFailures.find(std::this_thread::get_id());
  if (found == gFailures.end()) return std::string();
  std::string text = std::move(found->second);
  gFailures.erase(found);
  return text;
}

// The failure of the last call in this thread into `error`, cut to
// errorSize - 1 bytes and terminated.
void copyFailure(char* error, size_t errorSize) {
  std::string failure = takeFailure();
  if (errorSize == 0) return;
  if (failure.empty()) failure = failureText("render", "no ID map");
  const size_t n = std::min(failure.size(), errorSize - 1);
  std::memcpy(error, failure.data(), n);
  error[n] = '\0';
}

}  // namespace

void reportFailure(const char* call, const std::string& values) {
  std::string text = failureText(call, values);
  std::lock_guard<std::mutex> hold(gFailuresLock);
  gFailures[std::this_thread::get_id()] = std::move(text);
}

extern "C" {

__attribute__((visibility("default"))) size_t facetrix_gl_layout(int which) {
  return which == 0 ? sizeof(CFacetrix) : which == 1 ? sizeof(CMesh) : which == 2 ? sizeof(CClusters) : 0;
}

__attribute__((visibility("default"))) uint32_t* facetrix_gl_render(const CFacetrix* record, char* error,
                                                                     size_t errorSize) {
  clearFailure();
  uint32_t* ids = record->render();
  if (ids == nullptr) {
    copyFailure(error, errorSize);
  } else {
    clearFailure();
  }
  return ids;
}

__attribute__((visibility("default"))) int facetrix_gl_render_maps(const CFacetrix* record, int withDepth,
                                                                    uint32_t** ids, float** depth, char* error,
                                                                    size_t errorSize) {
  clearFailure();
  CRenderMaps maps;
  if (!record->renderMaps(withDepth != 0, &maps)) {
    *ids = nullptr;
    *depth = nullptr;
    copyFailure(error, errorSize);
    return 0;
  }
  clearFailure();
  *ids = maps.ids.release();
  *depth = maps.depth.release();
  return 1;
}

__attribute__((visibility("default"))) void facetrix_gl_release(uint32_t* ids) {
  if (!takeBackMap(ids)) delete[] ids;
}

__attribute__((visibility("default"))) void facetrix_gl_release_depth(float* depth) { delete[] depth; }

__attribute__((visibility("default"))) int facetrix_gl_largest(int32_t* width, int32_t* height) {
  return largestImageSize(width, height) ? 1 : 0;
}

__attribute__((visibility("default"))) void facetrix_gl_set_render_threads(int threads) {
  setRenderThreads(threads);
}

__attribute__((visibility("default"))) void facetrix_gl_set_faces_per_flush(size_t faces) {
  setFacesPerFlush(faces);
}

__attribute__((visibility("default"))) void facetrix_gl_set_primitive_skipping(int on) {
  setPrimitiveSkipping(on != 0);
}

__attribute__((visibility("default"))) void facetrix_gl_set_keep_context(int on) { setKeepContext(on != 0); }

__attribute__((visibility("default"))) void facetrix_gl_set_render_rows(int32_t first, int32_t count) {
  setRenderRows(first, count);
}

}  // extern "C"
