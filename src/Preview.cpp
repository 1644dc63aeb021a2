#include "Preview.h"

#include <spng.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

std::string why(const std::string& path, const std::string& what) { return path + ": " + what; }

bool fail(std::string* error, const std::string& line) {
  if (error != nullptr) *error = line;
  return false;
}

std::string sizeText(int64_t width, int64_t height) {
  return std::to_string(width) + " x " + std::to_string(height);
}

// A photo file is read whole; past this many bytes it is no photo of the
// camera's size (a 16-bit RGBA PNG stored uncompressed needs 8 bytes a
// pixel, a JPEG far fewer), and reading it would only exhaust memory.
uint64_t largestPhotoFile(int32_t width, int32_t height) {
  return (uint64_t(64) << 20) + 24 * uint64_t(width) * uint64_t(height);
}

// The whole file at `path` in `bytes`; false with one line in `error`.
bool readWhole(const std::string& path, int32_t width, int32_t height, std::vector<uint8_t>* bytes,
               std::string* error) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return fail(error, why(path, std::string("cannot open: ") + std::strerror(errno)));
  const uint64_t limit = largestPhotoFile(width, height);
  // Room for the whole file at once when its size is known, and never for
  // more than one byte past the limit.
  struct stat status;
  const uint64_t known = ::fstat(fileno(file.get()), &status) == 0 && S_ISREG(status.st_mode) ? uint64_t(status.st_size) : 0;
  std::vector<uint8_t> all;
  size_t size = 0;
  for (;;) {
    if (size == all.size()) {
      if (size > limit) {
        return fail(error, why(path, "more than " + std::to_string(limit) + " bytes, too large for a photo of " +
                                         sizeText(width, height)));
      }
      all.resize(size_t(std::min(limit + 1, std::max<uint64_t>({known + 1, 2 * uint64_t(size), 65536}))));
    }
    const size_t got = std::fread(all.data() + size, 1, all.size() - size, file.get());
    size += got;
    if (got == 0) break;
  }
  if (std::ferror(file.get())) return fail(error, why(path, std::string("cannot read: ") + std::strerror(errno)));
  all.resize(size);
  *bytes = std::move(all);
  return true;
}

std::string wrongSize(const std::string& path, int64_t width, int64_t height, int32_t cameraWidth,
                      int32_t cameraHeight) {
  return why(path, "the photo is " + sizeText(width, height) + ", the camera's image " +
                       sizeText(cameraWidth, cameraHeight));
}

class CTurboJpeg {
 public:
  CTurboJpeg() : handle(tjInitDecompress()) {}
  ~CTurboJpeg() {
    if (handle != nullptr) tjDestroy(handle);
  }
  CTurboJpeg(const CTurboJpeg&) = delete;
  CTurboJpeg& operator=(const CTurboJpeg&) = delete;
  tjhandle handle;
};

// libturbojpeg catches libjpeg's errors itself (its error handler jumps
// back inside the library and keeps the message instead of printing it);
// every call here returns a status. A warning (a truncated or damaged
// stream, which libjpeg would fill with grey) counts as a failure too.
bool readJpeg(const std::string& path, const std::vector<uint8_t>& bytes, int32_t width, int32_t height,
              CRgbImage* photo, std::string* error) {
  CTurboJpeg jpeg;
  if (jpeg.handle == nullptr) return fail(error, why(path, "not a readable JPEG: cannot start libturbojpeg"));
  auto libraryError = [&] {
    return fail(error, why(path, std::string("not a readable JPEG: ") + tjGetErrorStr2(jpeg.handle)));
  };
  int fileWidth = 0, fileHeight = 0, subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(jpeg.handle, bytes.data(), static_cast<unsigned long>(bytes.size()), &fileWidth,
                          &fileHeight, &subsampling, &colourspace) != 0) {
    return libraryError();
  }
  if (fileWidth != width || fileHeight != height) {
    return fail(error, wrongSize(path, fileWidth, fileHeight, width, height));
  }
  if (colourspace == TJCS_CMYK || colourspace == TJCS_YCCK) {
    return fail(error, why(path, "a CMYK JPEG; only colour and greyscale photos are read"));
  }
  std::vector<uint8_t> rgb(3 * size_t(width) * size_t(height));
  // LIMITSCANS refuses progressive files of more than 500 scans, which
  // would otherwise take minutes to decode. FASTUPSAMPLE repeats halved
  // colour samples instead of interpolating them: a fifth less time, and
  // no difference a person sees under the borders.
  const int flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS | TJFLAG_FASTUPSAMPLE;
  if (tjDecompress2(jpeg.handle, bytes.data(), static_cast<unsigned long>(bytes.size()), rgb.data(), width, 0,
                    height, TJPF_RGB, flags) != 0) {
    return libraryError();
  }
  photo->width = width;
  photo->height = height;
  photo->rgb = std::move(rgb);
  return true;
}

