#include "DepthRange.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace {

double depthOf(const double P[3][4], const CVertex& v) {
  return P[2][0] * double(v.x) + P[2][1] * double(v.y) + P[2][2] * double(v.z) + P[2][3];
}

}  // namespace

CDepthRange meshDepthRange(const CMesh& mesh, const double P[3][4]) {
  double nearest = std::numeric_limits<double>::infinity(), farthest = 0;
  for (const CVertex& v : mesh.vertices) {
    if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z)) continue;
    const double d = depthOf(P, v);
    if (!(d > 0)) continue;
    nearest = std::min(nearest, d);
    farthest = std::max(farthest, d);
  }
  if (!(farthest > 0) || !std::isfinite(farthest)) return CDepthRange{1.0f, 100.0f};
  // In single precision, as the renderer holds them; a float far that
  // overflows is capped.
  const double far = std::min(farthest * 1.01, double(std::numeric_limits<float>::max()));
  const double near = std::max(nearest * 0.99, far / 1000);
  CDepthRange range{float(near), float(far)};
  if (!(range.zNear > 0)) range.zNear = std::numeric_limits<float>::min();
  if (!(range.zNear < range.zFar)) range.zFar = std::nextafter(range.zNear, std::numeric_limits<float>::max());
  return range;
}

size_t verticesOutsideRange(const CMesh& mesh, const double P[3][4], CDepthRange range) {
  size_t outside = 0;
  for (const CVertex& v : mesh.vertices) {
    const double d = depthOf(P, v);
    outside += d > 0 && (d < double(range.zNear) || d > double(range.zFar));
  }
  return outside;
}

std::string depthRangeText(CDepthRange range) {
  char text[64];
  std::snprintf(text, sizeof text, "[%g, %g]", double(range.zNear), double(range.zFar));
  return text;
}

std::string depthWarning(const CMesh& mesh, const double P[3][4], CDepthRange range) {
  const size_t outside = verticesOutsideRange(mesh, P, range);
  if (outside == 0) return std::string();
  return std::to_string(outside) + (outside == 1 ? " vertex" : " vertices") +
         " in front of the camera lie outside the depth range " + depthRangeText(range) +
         " and are clipped with what they belong to; set --near/--far";
}

int32_t levelSize(int32_t size, int32_t level) {
  return int32_t((int64_t(size) + (int64_t(1) << level) - 1) >> level);
}
