// The sandboxed import: the input's first byte chooses the format (PLY,
// OBJ, OFF or STL), the rest is the file. Each input is parsed in a child
// process; a crash, hang or exhausted memory there is a failed import, not a
// finding. The check: a successful import holds at least one vertex, every
// face index names one, and the mesh writes and reads back with readPLY to
// the same counts.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzInput.h"
#include "Import.h"
#include "Mesh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kExtensions[] = {".ply", ".obj", ".off", ".stl"};
  std::string path = std::string(P_tmpdir) + "/facetrix-fuzz-import-" + std::to_string(::getpid()) +
                     kExtensions[data[0] % 4];
  std::FILE* file = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(file != nullptr);
  FUZZ_CHECK(std::fwrite(data + 1, 1, size - 1, file) == size - 1);
  FUZZ_CHECK(std::fclose(file) == 0);

  // Small limits keep one input cheap.
  CImportLimits limits;
  limits.memoryFloor = 256ull << 20;
  limits.cpuFloor = 1;  // with the wall-clock allowance, within harden.sh's 10 s timeout
  CMesh mesh;
  const bool imported = importMesh(path.c_str(), mesh, nullptr, limits);
  ::unlink(path.c_str());
  if (!imported) {
    FUZZ_CHECK(mesh.vertices.empty() && mesh.faces.empty());
    return 0;
  }
  FUZZ_CHECK(!mesh.vertices.empty());
  for (const CFace& face : mesh.faces) {
    for (uint32_t k : face.vertex_index) FUZZ_CHECK(k < mesh.vertices.size());
  }
  const std::string copy = path + ".copy.ply";
  FUZZ_CHECK(mesh.writePLY(copy.c_str()));
  CMesh back;
  const bool read = back.readPLY(copy.c_str());
  ::unlink(copy.c_str());
  FUZZ_CHECK(read && back.vertices.size() == mesh.vertices.size() && back.faces.size() == mesh.faces.size());
  return 0;
}