class CSpng {
 public:
  explicit CSpng(int flags) : ctx(spng_ctx_new(flags)) {}
  ~CSpng() { spng_ctx_free(ctx); }
  CSpng(const CSpng&) = delete;
  CSpng& operator=(const CSpng&) = delete;
  spng_ctx* ctx;
};

// libspng reports through status codes and never prints.
bool readPng(const std::string& path, const std::vector<uint8_t>& bytes, int32_t width, int32_t height,
             CRgbImage* photo, std::string* error) {
  CSpng png(0);
  int status = png.ctx == nullptr ? SPNG_EMEM : 0;
  // Text, profiles and other ancillary chunks are kept in memory while
  // decoding; bound them as the file's size is bounded.
  if (status == 0) status = spng_set_chunk_limits(png.ctx, size_t(64) << 20, size_t(64) << 20);
  if (status == 0) status = spng_set_png_buffer(png.ctx, bytes.data(), bytes.size());
  struct spng_ihdr ihdr;
  std::memset(&ihdr, 0, sizeof ihdr);
  if (status == 0) status = spng_get_ihdr(png.ctx, &ihdr);
  if (status == 0 && (ihdr.width != uint32_t(width) || ihdr.height != uint32_t(height))) {
    return fail(error, wrongSize(path, ihdr.width, ihdr.height, width, height));
  }
  size_t size = 0;
  if (status == 0) status = spng_decoded_image_size(png.ctx, SPNG_FMT_RGB8, &size);
  if (status == 0 && size != 3 * size_t(width) * size_t(height)) status = SPNG_EINTERNAL;
  std::vector<uint8_t> rgb;
  if (status == 0) {
    rgb.resize(size);
    status = spng_decode_image(png.ctx, rgb.data(), size, SPNG_FMT_RGB8, 0);
  }
  if (status != 0) return fail(error, why(path, std::string("not a readable PNG: ") + spng_strerror(status)));
  photo->width = width;
  photo->height = height;
  photo->rgb = std::move(rgb);
  return true;
}

// The photo's mean over each 2^level x 2^level block, into the picture of
// width x height pixels; partial blocks at the right and bottom average the
// pixels they hold.
void shrinkPhoto(const CRgbImage& photo, int32_t level, int32_t width, int32_t height, uint8_t* out) {
  const int64_t block = int64_t(1) << level;
  std::vector<uint64_t> sums(3 * size_t(width));
  for (int32_t r = 0; r < height; ++r) {
    const int64_t y0 = int64_t(r) * block, y1 = std::min<int64_t>(photo.height, y0 + block);
    std::fill(sums.begin(), sums.end(), 0);
    for (int64_t y = y0; y < y1; ++y) {
      const uint8_t* row = photo.rgb.data() + size_t(y) * 3 * size_t(photo.width);
      for (int32_t c = 0; c < width; ++c) {
        const int64_t x0 = int64_t(c) * block, x1 = std::min<int64_t>(photo.width, x0 + block);
        uint64_t red = 0, green = 0, blue = 0;
        for (const uint8_t *p = row + 3 * x0, *end = row + 3 * x1; p != end; p += 3) {
          red += p[0];
          green += p[1];
          blue += p[2];
        }
        sums[3 * size_t(c)] += red;
        sums[3 * size_t(c) + 1] += green;
        sums[3 * size_t(c) + 2] += blue;
      }
    }
    uint8_t* line = out + 3 * size_t(r) * size_t(width);
    for (int32_t c = 0; c < width; ++c) {
      const int64_t x0 = int64_t(c) * block, x1 = std::min<int64_t>(photo.width, x0 + block);
      const uint64_t n = uint64_t((x1 - x0) * (y1 - y0));
      for (int k = 0; k < 3; ++k) line[3 * c + k] = uint8_t((sums[3 * size_t(c) + k] + n / 2) / n);
    }
  }
}

