#include "GlRenderer.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "Clusters.h"
#include "GlModuleEntries.h"

const char kGlModuleName[] = "libfacetrix-gl.so";
const char kGlToolFolder[] = "lib/facetrix";

namespace {

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer does not support RTLD_DEEPBIND, so its builds go without that flag.
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL;
#else
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
#endif
#else
// RTLD_DEEPBIND makes the module prefer its own symbols to those of the same name already loaded
// in the process, such as reportFailure. RTLD_NOW makes an unresolvable function fail in dlopen,
// not in the middle of a render.
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
#endif

// T is the function pointer type of the entry. dlsym checks the name alone, so each type passed
// here must agree with the signature in GlModuleEntries.h.
template <typename T>
bool resolve(void* handle, const char* name, T* entry, std::string* error) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    if (error) *error = std::string(kGlModuleName) + ": lacks " + name;
    return false;
  }
  *entry = reinterpret_cast<T>(symbol);
  return true;
}

}  // namespace

bool CGlRenderer::load(const std::string& path, std::string* error) {
  void* handle = ::dlopen(path.c_str(), kOpenFlags);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    if (error) *error = why != nullptr ? why : path + ": cannot open";
    return false;
  }
  size_t (*layout)(int) = nullptr;
  uint32_t* (*renderer)(const CFacetrix*, char*, size_t) = nullptr;
  void (*releaser)(uint32_t*) = nullptr;
  int (*largest)(int32_t*, int32_t*) = nullptr;
  int (*mapsRenderer)(const CFacetrix*, int, uint32_t**, float**, char*, size_t) = nullptr;
  void (*depthReleaser)(float*) = nullptr;
  void (*threadsSetter)(int) = nullptr;
  void (*flushSetter)(size_t) = nullptr;
  void (*skippingSetter)(int) = nullptr;
  void (*keepSetter)(int) = nullptr;
  void (*rowsSetter)(int32_t, int32_t) = nullptr;
  if (!resolve(handle, kGlEntryLayout, &layout, error) || !resolve(handle, kGlEntryRender, &renderer, error) ||
      !resolve(handle, kGlEntryRelease, &releaser, error) || !resolve(handle, kGlEntryLargest, &largest, error) ||
      !resolve(handle, kGlEntryRenderMaps, &mapsRenderer, error) ||
      !resolve(handle, kGlEntryReleaseDepth, &depthReleaser, error) ||
      !resolve(handle, kGlEntrySetRenderThreads, &threadsSetter, error) ||
      !resolve(handle, kGlEntrySetFacesPerFlush, &flushSetter, error) ||
      !resolve(handle, kGlEntrySetPrimitiveSkipping, &skippingSetter, error) ||
      !resolve(handle, kGlEntrySetKeepContext, &keepSetter, error) ||
      !resolve(handle, kGlEntrySetRenderRows, &rowsSetter, error)) {
    return false;
  }
  if (layout(0) != sizeof(CFacetrix) || layout(1) != sizeof(CMesh) || layout(2) != sizeof(CClusters)) {
    if (error) *error = path + ": built with other record layouts than its caller (reinstall both together)";
    return false;
  }
  renderEntry = renderer;
  releaseEntry = releaser;
  largestEntry = largest;
  renderMapsEntry = mapsRenderer;
  releaseDepthEntry = depthReleaser;
  setRenderThreadsEntry = threadsSetter;
  setFacesPerFlushEntry = flushSetter;
  setPrimitiveSkippingEntry = skippingSetter;
  setKeepContextEntry = keepSetter;
  setRenderRowsEntry = rowsSetter;
  return true;
}

bool toolModulePath(const char* name, std::string* path, std::string* error) {
  std::string exe(PATH_MAX, '\0');
  const ssize_t size = ::readlink("/proc/self/exe", &exe[0], exe.size());
  if (size <= 0 || size_t(size) >= exe.size()) {
    if (error) *error = std::string("cannot tell where the executable lies (/proc/self/exe), to find ") + name;
    return false;
  }
  exe.resize(size_t(size));
  const std::string folder = exe.substr(0, exe.rfind('/'));  // the kernel's path is absolute
  const std::string beside = folder + "/" + name;
  if (::access(beside.c_str(), F_OK) == 0) {
    *path = beside;
    return true;
  }
  const std::string installed = folder.substr(0, folder.rfind('/')) + "/" + kGlToolFolder;
  if (::access((installed + "/" + name).c_str(), F_OK) == 0) {
    *path = installed + "/" + name;
    return true;
  }
  if (error) {
    *error = std::string(name) + " is neither beside " + exe + " nor in " + installed + " (reinstall facetrix)";
  }
  return false;
}

bool CGlRenderer::loadForTool(std::string* error) {
  std::string path;
  return toolModulePath(kGlModuleName, &path, error) && load(path, error);
}

uint32_t* CGlRenderer::render(const CFacetrix& record, std::string* error) const {
  // The module cuts its message to fit, here to 511 characters and the NUL.
  char why[512] = "";
  uint32_t* ids = renderEntry(&record, why, sizeof why);
  if (ids == nullptr && error) *error = why;
  return ids;
}

bool CGlRenderer::renderMaps(const CFacetrix& record, bool withDepth, uint32_t** ids, float** depth,
                             std::string* error) const {
  char why[512] = "";
  if (renderMapsEntry(&record, withDepth ? 1 : 0, ids, depth, why, sizeof why) != 0) return true;
  if (error) *error = why;
  return false;
}

// The arrays go back to the module because its own delete[] must match the new[] that made them.
void CGlRenderer::release(uint32_t* ids) const { releaseEntry(ids); }

void CGlRenderer::releaseDepth(float* depth) const { releaseDepthEntry(depth); }

bool CGlRenderer::largestImageSize(int32_t* width, int32_t* height) const {
  return largestEntry(width, height) != 0;
}

void CGlRenderer::setRenderThreads(int threads) const { setRenderThreadsEntry(threads); }

void CGlRenderer::setFacesPerFlush(size_t faces) const { setFacesPerFlushEntry(faces); }

void CGlRenderer::setPrimitiveSkipping(bool on) const { setPrimitiveSkippingEntry(on ? 1 : 0); }

void CGlRenderer::setKeepContext(bool on) const { setKeepContextEntry(on ? 1 : 0); }

void CGlRenderer::setRenderRows(int32_t first, int32_t count) const { setRenderRowsEntry(first, count); }

std::string pathBeside(const void* address, const char* name) {
  Dl_info info;
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return name;
  // dli_fname is the path the object was opened by, which may be relative
  // to the working directory of that moment.
  char* whole = ::realpath(info.dli_fname, nullptr);
  // Without a resolved path the name is used as the loader gave it. For "/opt/lib/a.so" the last
  // slash is at 8, so the first 9 characters, "/opt/lib/", precede `name`.
  const std::string file = whole != nullptr ? whole : info.dli_fname;
  std::free(whole);
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? std::string(name) : file.substr(0, slash + 1) + name;
}
