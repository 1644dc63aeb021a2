// Writers of ID maps as files for pipelines: a MAT-file (level 5, as MATLAB,
// GNU Octave and SciPy load it; written through the module of MatFile.h,
// which a tool loads before its workers start), an 8-bit RGB or RGBA PNG of the IDs'
// bytes, NumPy's .npy, and the MATLAB-language script that facetrix prints;
// MAT and NumPy also hold a depth map. Every writer takes an ID map as
// render() or renderMaps() returns it (width x height IDs, row-major, top
// row first) and a depth map in the same order.
//
// A file is written to a new file beside `path` and renamed over `path`
// only once it is complete and closed, so it is never half written; on
// failure no file is left behind and an existing `path` is unchanged.

#ifndef FACETRIX_IDMAPFILE_H_
#define FACETRIX_IDMAPFILE_H_

#include <cstdint>
#include <string>

enum class CIdMapFormat {
  kMat,     // variable `result`, uint32, height x width; `depth`, single, likewise
  kPng,     // pixel = the ID's bytes: red bits 16-23, green 8-15, blue 0-7, and
            // in RGBA alpha bits 24-31
  kNpy,     // '<u4', shape (height, width), C order; depth '<f4' in NAME.depth.npy
  kScript,  // facetrix's banner and script, byte for byte
};

// The format named "mat", "png", "npy" or "m"; false for any other name.
bool idMapFormatNamed(const std::string& name, CIdMapFormat* format);

// The file name extension of a format, without the dot ("mat", ...).
const char* idMapExtension(CIdMapFormat format);

// Whether the format holds a depth map (MAT and NumPy).
bool idMapFormatHoldsDepth(CIdMapFormat format);

// Where the depth map goes for the ID map at `path`: the same MAT-file; for
// NumPy NAME.depth.npy beside NAME.npy. Other formats: `path`.
std::string depthMapPath(const std::string& path, CIdMapFormat format);

// What writeMapFiles() writes besides the IDs.
class CMapFileOptions {
 public:
  bool compress = false;  // compress a MAT-file's variables (PNG is always compressed)
  // PNG as RGBA (alpha = bits 24-31) even when every ID of the map fits in
  // 24 bits, so that all views of one mesh get one layout. A map with a
  // larger ID is always written as RGBA: no format drops bits.
  bool pngAlpha = false;
  // A depth map to write too, or null; not owned. Only for MAT and NumPy.
  const float* depth = nullptr;
};

// Writes `ids` (and the depth map, when given) to `path` (and, for NumPy,
// depthMapPath(path)) in `format`. Returns false and, when `error` is not
// null, stores one line saying why ("out/cam.mat: cannot create: No such
// file or directory"); a depth map for PNG or the script is such a failure.
// NumPy's depth file is replaced just before the ID map is, so a failure
// leaves both as they were.
bool writeMapFiles(const std::string& path, CIdMapFormat format, const uint32_t* ids, int32_t width,
                   int32_t height, const CMapFileOptions& options, std::string* error);

// writeMapFiles() without a depth map: `compress` compresses a MAT-file's
// variable; PNG is RGB unless an ID needs bits 24-31.
bool writeIdMapFile(const std::string& path, CIdMapFormat format, const uint32_t* ids, int32_t width,
                    int32_t height, bool compress, std::string* error);

#endif  // FACETRIX_IDMAPFILE_H_
