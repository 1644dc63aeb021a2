#include "DepthRange.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "Clusters.h"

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

size_t verticesOutsideRange(const CMesh& mesh, const double P[3][4], CDepthRange range,
                            const CClusters* clusters) {
  const double zNear = double(range.zNear), zFar = double(range.zFar);
  // Depth is affine in position, so over a box it lies between the depths
  // of its corners; 10^-12 of the terms' magnitudes covers the rounding of
  // each corner's and each vertex's depth.
  std::vector<unsigned char> inside;
  if (clusters != nullptr && clusters->matches(mesh)) {
    inside.assign(clusters->clusterCount, 0);
    for (size_t c = 0; c < clusters->clusterCount; ++c) {
      const CCluster& cluster = clusters->clusters[c];
      if (!cluster.boxed) continue;
      double lowest = HUGE_VAL, highest = -HUGE_VAL, magnitude = 0;
      for (int k = 0; k < 8; ++k) {
        const CVertex corner{(k & 1) ? cluster.hi[0] : cluster.lo[0], (k & 2) ? cluster.hi[1] : cluster.lo[1],
                             (k & 4) ? cluster.hi[2] : cluster.lo[2]};
        const double d = depthOf(P, corner);
        lowest = std::min(lowest, d);
        highest = std::max(highest, d);
        magnitude = std::max(magnitude, std::fabs(P[2][0] * double(corner.x)) + std::fabs(P[2][1] * double(corner.y)) +
                                            std::fabs(P[2][2] * double(corner.z)) + std::fabs(P[2][3]));
      }
      const double slack = 1e-12 * magnitude;
      inside[c] = std::isfinite(magnitude) && lowest - slack > zNear && highest + slack < zFar;
    }
  }
  const uint32_t* owner = inside.empty() ? nullptr : clusters->vertexCluster.get();
  // Usually every cluster lies inside, and every vertex is in one.
  if (owner != nullptr && clusters->unclusteredVertices == 0 &&
      std::find(inside.begin(), inside.end(), 0) == inside.end()) {
    return 0;
  }
  size_t outside = 0;
  for (size_t k = 0; k < mesh.vertices.size(); ++k) {
    if (owner != nullptr && owner[k] != CClusters::kNoCluster && inside[owner[k]]) continue;
    const double d = depthOf(P, mesh.vertices[k]);
    outside += d > 0 && (d < zNear || d > zFar);
  }
  return outside;
}

std::string depthRangeText(CDepthRange range) {
  char text[64];
  std::snprintf(text, sizeof text, "[%g, %g]", double(range.zNear), double(range.zFar));
  return text;
}

std::string depthWarning(const CMesh& mesh, const double P[3][4], CDepthRange range, const CClusters* clusters) {
  const size_t outside = verticesOutsideRange(mesh, P, range, clusters);
  if (outside == 0) return std::string();
  return std::to_string(outside) + (outside == 1 ? " vertex" : " vertices") +
         " in front of the camera lie outside the depth range " + depthRangeText(range) +
         " and are clipped with what they belong to; set --near/--far";
}

int32_t levelSize(int32_t size, int32_t level) {
  return int32_t((int64_t(size) + (int64_t(1) << level) - 1) >> level);
}
