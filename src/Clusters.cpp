#include "Clusters.h"

#include <cmath>
#include <new>
#include <utility>
#include <vector>

bool CClusters::build(const CMesh& mesh) {
  clusters.reset();
  clusterCount = 0;
  faceCount = 0;
  vertexCount = 0;
  built = false;
  const size_t F = mesh.faces.size();
  const size_t V = mesh.vertices.size();
  const size_t count = (F + kClusterFaces - 1) / kClusterFaces;
  std::unique_ptr<CCluster[]> records(new (std::nothrow) CCluster[count == 0 ? 1 : count]);
  if (!records) return false;
  CCluster* out = records.get();
  const CVertex* vertices = mesh.vertices.data();
  for (size_t c = 0; c < count; ++c) {
    CCluster& cluster = out[c];
    float lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    bool any = false, nan = false;
    const size_t end = (c + 1) * kClusterFaces < F ? (c + 1) * kClusterFaces : F;
    for (size_t i = c * kClusterFaces; i < end; ++i) {
      const std::vector<uint32_t>& corner = mesh.faces[i].vertex_index;
      if (corner.size() < 3) continue;
      bool valid = true;
      for (uint32_t k : corner) valid &= k < V;
      if (!valid) continue;
      for (uint32_t k : corner) {
        const float p[3] = {vertices[k].x, vertices[k].y, vertices[k].z};
        for (int a = 0; a < 3; ++a) {
          nan |= std::isnan(p[a]);
          if (!any) {
            lo[a] = hi[a] = p[a];
          } else {
            lo[a] = p[a] < lo[a] ? p[a] : lo[a];
            hi[a] = p[a] > hi[a] ? p[a] : hi[a];
          }
        }
        any = true;
      }
    }
    for (int a = 0; a < 3; ++a) {
      cluster.lo[a] = lo[a];
      cluster.hi[a] = hi[a];
    }
    cluster.boxed = any && !nan;
  }
  clusters = std::move(records);
  clusterCount = count;
  faceCount = F;
  vertexCount = V;
  built = true;
  return true;
}