// Whether a map `size` pixels wide or high at `level` covers `photoSize`
// photo pixels: photoSize / 2^level, rounded up, is `size`.
bool coversPhoto(int32_t size, int32_t level, int32_t photoSize) {
  return ((int64_t(size) - 1) << level) < photoSize && photoSize <= (int64_t(size) << level);
}

// Paints the picture of the map (w x h IDs) into `rgb`, which holds the
// photo's pixels when kOverPhoto. A pixel is a border pixel when the
// smallest ID among its four neighbours is smaller than its own. Per pixel
// the choices are selections, not branches: along a row, background,
// border and interior alternate too often for branches to be predicted.
template <bool kOverPhoto>
void paint(const uint32_t* ids, size_t w, size_t h, uint8_t* rgb) {
  // The colour of the last ID met: IDs come in runs along a row.
  uint32_t lastId = 0;
  uint8_t colour[3];
  previewColour(lastId, colour);
  uint32_t red = colour[0], green = colour[1], blue = colour[2];
  for (size_t r = 0; r < h; ++r) {
    const uint32_t* row = ids + r * w;
    // A pixel without a neighbour on one side counts itself there.
    const uint32_t* up = r > 0 ? row - w : row;
    const uint32_t* down = r + 1 < h ? row + w : row;
    uint8_t* out = rgb + 3 * r * w;
    for (size_t c = 0; c < w; ++c, out += 3) {
      const uint32_t id = row[c];
      if (id != lastId) {
        lastId = id;
        previewColour(id, colour);
        red = colour[0];
        green = colour[1];
        blue = colour[2];
      }
      const uint32_t left = row[c > 0 ? c - 1 : c], right = row[c + 1 < w ? c + 1 : c];
      const bool background = id == 0;
      const bool border = std::min(std::min(left, right), std::min(up[c], down[c])) < id;
      if (kOverPhoto) {
        const uint32_t r0 = out[0], g0 = out[1], b0 = out[2];
        out[0] = uint8_t(background ? r0 : border ? red : (3 * r0 + red) / 4);
        out[1] = uint8_t(background ? g0 : border ? green : (3 * g0 + green) / 4);
        out[2] = uint8_t(background ? b0 : border ? blue : (3 * b0 + blue) / 4);
      } else {
        out[0] = uint8_t(background ? 0 : border ? kPreviewBorder[0] : red);
        out[1] = uint8_t(background ? 0 : border ? kPreviewBorder[1] : green);
        out[2] = uint8_t(background ? 0 : border ? kPreviewBorder[2] : blue);
      }
    }
  }
}

}  // namespace

void previewColour(uint32_t id, uint8_t out[3]) {
  // The low 21 bits, XORed with a value that the high 11 bits give
  // (different for each of them), go through a bijection of 21 bits; its
  // result is 7 bits a channel, each spread over 64..254. So IDs that agree
  // in bits 21-31 all get different colours, and so do IDs that differ in
  // one bit of 21-31 alone.
  const uint32_t mask = (uint32_t(1) << 21) - 1;
  uint32_t x = (id & mask) ^ (((id >> 21) * 0x9e3b5U) & mask);
  // xorshift steps and odd multipliers, each a bijection modulo 2^21,
  // alternated so that every input bit moves every output bit.
  x ^= x >> 11;
  x = (x * 0x1b873U) & mask;
  x ^= x >> 10;
  x = (x * 0x0d2c5bU) & mask;
  x ^= x >> 11;
  x = (x * 0x12a2d9U) & mask;
  x ^= x >> 10;
  for (int k = 0; k < 3; ++k) out[k] = uint8_t(64 + ((x >> (7 * k)) & 0x7fU) * 3 / 2);
}

bool readPhoto(const std::string& path, int32_t width, int32_t height, CRgbImage* photo, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!readWhole(path, width, height, &bytes, error)) return false;
  static const uint8_t kJpeg[3] = {0xff, 0xd8, 0xff};
  static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() >= sizeof kJpeg && std::memcmp(bytes.data(), kJpeg, sizeof kJpeg) == 0) {
    return readJpeg(path, bytes, width, height, photo, error);
  }
  if (bytes.size() >= sizeof kPng && std::memcmp(bytes.data(), kPng, sizeof kPng) == 0) {
    return readPng(path, bytes, width, height, photo, error);
  }
  return fail(error, why(path, "neither a JPEG nor a PNG file"));
}

