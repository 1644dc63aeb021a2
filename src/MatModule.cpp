// libfacetrix-mat.so: facetrix-render's MAT-file writer (see MatFile.h),
// the only code of the tool that calls matio. Exports one entry point with
// C linkage:
//
//   int facetrix_mat_write(const char* path, const uint32_t* ids, const float* depth, int32_t width,
//                          int32_t height, int compress, char* error, size_t errorSize)
//     writes `path` as MatFile.h's writeMatFile() says; 1 on success, else
//     0 with the one-line reason in `error` (cut to errorSize - 1 bytes,
//     always terminated).

#include <matio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// MATLAB stores matrices column by column: `result(r + 1, c + 1)` is
// element c * height + r.
template <typename T>
std::vector<T> byColumns(const T* map, int32_t width, int32_t height) {
  std::vector<T> columns(size_t(width) * size_t(height));
  for (int32_t r = 0; r < height; ++r) {
    const T* row = map + size_t(r) * size_t(width);
    for (int32_t c = 0; c < width; ++c) columns[size_t(c) * size_t(height) + size_t(r)] = row[c];
  }
  return columns;
}

// Writes one matrix variable; true when matio wrote it.
bool writeMatVariable(mat_t* mat, const char* name, matio_classes classType, matio_types dataType, void* data,
                      int32_t width, int32_t height, bool compress) {
  size_t dims[2] = {size_t(height), size_t(width)};
  matvar_t* var = Mat_VarCreate(name, classType, dataType, 2, dims, data, MAT_F_DONT_COPY_DATA);
  const bool written =
      var != nullptr && Mat_VarWrite(mat, var, compress ? MAT_COMPRESSION_ZLIB : MAT_COMPRESSION_NONE) == 0;
  if (var != nullptr) Mat_VarFree(var);
  return written;
}

bool writeMat(const std::string& path, const uint32_t* ids, const float* depth, int32_t width, int32_t height,
              bool compress, std::string* error) {
  std::vector<uint32_t> columns = byColumns(ids, width, height);
  mat_t* mat = Mat_CreateVer(path.c_str(), nullptr, MAT_FT_MAT5);
  if (mat == nullptr) {
    *error = path + ": cannot create: " + std::strerror(errno);
    return false;
  }
  bool written = writeMatVariable(mat, "result", MAT_C_UINT32, MAT_T_UINT32, columns.data(), width, height, compress);
  if (written && depth != nullptr) {
    columns = std::vector<uint32_t>();
    std::vector<float> depthColumns = byColumns(depth, width, height);
    written = writeMatVariable(mat, "depth", MAT_C_SINGLE, MAT_T_SINGLE, depthColumns.data(), width, height, compress);
  }
  const bool closed = Mat_Close(mat) == 0;
  if (!written || !closed) {
    *error = path + ": cannot write the MAT-file";
    return false;
  }
  return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int facetrix_mat_write(const char* path, const uint32_t* ids,
                                                                        const float* depth, int32_t width,
                                                                        int32_t height, int compress, char* error,
                                                                        size_t errorSize) {
  std::string why;
  try {
    if (writeMat(path, ids, depth, width, height, compress != 0, &why)) return 1;
  } catch (const std::bad_alloc&) {  // no memory for the columns
    why = std::string(path) + ": cannot write the MAT-file: out of memory";
  }
  if (error != nullptr && errorSize > 0) {
    const size_t size = why.size() < errorSize - 1 ? why.size() : errorSize - 1;
    std::memcpy(error, why.data(), size);
    error[size] = '\0';
  }
  return 0;
}
