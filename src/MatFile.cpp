#include "MatFile.h"

#include <dlfcn.h>

#include "GlRenderer.h"

const char kMatModuleName[] = "libfacetrix-mat.so";

namespace {

constexpr char kMatEntryWrite[] = "facetrix_mat_write";

using WriteEntry = int (*)(const char* path, const uint32_t* ids, const float* depth, int32_t width, int32_t height,
                           int compress, char* error, size_t errorSize);
WriteEntry gWrite = nullptr;

}  // namespace

bool loadMatWriter(std::string* error) {
  if (gWrite != nullptr) return true;
  std::string path;
  if (!toolModulePath(kMatModuleName, &path, error)) return false;
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    if (error) *error = why != nullptr ? why : path + ": cannot open";
    return false;
  }
  void* entry = ::dlsym(handle, kMatEntryWrite);
  if (entry == nullptr) {
    if (error) *error = std::string(kMatModuleName) + ": lacks " + kMatEntryWrite;
    ::dlclose(handle);
    return false;
  }
  gWrite = reinterpret_cast<WriteEntry>(entry);
  return true;
}

bool writeMatFile(const std::string& path, const uint32_t* ids, const float* depth, int32_t width, int32_t height,
                  bool compress, std::string* error) {
  if (!loadMatWriter(error)) return false;
  char why[1024] = "";
  if (gWrite(path.c_str(), ids, depth, width, height, compress ? 1 : 0, why, sizeof why) != 0) return true;
  if (error) *error = why;
  return false;
}
