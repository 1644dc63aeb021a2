/*
 * Walks the faces once, mapping each vertex pair to its position in a list with parallel use
 * counts, then filters by count if asked.
 */
#include "Edges.h"

#include <cstdint>
#include <limits>
#include <unordered_map>

std::vector<CEdge> faceEdges(const CMesh& mesh, bool boundaryOnly) {
  // Undirected edge (low, high) -> its position in `edges`.
  std::unordered_map<uint64_t, size_t> seen;
  std::vector<CEdge> edges;
  std::vector<uint32_t> uses;
  const uint32_t largest = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
  for (const CFace& face : mesh.faces) {
    const std::vector<uint32_t>& c = face.vertex_index;
    for (size_t k = 0; k < c.size(); ++k) {
      const uint32_t a = c[k], b = c[(k + 1) % c.size()];
      if (a == b || a > largest || b > largest) continue;
      // The smaller index fills the high half, so (7, 2) and (2, 7) share the key 2 * 2^32 + 7.
      const uint64_t key = (uint64_t(a < b ? a : b) << 32) | uint64_t(a < b ? b : a);
      // An existing entry is left as is, so a repeat finds the first position and only raises its
      // count.
      const auto found = seen.emplace(key, edges.size());
      if (found.second) {
        edges.push_back(CEdge{int32_t(a), int32_t(b)});
        uses.push_back(1);
      } else {
        ++uses[found.first->second];
      }
    }
  }
  if (!boundaryOnly) return edges;
  std::vector<CEdge> boundary;
  for (size_t j = 0; j < edges.size(); ++j) {
    if (uses[j] == 1) boundary.push_back(edges[j]);
  }
  return boundary;
}