bool drawPreview(const uint32_t* ids, int32_t width, int32_t height, int32_t level, const CRgbImage* photo,
                 CRgbImage* picture, std::string* error) {
  if (width < 1 || height < 1) return fail(error, "the map is " + sizeText(width, height) + ", empty");
  if (photo == picture) return fail(error, "the photo and the picture must be two records");
  if (photo != nullptr) {
    if (level < 0 || level > 30) return fail(error, "level " + std::to_string(level) + " is outside 0..30");
    if (!coversPhoto(width, level, photo->width) || !coversPhoto(height, level, photo->height) ||
        photo->rgb.size() != 3 * size_t(photo->width) * size_t(photo->height)) {
      return fail(error, "the photo is " + sizeText(photo->width, photo->height) +
                             ", not the camera's image of a " + sizeText(width, height) + " map at level " +
                             std::to_string(level));
    }
  }
  const size_t w = size_t(width);
  // The picture's buffer is reused when it is large enough: a caller that
  // draws view after view into one record allocates (and faults in) once.
  std::vector<uint8_t>& rgb = picture->rgb;
  rgb.resize(3 * w * size_t(height));
  picture->width = width;
  picture->height = height;
  if (photo != nullptr) {
    if (level == 0) {
      std::memcpy(rgb.data(), photo->rgb.data(), rgb.size());
    } else {
      shrinkPhoto(*photo, level, width, height, rgb.data());
    }
  }
  if (photo == nullptr) {
    paint<false>(ids, w, size_t(height), rgb.data());
  } else {
    paint<true>(ids, w, size_t(height), rgb.data());
  }
  return true;
}

bool writePreviewPng(const std::string& path, const CRgbImage& picture, bool compress, std::string* error) {
  // The whole file is made in memory and written with one call: libspng
  // writing to a stdio stream costs several times as much, in small writes.
  CSpng png(SPNG_CTX_ENCODER);
  int status = png.ctx == nullptr ? SPNG_EMEM : spng_set_option(png.ctx, SPNG_ENCODE_TO_BUFFER, 1);
  if (status == 0 && (picture.width < 1 || picture.height < 1 ||
                      picture.rgb.size() != 3 * size_t(picture.width) * size_t(picture.height))) {
    status = SPNG_EWIDTH;
  }
  if (status == 0) {
    struct spng_ihdr ihdr;
    std::memset(&ihdr, 0, sizeof ihdr);
    ihdr.width = uint32_t(picture.width);
    ihdr.height = uint32_t(picture.height);
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    status = spng_set_ihdr(png.ctx, &ihdr);
  }
  // Stored deflate blocks with no filter: about as fast as copying the
  // bytes, where zlib's fastest level takes several times as long as
  // drawing the view did. Compressed: zlib's best with libspng's choice
  // of filter for each row.
  if (status == 0) {
    status = spng_set_option(png.ctx, SPNG_FILTER_CHOICE, compress ? SPNG_FILTER_CHOICE_ALL : SPNG_FILTER_CHOICE_NONE);
  }
  if (status == 0) {
    status = spng_set_option(png.ctx, SPNG_IMG_COMPRESSION_LEVEL, compress ? Z_BEST_COMPRESSION : Z_NO_COMPRESSION);
  }
  if (status == 0) {
    status = spng_encode_image(png.ctx, picture.rgb.data(), picture.rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  }
  size_t size = 0;
  std::unique_ptr<void, void (*)(void*)> bytes(status == 0 ? spng_get_png_buffer(png.ctx, &size, &status) : nullptr,
                                               std::free);
  if (status == 0 && bytes == nullptr) status = SPNG_EMEM;
  if (status != 0) return fail(error, why(path, std::string("cannot write the PNG: ") + spng_strerror(status)));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(error, why(path, std::string("cannot create: ") + std::strerror(errno)));
  const uint8_t* at = static_cast<const uint8_t*>(bytes.get());
  while (size > 0) {
    const ssize_t wrote = ::write(fd, at, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      const int saved = wrote < 0 ? errno : ENOSPC;
      ::close(fd);
      return fail(error, why(path, std::string("cannot write: ") + std::strerror(saved)));
    }
    at += wrote;
    size -= size_t(wrote);
  }
  if (::close(fd) != 0) return fail(error, why(path, std::string("cannot write: ") + std::strerror(errno)));
  return true;
}
