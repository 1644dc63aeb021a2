// Writers of ID maps as files for pipelines: a MAT-file (level 5, as MATLAB,
// GNU Octave and SciPy load it), an 8-bit RGB PNG of the IDs' colour
// bytes, NumPy's .npy, and the MATLAB-language script that facetrix prints.
// Every writer takes an ID map as render() returns it (width x height IDs,
// row-major, top row first).
//
// A file is written to a new file beside `path` and renamed over `path`
// only once it is complete and closed, so it is never half written; on
// failure no file is left behind and an existing `path` is unchanged.

#ifndef FACETRIX_IDMAPFILE_H_
#define FACETRIX_IDMAPFILE_H_

#include <cstdint>
#include <string>

enum class CIdMapFormat {
  kMat,     // variable `result`, uint32, height x width
  kPng,     // pixel = the ID's colour bytes: red bits 16-23, green 8-15, blue 0-7
  kNpy,     // '<u4', shape (height, width), C order
  kScript,  // facetrix's banner and script, byte for byte
};

// The format named "mat", "png", "npy" or "m"; false for any other name.
bool idMapFormatNamed(const std::string& name, CIdMapFormat* format);

// The file name extension of a format, without the dot ("mat", ...).
const char* idMapExtension(CIdMapFormat format);

// Writes `ids` to `path` in `format`; `compress` compresses a MAT-file's
// variable (the other formats ignore it; PNG is always compressed).
// Returns false and, when `error` is not null, stores one line saying why
// ("out/cam.mat: cannot create: No such file or directory").
bool writeIdMapFile(const std::string& path, CIdMapFormat format, const uint32_t* ids, int32_t width,
                    int32_t height, bool compress, std::string* error);

#endif  // FACETRIX_IDMAPFILE_H_
