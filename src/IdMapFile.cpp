#include "IdMapFile.h"

#include <matio.h>
#include <spng.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Facetrix.h"
#include "Replace.h"

namespace {

std::string why(const std::string& path, const std::string& what) { return path + ": " + what; }

// Opens `path` for writing bytes; null, with the reason in `error`, when it
// cannot.
std::FILE* openOutput(const std::string& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) *error = why(path, std::string("cannot create: ") + std::strerror(errno));
  return file;
}

// Closes a file opened by openOutput; true when `written` and the close
// succeeded, else false with the reason in `error`.
bool closeOutput(std::FILE* file, bool written, const std::string& path, std::string* error) {
  const int saved = errno;
  const bool closed = std::fclose(file) == 0;
  if (written && closed) return true;
  *error = why(path, std::string("cannot write: ") + std::strerror(written ? errno : saved));
  return false;
}

// MATLAB stores matrices column by column: `result(r + 1, c + 1)` is
// element c * height + r.
bool writeMat(const std::string& path, const uint32_t* ids, int32_t width, int32_t height, bool compress,
              std::string* error) {
  const size_t pixels = size_t(width) * size_t(height);
  std::vector<uint32_t> columns;
  columns.resize(pixels);
  for (int32_t r = 0; r < height; ++r) {
    const uint32_t* row = ids + size_t(r) * size_t(width);
    for (int32_t c = 0; c < width; ++c) columns[size_t(c) * size_t(height) + size_t(r)] = row[c];
  }
  mat_t* mat = Mat_CreateVer(path.c_str(), nullptr, MAT_FT_MAT5);
  if (mat == nullptr) {
    *error = why(path, std::string("cannot create: ") + std::strerror(errno));
    return false;
  }
  size_t dims[2] = {size_t(height), size_t(width)};
  matvar_t* var = Mat_VarCreate("result", MAT_C_UINT32, MAT_T_UINT32, 2, dims, columns.data(), MAT_F_DONT_COPY_DATA);
  const bool written =
      var != nullptr && Mat_VarWrite(mat, var, compress ? MAT_COMPRESSION_ZLIB : MAT_COMPRESSION_NONE) == 0;
  if (var != nullptr) Mat_VarFree(var);
  const bool closed = Mat_Close(mat) == 0;
  if (!written || !closed) {
    *error = why(path, "cannot write the MAT-file");
    return false;
  }
  return true;
}

bool writePng(const std::string& path, const uint32_t* ids, int32_t width, int32_t height, std::string* error) {
  std::FILE* file = openOutput(path, error);
  if (file == nullptr) return false;
  const size_t pixels = size_t(width) * size_t(height);
  std::vector<unsigned char> rgb(pixels * 3);
  for (size_t p = 0; p < pixels; ++p) CFacetrix::uint2uchar(ids[p], &rgb[3 * p]);
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  int status = ctx == nullptr ? SPNG_EMEM : spng_set_png_file(ctx, file);
  if (status == 0) {
    struct spng_ihdr ihdr;
    std::memset(&ihdr, 0, sizeof ihdr);
    ihdr.width = uint32_t(width);
    ihdr.height = uint32_t(height);
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    status = spng_set_ihdr(ctx, &ihdr);
  }
  if (status == 0) status = spng_encode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  spng_ctx_free(ctx);
  if (status != 0) {
    std::fclose(file);
    *error = why(path, std::string("cannot write the PNG: ") + spng_strerror(status));
    return false;
  }
  return closeOutput(file, true, path, error);
}

// NumPy's format 1.0: magic, version, a little-endian header length, then
// a Python dict literal padded with spaces to a multiple of 64 bytes and a
// line feed, then the data in C order.
bool writeNpy(const std::string& path, const uint32_t* ids, int32_t width, int32_t height, std::string* error) {
  std::string dict = "{'descr': '<u4', 'fortran_order': False, 'shape': (" + std::to_string(height) + ", " +
                     std::to_string(width) + "), }";
  const size_t unpadded = 10 + dict.size() + 1;
  dict.append((64 - unpadded % 64) % 64, ' ');
  dict += '\n';
  std::string head = "\x93NUMPY";
  head += char(1);
  head += char(0);
  head += char(dict.size() & 0xff);
  head += char(dict.size() >> 8);
  head += dict;
  std::FILE* file = openOutput(path, error);
  if (file == nullptr) return false;
  bool ok = std::fwrite(head.data(), 1, head.size(), file) == head.size();
  const size_t pixels = size_t(width) * size_t(height);
  std::vector<unsigned char> bytes(4 * size_t(width));
  for (size_t start = 0; ok && start < pixels; start += size_t(width)) {
    for (size_t c = 0; c < size_t(width); ++c) {
      const uint32_t id = ids[start + c];
      for (int b = 0; b < 4; ++b) bytes[4 * c + b] = static_cast<unsigned char>(id >> (8 * b));
    }
    ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  }
  return closeOutput(file, ok, path, error);
}

bool writeScript(const std::string& path, const uint32_t* ids, int32_t width, int32_t height, std::string* error) {
  std::FILE* file = openOutput(path, error);
  if (file == nullptr) return false;
  const bool ok = std::fputs(kScriptBanner, file) >= 0 && writeIDMapScript(file, ids, width, height);
  return closeOutput(file, ok, path, error);
}

}  // namespace

bool idMapFormatNamed(const std::string& name, CIdMapFormat* format) {
  const struct {
    const char* name;
    CIdMapFormat format;
  } formats[] = {{"mat", CIdMapFormat::kMat}, {"png", CIdMapFormat::kPng}, {"npy", CIdMapFormat::kNpy},
                 {"m", CIdMapFormat::kScript}};
  for (const auto& f : formats) {
    if (name == f.name) {
      *format = f.format;
      return true;
    }
  }
  return false;
}

const char* idMapExtension(CIdMapFormat format) {
  switch (format) {
    case CIdMapFormat::kMat: return "mat";
    case CIdMapFormat::kPng: return "png";
    case CIdMapFormat::kNpy: return "npy";
    case CIdMapFormat::kScript: return "m";
  }
  return "";
}

bool writeIdMapFile(const std::string& path, CIdMapFormat format, const uint32_t* ids, int32_t width,
                    int32_t height, bool compress, std::string* error) {
  std::string ignored;
  return replaceFile(
      path,
      [&](const std::string& temp, std::string* why) {
        switch (format) {
          case CIdMapFormat::kMat: return writeMat(temp, ids, width, height, compress, why);
          case CIdMapFormat::kPng: return writePng(temp, ids, width, height, why);
          case CIdMapFormat::kNpy: return writeNpy(temp, ids, width, height, why);
          case CIdMapFormat::kScript: return writeScript(temp, ids, width, height, why);
        }
        return false;
      },
      error ? error : &ignored);
}
