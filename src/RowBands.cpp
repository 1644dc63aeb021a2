#include "RowBands.h"

#include <algorithm>
#include <cmath>

#include "Clusters.h"
#include "Mesh.h"

std::vector<int32_t> rowBands(const CFacetrix& f, int parts) {
  parts = std::max(1, parts);
  const int32_t height = std::max(0, f.height);
  std::vector<int32_t> cut(size_t(parts) + 1, height);
  cut[0] = 0;
  // Each row's weight: the faces of the clusters whose box's centre falls
  // in it, plus, for the work that goes with the pixels (clearing,
  // decoding, the points), an even share over the rows of a quarter of all
  // faces in view.
  std::vector<double> weight(size_t(height), 0.0);
  double faces = 0;
  const CClusters* index = f.clusters;
  if (height > 0 && f.mesh != nullptr && index != nullptr && index->matches(*f.mesh)) {
    const double scale = 1.0 / double(uint64_t(1) << std::clamp(f.level, 0, 30));
    const size_t F = f.mesh->faces.size();
    for (size_t c = 0; c < index->clusterCount; ++c) {
      const CCluster& cluster = index->clusters[c];
      if (!cluster.boxed) continue;
      double X[3];
      for (int a = 0; a < 3; ++a) X[a] = 0.5 * (double(cluster.lo[a]) + double(cluster.hi[a]));
      const double v = f.P[1][0] * X[0] + f.P[1][1] * X[1] + f.P[1][2] * X[2] + f.P[1][3];
      const double w = f.P[2][0] * X[0] + f.P[2][1] * X[1] + f.P[2][2] * X[2] + f.P[2][3];
      if (!(w > 0)) continue;
      const double row = std::floor((v / w + 0.5) * scale);
      if (!(row >= 0 && row < height)) continue;
      const size_t first = c * CClusters::kClusterFaces;
      const double count = double(std::min(F, first + CClusters::kClusterFaces) - std::min(F, first));
      weight[size_t(row)] += count;
      faces += count;
    }
  }
  const double even = faces > 0 ? 0.25 * faces / height : 1.0;
  double total = 0;
  for (double& w : weight) total += (w += even);
  // Band k ends at the first row past which the weight so far reaches k /
  // parts of the whole.
  double sum = 0;
  int k = 1;
  for (int32_t r = 0; r < height && k < parts; ++r) {
    sum += weight[size_t(r)];
    while (k < parts && sum >= total * k / parts) cut[size_t(k++)] = r + 1;
  }
  return cut;
}
