// readPLY on arbitrary bytes: never crashes, and either reads a mesh whose
// every index refers to a vertex or fails with a message and appends
// nothing.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzInput.h"
#include "Mesh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzFile file(data, size);
  CMesh mesh;
  mesh.vertices.push_back(CVertex{1, 2, 3});  // a read appends to what is there
  std::string error;
  if (mesh.readPLY(file.path.c_str(), &error)) {
    FUZZ_CHECK(error.empty());
    const size_t V = mesh.vertices.size();
    for (const CFace& face : mesh.faces) {
      for (uint32_t index : face.vertex_index) FUZZ_CHECK(index < V);
    }
    for (const CEdge& e : mesh.edges) {
      FUZZ_CHECK(e.vertex1 >= 0 && size_t(e.vertex1) < V && e.vertex2 >= 0 && size_t(e.vertex2) < V);
    }
  } else {
    FUZZ_CHECK(!error.empty() && error.find('\n') == std::string::npos);
    FUZZ_CHECK(mesh.vertices.size() == 1 && mesh.faces.empty() && mesh.edges.empty());
  }
  return 0;
}
