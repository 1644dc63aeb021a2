// Checks shared by the mesh-format readers (MeshFormats.h), so that every
// format refuses the same values in the same words.

#ifndef FACETRIX_FORMATCHECKS_H_
#define FACETRIX_FORMATCHECKS_H_

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

// Stores `value` as the nearest float in `out`. Returns false, storing
// nothing, for a value that is not finite or lies beyond the largest float
// (a mesh coordinate must be a finite float).
inline bool toCoordinate(double value, float& out) {
  if (!(std::fabs(value) <= static_cast<double>(std::numeric_limits<float>::max()))) return false;
  out = static_cast<float>(value);
  return true;
}

// The words for a coordinate toCoordinate refused: "x is not finite",
// "y is beyond the range of a float". `axis` is 0, 1 or 2.
inline std::string badCoordinate(int axis, double value) {
  const std::string name(1, static_cast<char>('x' + axis));
  return name + (std::isfinite(value) ? " is beyond the range of a float" : " is not finite");
}

// How many of `count` records of at least `minBytes` bytes each the
// `bytesLeft` bytes of a file could hold: the most a reader may reserve
// ahead of the data for a count a header claims.
inline size_t fillable(uint64_t count, size_t minBytes, size_t bytesLeft) {
  const uint64_t most = bytesLeft / (minBytes ? minBytes : 1) + 1;
  return static_cast<size_t>(count < most ? count : most);
}

// The most vertices, faces or edges a mesh may hold: their IDs and the
// edges' vertex positions are 32-bit signed.
constexpr uint64_t kMostRecords = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

#endif  // FACETRIX_FORMATCHECKS_H_
