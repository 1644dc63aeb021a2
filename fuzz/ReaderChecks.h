// The check every mesh-format reader's fuzz target makes: the reader on
// one thread against the same reader on four threads with shares of 64
// bytes (seams everywhere in small inputs). Both must succeed with the
// same records or fail with the same message, and a success must be a
// sound mesh: finite coordinates, every corner and edge end naming a
// vertex.

#ifndef FACETRIX_FUZZ_READERCHECKS_H_
#define FACETRIX_FUZZ_READERCHECKS_H_

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzInput.h"
#include "Mesh.h"
#include "ParallelRead.h"

using MeshParser = bool (*)(const char*, const char*, CMesh&, std::string&);

inline bool parseWith(MeshParser parse, const std::string& bytes, int threads, size_t chunkBytes, CMesh& mesh,
                      std::string& why) {
  setReadThreads(threads);
  setReadChunkBytes(chunkBytes);
  return parse(bytes.data(), bytes.data() + bytes.size(), mesh, why);
}

inline int checkReader(MeshParser parse, const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);  // NUL after the end
  CMesh one, many;
  std::string oneWhy, manyWhy;
  const bool oneOk = parseWith(parse, bytes, 1, 0, one, oneWhy);
  const bool manyOk = parseWith(parse, bytes, 4, 64, many, manyWhy);
  FUZZ_CHECK(oneOk == manyOk);
  if (!oneOk) {
    FUZZ_CHECK(oneWhy == manyWhy && !oneWhy.empty() && oneWhy.find('\n') == std::string::npos);
    return 0;
  }
  FUZZ_CHECK(one.vertices.size() == many.vertices.size() && one.faces.size() == many.faces.size() &&
             one.edges.size() == many.edges.size());
  FUZZ_CHECK(one.vertices.empty() ||
             std::memcmp(one.vertices.data(), many.vertices.data(), one.vertices.size() * sizeof(CVertex)) == 0);
  const size_t V = one.vertices.size();
  for (const CVertex& v : one.vertices) FUZZ_CHECK(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z));
  for (size_t i = 0; i < one.faces.size(); ++i) {
    FUZZ_CHECK(one.faces[i].vertex_index == many.faces[i].vertex_index);
    for (uint32_t k : one.faces[i].vertex_index) FUZZ_CHECK(k < V);
  }
  for (size_t e = 0; e < one.edges.size(); ++e) {
    const CEdge &a = one.edges[e], &b = many.edges[e];
    FUZZ_CHECK(a.vertex1 == b.vertex1 && a.vertex2 == b.vertex2);
    FUZZ_CHECK(a.vertex1 >= 0 && size_t(a.vertex1) < V && a.vertex2 >= 0 && size_t(a.vertex2) < V);
  }
  return 0;
}

#endif  // FACETRIX_FUZZ_READERCHECKS_H_
