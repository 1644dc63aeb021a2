#include "Clusters.h"

#include <cmath>
#include <new>
#include <utility>
#include <vector>

bool CClusters::build(const CMesh& mesh) {
  clusters.reset();
  vertexCluster.reset();
  clusterCount = 0;
  faceCount = 0;
  vertexCount = 0;
  built = false;
  const size_t F = mesh.faces.size();
  const size_t V = mesh.vertices.size();
  const size_t count = (F + kClusterFaces - 1) / kClusterFaces;
  std::unique_ptr<CCluster[]> records(new (std::nothrow) CCluster[count == 0 ? 1 : count]);
  std::unique_ptr<uint32_t[]> owners(new (std::nothrow) uint32_t[V == 0 ? 1 : V]);
  if (!records || !owners || count >= kNoCluster) return false;
  for (size_t k = 0; k < V; ++k) owners[k] = kNoCluster;
  // Faces with three corners or more, all of them vertices.
  auto drawable = [V](const std::vector<uint32_t>& corner) {
    if (corner.size() < 3) return false;
    bool valid = true;
    for (uint32_t k : corner) valid &= k < V;
    return valid;
  };
  CCluster* out = records.get();
  const CVertex* vertices = mesh.vertices.data();
  for (size_t c = 0; c < count; ++c) {
    CCluster& cluster = out[c];
    float lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    bool any = false, nan = false;
    const size_t begin = c * kClusterFaces;
    const size_t end = (c + 1) * kClusterFaces < F ? (c + 1) * kClusterFaces : F;
    for (size_t i = begin; i < end; ++i) {
      const std::vector<uint32_t>& corner = mesh.faces[i].vertex_index;
      if (!drawable(corner)) continue;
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
    if (!cluster.boxed) continue;
    // The box holds every corner of the cluster's drawable faces.
    for (size_t i = begin; i < end; ++i) {
      const std::vector<uint32_t>& corner = mesh.faces[i].vertex_index;
      if (!drawable(corner)) continue;
      for (uint32_t k : corner) {
        if (owners[k] == kNoCluster) owners[k] = uint32_t(c);
      }
    }
  }
  clusters = std::move(records);
  vertexCluster = std::move(owners);
  clusterCount = count;
  faceCount = F;
  vertexCount = V;
  built = true;
  return true;
}
