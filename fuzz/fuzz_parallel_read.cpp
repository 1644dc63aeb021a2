// readPLY with the body parsed on several threads against readPLY in one
// thread, on the same arbitrary bytes: both read the same records, or both
// fail with the same message and leave the mesh as it was. Shares of a few
// bytes put seams everywhere in small inputs.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzInput.h"
#include "Mesh.h"
#include "ParallelRead.h"

namespace {

struct Outcome {
  bool ok = false;
  std::string error;
  CMesh mesh;
};

Outcome readWith(const std::string& path, int threads, size_t chunkBytes) {
  setReadThreads(threads);
  setReadChunkBytes(chunkBytes);
  Outcome r;
  r.mesh.vertices.push_back(CVertex{1, 2, 3});  // a read appends to what is there
  r.mesh.faces.push_back(CFace{{0, 0}});
  r.ok = r.mesh.readPLY(path.c_str(), &r.error);
  return r;
}

bool same(const Outcome& a, const Outcome& b) {
  if (a.ok != b.ok || a.error != b.error) return false;
  const CMesh &m = a.mesh, &n = b.mesh;
  if (m.vertices.size() != n.vertices.size() || m.faces.size() != n.faces.size() ||
      m.edges.size() != n.edges.size()) {
    return false;
  }
  if (!m.vertices.empty() && std::memcmp(m.vertices.data(), n.vertices.data(), m.vertices.size() * sizeof(CVertex))) {
    return false;
  }
  for (size_t i = 0; i < m.faces.size(); ++i) {
    if (m.faces[i].vertex_index != n.faces[i].vertex_index) return false;
  }
  for (size_t i = 0; i < m.edges.size(); ++i) {
    if (m.edges[i].vertex1 != n.edges[i].vertex1 || m.edges[i].vertex2 != n.edges[i].vertex2) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzFile file(data, size);
  const Outcome one = readWith(file.path, 1, 0);
  for (size_t chunk : {1, 5, 29}) {
    FUZZ_CHECK(same(readWith(file.path, 3, chunk), one));
  }
  return 0;
}
