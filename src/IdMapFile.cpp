#include "IdMapFile.h"

#include <spng.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Facetrix.h"
#include "MatFile.h"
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
  // fclose() may overwrite errno, so the value left by a failed write is saved first. When the
  // writing went well, the current errno, set by fclose() itself, is the one reported.
  const int saved = errno;
  const bool closed = std::fclose(file) == 0;
  if (written && closed) return true;
  *error = why(path, std::string("cannot write: ") + std::strerror(written ? errno : saved));
  return false;
}

// RGB, or with `alpha` RGBA whose fourth byte holds bits 24-31.
bool writePng(const std::string& path, const uint32_t* ids, int32_t width, int32_t height, bool alpha,
              std::string* error) {
  std::FILE* file = openOutput(path, error);
  if (file == nullptr) return false;
  const size_t pixels = size_t(width) * size_t(height);
  const size_t channels = alpha ? 4 : 3;
  std::vector<unsigned char> rgb(pixels * channels);
  if (alpha) {
    // Four bytes are filled per pixel here and three in the other branch, matching `channels`; a
    // different stride would run past the buffer or leave gaps.
    for (size_t p = 0; p < pixels; ++p) CFacetrix::uint2rgba(ids[p], &rgb[4 * p]);
  } else {
    for (size_t p = 0; p < pixels; ++p) CFacetrix::uint2uchar(ids[p], &rgb[3 * p]);
  }
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  int status = ctx == nullptr ? SPNG_EMEM : spng_set_png_file(ctx, file);
  if (status == 0) {
    struct spng_ihdr ihdr;
    // Zero in the fields not set below selects PNG's standard compression and filter methods and
    // no interlacing.
    std::memset(&ihdr, 0, sizeof ihdr);
    ihdr.width = uint32_t(width);
    ihdr.height = uint32_t(height);
    ihdr.bit_depth = 8;
    ihdr.color_type = alpha ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
    status = spng_set_ihdr(ctx, &ihdr);
  }
  // SPNG_FMT_PNG says that the buffer already has the layout declared in the header, so its size
  // must be height * width * channels. Finalizing also writes the chunk that ends the file.
  if (status == 0) status = spng_encode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  // The context goes before the file it writes to is closed; libspng does not close a FILE handed
  // to it, so both paths below do. `status` is a plain code and can still be turned into text
  // afterwards.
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
// `descr` is '<u4' for IDs, '<f4' for depths: either way, 4-byte words
// written least significant byte first.
template <typename T>
bool writeNpy(const std::string& path, const char* descr, const T* map, int32_t width, int32_t height,
              std::string* error) {
  static_assert(sizeof(T) == 4, "4-byte elements");
  std::string dict = std::string("{'descr': '") + descr + "', 'fortran_order': False, 'shape': (" +
                     std::to_string(height) + ", " + std::to_string(width) + "), }";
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
  // The words go out a MiB at a time, each write larger than the stream's
  // buffer and so handed to the system at once: a row a write costs a
  // system call every few KiB (a 1280 x 960 map: 960 of them, about 10% of
  // a view of a large mesh when every core renders).
  constexpr size_t kChunkWords = size_t(1) << 18;
  const size_t pixels = size_t(width) * size_t(height);
  std::vector<unsigned char> bytes(4 * std::min(pixels, kChunkWords));
  for (size_t start = 0; ok && start < pixels; start += kChunkWords) {
    const size_t words = std::min(kChunkWords, pixels - start);
    for (size_t c = 0; c < words; ++c) {
      uint32_t word;
      std::memcpy(&word, &map[start + c], 4);
      for (int b = 0; b < 4; ++b) bytes[4 * c + b] = static_cast<unsigned char>(word >> (8 * b));
    }
    ok = std::fwrite(bytes.data(), 1, 4 * words, file) == 4 * words;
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
    // The match is exact and case-sensitive; for an unknown name `*format` is left untouched.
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

bool idMapFormatHoldsDepth(CIdMapFormat format) {
  return format == CIdMapFormat::kMat || format == CIdMapFormat::kNpy;
}

std::string depthMapPath(const std::string& path, CIdMapFormat format) {
  if (format != CIdMapFormat::kNpy) return path;
  const std::string extension = std::string(".") + idMapExtension(format);
  // The length is compared first because the subtraction would wrap around for a shorter path.
  // "out/cam.npy" gives "out/cam.depth.npy", and so does "out/cam", which has no extension to
  // strip.
  const bool ends = path.size() >= extension.size() &&
                    path.compare(path.size() - extension.size(), extension.size(), extension) == 0;
  return (ends ? path.substr(0, path.size() - extension.size()) : path) + ".depth" + extension;
}

bool writeMapFiles(const std::string& path, CIdMapFormat format, const uint32_t* ids, int32_t width,
                   int32_t height, const CMapFileOptions& options, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  const float* depth = options.depth;
  if (depth != nullptr && !idMapFormatHoldsDepth(format)) {
    *error = path + ": the format holds no depth map";
    return false;
  }
  bool alpha = options.pngAlpha;
  if (format == CIdMapFormat::kPng && !alpha) {
    const size_t pixels = size_t(width) * size_t(height);
    for (size_t p = 0; p < pixels && !alpha; ++p) alpha = ids[p] > 0xFFFFFFu;
  }
  return replaceFile(
      path,
      [&](const std::string& temp, std::string* why) {
        switch (format) {
          case CIdMapFormat::kMat: return writeMatFile(temp, ids, depth, width, height, options.compress, why);
          case CIdMapFormat::kPng: return writePng(temp, ids, width, height, alpha, why);
          case CIdMapFormat::kNpy:
            // The depth file is in place before the ID map replaces its
            // own, so a failure of either leaves both files as they were.
            return writeNpy(temp, "<u4", ids, width, height, why) &&
                   (depth == nullptr ||
                    replaceFile(
                        depthMapPath(path, format),
                        [&](const std::string& depthTemp, std::string* depthWhy) {
                          return writeNpy(depthTemp, "<f4", depth, width, height, depthWhy);
                        },
                        why));
          case CIdMapFormat::kScript: return writeScript(temp, ids, width, height, why);
        }
        return false;
      },
      error);
}

bool writeIdMapFile(const std::string& path, CIdMapFormat format, const uint32_t* ids, int32_t width,
                    int32_t height, bool compress, std::string* error) {
  CMapFileOptions options;
  options.compress = compress;
  return writeMapFiles(path, format, ids, width, height, options, error);
}
